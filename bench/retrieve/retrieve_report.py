#!/usr/bin/env python3
"""Runs the repository-level retrieval benchmarks of bench_retrieve and prints ratios.

Usage: python3 bench/retrieve/retrieve_report.py BUILD_DIR/bench/bench_retrieve [repetitions]

Over one commit of 100,000 nodes with 384-dim f32 embeddings (bench/retrieve/retrieve_bench.cc):

- building the vector index from the head commit, with a new chunk cache (cold) and with
  the tree chunks cached from earlier builds (warm), against walking the node tree and
  decoding every node block alone, which every build must do;
- a whole retrieval (`execute`, token budget 2000) with a prebuilt index, against the
  vector search alone on the same index.

Figures are medians of wall-clock time, each against its reference from the same run;
the measured figures are in bench/retrieve/README.md.
"""

import sys

from report import engine_medians

FILTER = "BuildVectorIndex|WalkAndDecodeNodes|ExecutePrebuiltIndex|SearchOnly"


def main() -> int:
    binary = sys.argv[1]
    reps = sys.argv[2] if len(sys.argv) > 2 else "5"
    medians = {name: b["real_time"] for name, b in engine_medians(binary, reps, FILTER).items()}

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
