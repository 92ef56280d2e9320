#!/usr/bin/env python3
"""What checking every block read from a file costs: the same reads on one
repository file opened with `verify_reads=True` (the default: each block's CID
is recomputed as it is read) and with `verify_reads=False`, alternating, in one
run.

Usage: PYTHONPATH=BUILD_DIR/python python3 bench/bench_verify_reads.py
           [--nodes N] [--dim D] [--dir DIR] [--rounds R]

The file holds N nodes (a summary, the props "index" and "user", this last
shared by 100 nodes, and a D-dim f32 embedding), loaded in transactions of
10,000. Each round opens the file once per setting and times:
- the first `retrieve(vector=..., token_budget=2000)` after the open;
- warm retrieves of the same kind (median of 20);
- `query(where_eq={"user": ...})` without a label, 100 matches (median of 20);
- `query("Memory", {"index": k})` through the property index (median of 200);
- `get(id)` of 1,000 random nodes (total).
The figure for each is the median over rounds of verified / unverified.
"""

import argparse
import os
import statistics
import tempfile
import time

import numpy as np

from zudeda import Repo

BATCH = 10_000
MODEL = "bench-model"


def load(path, nodes, dim, users):
    ids = []
    with Repo.open_or_init(path) as repo:
        rng = np.random.default_rng(1)
        for start in range(0, nodes, BATCH):
            count = min(BATCH, nodes - start)
            tx = repo.transaction("bench", f"load {start}")
            ids += tx.add_nodes(
                "Memory",
                [f"memory {k}: notes on topic {k % 97}" for k in range(start, start + count)],
                props=[{"index": k, "user": f"u{k % users}"} for k in range(start, start + count)],
                model=MODEL,
                embeddings=rng.standard_normal((count, dim), dtype=np.float32),
            )
            tx.commit()
    return ids


def median_ms(fn, times):
    samples = []
    for _ in range(times):
        t = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t)
    return statistics.median(samples) * 1e3


def measure(path, verify, ids, dim, users, rng):
    out = {}
    queries = rng.standard_normal((21, dim), dtype=np.float32)
    with Repo.open(path, verify_reads=verify) as repo:
        t = time.perf_counter()
        repo.retrieve(vector=queries[0].tolist(), model=MODEL, token_budget=2000)
        out["first retrieve"] = (time.perf_counter() - t) * 1e3
        it = iter(queries[1:])
        out["warm retrieve"] = median_ms(
            lambda: repo.retrieve(vector=next(it).tolist(), model=MODEL, token_budget=2000), 20)
        user = iter(rng.integers(0, users, 20))
        out["query, label-less filter"] = median_ms(
            lambda: repo.query(where_eq={"user": f"u{next(user)}"}), 20)
        index = iter(rng.integers(0, len(ids), 200))
        out["query, property index"] = median_ms(
            lambda: repo.query("Memory", {"index": int(next(index))}), 200)
        picks = [ids[i] for i in rng.integers(0, len(ids), 1000)]
        t = time.perf_counter()
        for node_id in picks:
            repo.get(node_id)
        out["get x 1000"] = (time.perf_counter() - t) * 1e3
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    users = max(1, args.nodes // 100)
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        path = os.path.join(tmp, "verify.tavo")
        t = time.perf_counter()
        ids = load(path, args.nodes, args.dim, users)
        print(f"loaded {args.nodes} x {args.dim} in {time.perf_counter() - t:.1f} s")
        rng = np.random.default_rng(7)
        ratios = {}
        last = {}
        for round_ in range(args.rounds):
            # Alternate which setting goes first, so neither always meets a colder cache.
            for verify in ((True, False) if round_ % 2 == 0 else (False, True)):
                last[verify] = measure(path, verify, ids, args.dim, users, rng)
            for name, ms in last[True].items():
                ratios.setdefault(name, []).append(ms / last[False][name])
        print(f"{'operation':28} {'verified ms':>12} {'unverified ms':>14} {'ratio':>7}")
        for name, values in ratios.items():
            print(f"{name:28} {last[True][name]:12.3f} {last[False][name]:14.3f} "
                  f"{statistics.median(values):7.2f}")


if __name__ == "__main__":
    main()
