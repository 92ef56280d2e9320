#!/usr/bin/env python3
"""Runs the repository-level retrieval benchmarks of bench_retrieve and prints ratios.

Usage: python3 bench/retrieve/retrieve_report.py BUILD_DIR/bench/bench_retrieve [repetitions]

Over one commit of 100,000 nodes with 384-dim f32 embeddings (bench/retrieve/retrieve_bench.cc):

- building the vector index from the head commit, with a new chunk cache (cold) and with
  the tree chunks cached from earlier builds (warm), against walking the node tree and
  decoding every node block alone, which every build must do;
- a whole retrieval (`execute`, token budget 2000) with a prebuilt index, against the
  vector search alone on the same index.

Figures are medians of wall-clock time, each against its reference from the same run.
Measured on the 2-core development machine (load average 2.4 to 2.8), two runs of 5
repetitions:

| figure | ms | ratio |
|---|---|---|
| walk and decode every node | 154 to 166 | 1 |
| build, cold chunk cache | 902 to 916 | 5.5 to 5.8 of the walk |
| build, warm chunk cache | 901 to 939 | 5.7 to 5.8 of the walk |
| search_vector alone | 7.9 to 9.0 | 1 |
| execute with a prebuilt index | 9.8 to 11.0 | 1.23 of the search |

Of a build, besides the walk: about 40 % goes to converting, normalising and storing the
vectors (a third of it growing the index array and trimming it at the end), about 25 % to
fetching and decoding the embedding buckets, 15 % to the embedding-tree lookups.
"""

import json
import subprocess
import sys

FILTER = "BuildVectorIndex|WalkAndDecodeNodes|ExecutePrebuiltIndex|SearchOnly"


def main() -> int:
    binary = sys.argv[1]
    reps = sys.argv[2] if len(sys.argv) > 2 else "5"
    out = subprocess.run(
        [binary, "--benchmark_format=json", f"--benchmark_filter={FILTER}",
         f"--benchmark_repetitions={reps}", "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True,
    ).stdout
    medians = {b["run_name"]: b["real_time"] for b in json.loads(out)["benchmarks"]
               if b.get("aggregate_name") == "median"}

    walk, search = medians["BM_WalkAndDecodeNodes"], medians["BM_SearchOnly"]
    print(f"{'figure':40} {'ms':>9} {'ratio':>7}  reference")
    print(f"{'walk and decode every node':40} {walk:9.2f}")
    for name in ("BM_BuildVectorIndexColdCache", "BM_BuildVectorIndexWarmCache"):
        print(f"{name[3:]:40} {medians[name]:9.2f} {medians[name] / walk:7.2f}  walk and decode")
    print(f"{'search_vector alone, top 256':40} {search:9.2f}")
    execute = medians["BM_ExecutePrebuiltIndex"]
    print(f"{'execute with a prebuilt index':40} {execute:9.2f} {execute / search:7.2f}  search alone")
    return 0


if __name__ == "__main__":
    sys.exit(main())
