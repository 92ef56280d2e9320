#!/usr/bin/env python3
"""Benchmarks of the Python write path, each against a reference measured in
the same run.

Usage: PYTHONPATH=BUILD_DIR/python python3 bench/bench_writes.py [bulk|latency|memory ...]

- bulk: one transaction of 10,000 nodes, each with a summary, 3 props and a
  384-dim `add_embedding_f32`, in nodes per second; the reference is sqlite3
  inserting the same rows (summary, props as JSON, the vector as a float32
  blob) in one transaction. Both run in memory; medians of 3 rounds.
- latency: median latency of one-node `commit_node`, `update_node` and
  `delete_node` on repositories of 1,000 / 10,000 / 100,000 nodes (with
  embeddings, three of each size); the reference is the same call at 1,000
  nodes. The commit_node CPU time is shown too: steadier under load.
- memory: peak RSS growth of a process that builds the 100,000-node
  repository with 384-dim embeddings (10 transactions of 10,000 nodes),
  against the raw size of the data (summary and props bytes plus 4 bytes per
  vector element).

The input data (Python lists of floats, dicts) is made before the clock starts.
"""

import array
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import time

import numpy as np

from zudeda import Repo

DIM = 384
BULK_NODES = 10_000
SIZES = (1_000, 10_000, 100_000)
REPOS_PER_SIZE = 3


def make_rows(count, seed):
    """(summary, props, vector) per node; vectors as lists of Python floats,
    the shape callers usually have."""
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((count, DIM), dtype=np.float32).tolist()
    return [
        (
            f"memory {seed}-{i}: the user mentioned topic {i % 97} while planning",
            {"index": i, "score": i * 0.25, "topic": f"topic-{i % 97}"},
            vectors[i],
        )
        for i in range(count)
    ]


def insert_zudeda(repo, rows, message="bulk"):
    with repo.transaction("bench", message) as tx:
        for summary, props, vector in rows:
            tx.add_node("Memory", summary=summary, props=props)
            tx.add_embedding_f32("minilm", vector)


def insert_sqlite(rows):
    db = sqlite3.connect(":memory:", isolation_level=None)
    db.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, summary TEXT, props TEXT, vec BLOB)")
    db.execute("BEGIN")
    for summary, props, vector in rows:
        db.execute(
            "INSERT INTO nodes (summary, props, vec) VALUES (?, ?, ?)",
            (summary, json.dumps(props), array.array("f", vector).tobytes()),
        )
    db.execute("COMMIT")
    db.close()


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def bench_bulk():
    rows = make_rows(BULK_NODES, 1)
    ours, sqlite = [], []
    for _ in range(3):  # interleaved, so both see the same machine load
        ours.append(timed(lambda: insert_zudeda(Repo.init_memory(), rows)))
        sqlite.append(timed(lambda: insert_sqlite(rows)))
    ours_rate = BULK_NODES / statistics.median(ours)
    sqlite_rate = BULK_NODES / statistics.median(sqlite)
    print(f"bulk insert of {BULK_NODES:,} nodes (summary, 3 props, {DIM}-dim f32), one transaction")
    print(f"  zudeda   {ours_rate:>10,.0f} nodes/s")
    print(f"  sqlite3  {sqlite_rate:>10,.0f} nodes/s")
    print(f"  ratio    {ours_rate / sqlite_rate:>10.2f}  (target >= 1.0, and >= 50,000 nodes/s)")


def median_ms(samples):
    return statistics.median(samples) * 1e3


def grown_repo(size):
    """A repository of `size` nodes with embeddings, grown by transactions of
    up to 10,000 nodes; also returns the node ids."""
    repo, ids = Repo.init_memory(), []
    while len(ids) < size:
        rows = make_rows(min(10_000, size - len(ids)), len(ids))
        with repo.transaction("bench", "grow") as tx:
            for summary, props, vector in rows:
                ids.append(tx.add_node("Memory", summary=summary, props=props))
                tx.add_embedding_f32("minilm", vector)
    return repo, ids


def bench_latency():
    # A commit's cost depends on the shape of the trees it rewrites (how long
    # their last leaves happen to be), so every size has several repositories.
    repos = [(size, *grown_repo(size)) for size in SIZES for _ in range(REPOS_PER_SIZE)]

    commit_cpu = {size: [] for size in SIZES}

    def sample(call, rounds, cpu=None):
        # Round-robin over the repositories, so load changes hit every size alike.
        times = {size: [] for size in SIZES}
        for _ in range(rounds):
            for size, repo, ids in repos:
                cpu_start = time.process_time()
                times[size].append(timed(lambda: call(repo, ids)))
                if cpu is not None:
                    cpu[size].append(time.process_time() - cpu_start)
        return {size: median_ms(t) for size, t in times.items()}

    commit = sample(
        lambda r, ids: r.commit_node("bench", "one", "Memory", summary="s"), 21, commit_cpu
    )
    # These take the full index rebuild; fewer rounds.
    update = sample(lambda r, ids: r.update_node("bench", "upd", ids.pop(), summary="new"), 3)
    delete = sample(lambda r, ids: r.delete_node("bench", "del", ids.pop()), 3)

    print("one-node commits, median latency in ms (ratio to the same call at 1,000 nodes)")
    print(f"  {'nodes':>8}  {'commit_node':>18}  {'update_node':>18}  {'delete_node':>18}")
    base = SIZES[0]
    for size in SIZES:
        cells = "  ".join(
            f"{m[size]:>9.2f} ({m[size] / m[base]:>5.2f}x)" for m in (commit, update, delete)
        )
        print(f"  {size:>8,}  {cells}")
    cpu = {size: median_ms(t) for size, t in commit_cpu.items()}
    print(
        f"  commit_node CPU time: {cpu[base]:.2f} ms at {base:,}, {cpu[SIZES[-1]]:.2f} ms at "
        f"{SIZES[-1]:,} ({cpu[SIZES[-1]] / cpu[base]:.2f}x)"
    )
    print("  target: commit_node at 100,000 within 2x of 1,000; update/delete measured only")


MEMORY_CHILD = """
import os, sys
sys.path.insert(0, {here!r})
import bench_writes as b
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
before = rss()
repo = b.Repo.init_memory()
raw = 0
for batch in range(10):
    # Made batch by batch so the input lists do not dominate the peak.
    with repo.transaction("bench", "grow") as tx:
        for start in range(0, 10_000, 1_000):
            for summary, props, vector in b.make_rows(1_000, batch * 10 + start):
                tx.add_node("Memory", summary=summary, props=props)
                tx.add_embedding_f32("minilm", vector)
                raw += len(summary.encode()) + len(b.json.dumps(props)) + 4 * len(vector)
# VmHWM belongs to this process image; ru_maxrss would also count the parent's
# peak, which it inherits through fork and exec.
with open("/proc/self/status") as f:
    peak = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))
print(before, peak, raw)
"""


def bench_memory():
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run(
        [sys.executable, "-c", MEMORY_CHILD.format(here=here)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    before, peak, raw = map(int, out.split())
    grown = peak - before
    print(f"peak memory of the {SIZES[-1]:,}-node repository with {DIM}-dim embeddings")
    print(f"  raw data          {raw / 2**20:>8.1f} MiB")
    print(f"  peak RSS growth   {grown / 2**20:>8.1f} MiB")
    print(f"  ratio             {grown / raw:>8.2f}")


BENCHES = {"bulk": bench_bulk, "latency": bench_latency, "memory": bench_memory}

if __name__ == "__main__":
    for name in sys.argv[1:] or list(BENCHES):
        BENCHES[name]()
