#!/usr/bin/env python3
"""Bulk input from numpy: `Transaction.add_nodes` against the per-node loop, in
the same run.

Usage: PYTHONPATH=BUILD_DIR/python python3 bench/bench_add_nodes.py [rounds]

Both write 10,000 nodes with a summary, one prop and a 384-dim float32
embedding taken from one numpy array, in one transaction on a fresh in-memory
repository, and commit. The loop calls `add_node` and `add_embedding_f32`
(with the array's row) per node; `add_nodes` takes the lists and the whole
array at once. Reported: nodes per second of each (median of the rounds,
alternating the two) and the ratio; the target is at least 2x.
"""

import statistics
import sys
import time

import numpy as np

from zudeda import Repo

NODES = 10_000
DIM = 384


def per_node(summaries, props, vectors):
    repo = Repo.init_memory()
    started = time.perf_counter()
    with repo.transaction("bench", "loop") as tx:
        for i in range(NODES):
            tx.add_node("Memory", summary=summaries[i], props=props[i])
            tx.add_embedding_f32("m", vectors[i])
    return time.perf_counter() - started


def bulk(summaries, props, vectors):
    repo = Repo.init_memory()
    started = time.perf_counter()
    with repo.transaction("bench", "bulk") as tx:
        tx.add_nodes("Memory", summaries, props=props, model="m", embeddings=vectors)
    return time.perf_counter() - started


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    rng = np.random.default_rng(1)
    vectors = rng.standard_normal((NODES, DIM), dtype=np.float32)
    summaries = [f"memory number {i} about something" for i in range(NODES)]
    props = [{"n": i} for i in range(NODES)]
    loop_times, bulk_times = [], []
    for _ in range(rounds):
        loop_times.append(per_node(summaries, props, vectors))
        bulk_times.append(bulk(summaries, props, vectors))
    loop_rate = NODES / statistics.median(loop_times)
    bulk_rate = NODES / statistics.median(bulk_times)
    print(f"per-node loop: {loop_rate:,.0f} nodes/s")
    print(f"add_nodes:     {bulk_rate:,.0f} nodes/s")
    print(f"ratio:         {bulk_rate / loop_rate:.2f}x (target >= 2x)")


if __name__ == "__main__":
    main()
