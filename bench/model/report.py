#!/usr/bin/env python3
"""Runs bench_model and prints each figure next to its same-run reference.

Usage: python3 bench/model/report.py BUILD_DIR/bench/bench_model [repetitions]
The rates are medians over the repetitions (CPU time, one core).
"""

import json
import subprocess
import sys

# (benchmark, reference, what it shows, target rate per second or None)
ROWS = [
    ("BM_NodeEncodeAndAddress", "BM_Sha256NodeBytes", "encode+address of a node block", 1e6),
    ("BM_NodeDecode", "BM_Sha256NodeBytes", "decode of the same block", None),
    ("BM_Blake3Keyed64", "BM_Sha256_64", "keyed BLAKE3 over 64 bytes", 4e6),
]


def main() -> int:
    binary = sys.argv[1]
    reps = sys.argv[2] if len(sys.argv) > 2 else "5"
    out = subprocess.run(
        [binary, "--benchmark_format=json", f"--benchmark_repetitions={reps}",
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True,
    ).stdout
    rates, block_bytes = {}, None
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            rates[b["run_name"]] = b["items_per_second"]
            block_bytes = b.get("block_bytes", block_bytes)
    print(f"node block: {int(block_bytes)} bytes; reference: EVP SHA2-256 on the same bytes")
    print(f"{'figure':34} {'per second':>12} {'reference':>12} {'ratio':>7}  target")
    for name, ref, label, target in ROWS:
        rate, ref_rate = rates[name], rates[ref]
        verdict = "" if target is None else (
            f"{target:,.0f}/s {'met' if rate >= target else 'MISSED'}")
        print(f"{label:34} {rate:12,.0f} {ref_rate:12,.0f} {rate / ref_rate:7.2f}  {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
