#!/usr/bin/env python3
"""Runs bench_retrieve and numpy's top-k over the same sized matrix in one run.

Usage: python3 bench/retrieve/report.py BUILD_DIR/bench/bench_retrieve [repetitions]

numpy computes what the vector lane computes: the matrix of 100,000 normalised
384-dim float32 rows times the normalised query, `argpartition` for the top 256,
then those 256 sorted by score descending and index ascending. numpy runs in a
child process with OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE removed (they slow a
current OpenBLAS down) and may use every core through its BLAS; the engine scans
on one thread. Figures are medians of wall-clock time.
"""

import json
import os
import statistics
import subprocess
import sys

COUNT, DIM, TOP_K = 100_000, 384, 256

NUMPY_TIMER = f"""
import json, statistics, time
import numpy as np
rng = np.random.default_rng(1)
m = rng.standard_normal(({COUNT}, {DIM}), dtype=np.float32)
m /= np.linalg.norm(m, axis=1, keepdims=True)
q = rng.standard_normal({DIM}, dtype=np.float32)
def top():
    u = q / np.linalg.norm(q)
    s = m @ u
    idx = np.argpartition(-s, {TOP_K})[:{TOP_K}]
    return idx[np.lexsort((idx, -s[idx]))]
top()
times = []
for _ in range(reps):
    t = time.perf_counter()
    top()
    times.append(time.perf_counter() - t)
info = []
try:
    import threadpoolctl
    info = [(i["internal_api"], i.get("architecture"), i["num_threads"])
            for i in threadpoolctl.threadpool_info()]
except ImportError:
    pass
print(json.dumps({{"median_ms": statistics.median(times) * 1e3, "blas": info}}))
"""


def numpy_median(reps: int) -> dict:
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    out = subprocess.run([sys.executable, "-c", f"reps = {reps}\n" + NUMPY_TIMER], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


# The binary also holds retrieve_report.py's benchmarks; they run there.
FILTER = "SearchVector|PlainLoop|FreshBuild|CarryForward|ReadBack"


def engine_medians(binary: str, reps: str, benchmark_filter: str) -> dict:
    """The median run of each benchmark the filter selects, by name."""
    out = subprocess.run(
        [binary, "--benchmark_format=json", f"--benchmark_filter={benchmark_filter}",
         f"--benchmark_repetitions={reps}", "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True,
    ).stdout
    medians = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = b
    return medians


def main() -> int:
    binary = sys.argv[1]
    reps = sys.argv[2] if len(sys.argv) > 2 else "5"
    before = numpy_median(30)
    engine = engine_medians(binary, reps, FILTER)
    after = numpy_median(30)
    numpy_ms = statistics.mean([before["median_ms"], after["median_ms"]])

    def ms(name: str) -> float:
        b = engine[name]
        assert b["time_unit"] == "ms"
        return b["real_time"]

    search, plain = ms("BM_SearchVector"), ms("BM_PlainLoop")
    full = ms("BM_SearchVectorFullScan")
    build = ms("BM_FreshBuild")
    print(f"numpy BLAS: {before['blas'] or 'unknown (threadpoolctl not installed)'}")
    print(f"{'figure':44} {'ms':>9} {'ratio':>7}  reference")
    print(f"{'numpy matmul + argpartition, top 256':44} {numpy_ms:9.2f}")
    print(f"{'search_vector, top 256':44} {search:9.2f} {search / numpy_ms:7.2f}  numpy (target <= 1.5)")
    print(f"{'full f32 scan + top 256 (no codes)':44} {full:9.2f} {full / numpy_ms:7.2f}  numpy")
    print(f"{'search_vector vs full f32 scan':44} {'':9} {search / full:7.2f}  full scan (target <= 0.6)")
    print(f"{'plain loop + full sort':44} {plain:9.2f} {plain / numpy_ms:7.2f}  numpy")
    print(f"{'search_vector vs plain loop':44} {'':9} {search / plain:7.2f}  plain loop")
    print(f"{'fresh index build from embeddings':44} {build:9.2f}")
    for name in ("BM_CarryForwardSharedAppend", "BM_CarryForwardSharedUpdate",
                 "BM_CarryForwardOwnedAppend", "BM_CarryForwardOwnedUpdate"):
        print(f"{name[3:]:44} {ms(name):9.2f} {ms(name) / build:7.2f}  fresh build")
    copy, read_back = ms("BM_ReadBackCopyOnly"), ms("BM_ReadBackFromBytes")
    print(f"{'copy of the stored vector bytes':44} {copy:9.2f}")
    print(f"{'index read back from bytes (codes computed)':44} {read_back:9.2f} {read_back / copy:7.2f}  copy")
    print(f"{'index memory / raw f32 vector bytes':44} {engine['BM_SearchVector']['memory_ratio']:9.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
