#!/usr/bin/env python3
"""The write benchmarks on a repository file, beside an in-memory repository
and sqlite3 doing the same writes durably, all in the same run.

Usage: PYTHONPATH=BUILD_DIR/python python3 bench/bench_file_writes.py [bulk|commit|fsync ...] [--dir DIR]

- bulk: one transaction of 10,000 nodes, each with a summary, 3 props and a
  384-dim `add_embedding_f32`, in nodes per second, on a new file, on a new
  in-memory repository, and into a sqlite3 file (WAL, synchronous=FULL) in
  one transaction. Interleaved; medians of 3 rounds.
- commit: one-node `commit_node` on a file of 1,000 nodes with embeddings,
  in commits per second, beside the same call in memory and one durable
  autocommit insert in sqlite3 (WAL, synchronous=FULL). Interleaved rounds;
  medians.
- fsync: fsync and fdatasync calls per one-node commit and for one commit of
  1,000 nodes (thousands of blocks), counted with strace in a child process
  against the same child doing no commits; sqlite3 beside it.

The files go to DIR (default: the system temp directory), which should be on
the disk to measure; they are removed afterwards.
"""

import argparse
import array
import json
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from bench_writes import DIM, make_rows, timed
from bench_writes import insert_zudeda as insert_repo
from zudeda import Repo

BULK_NODES = 10_000
BASE_NODES = 1_000
COMMIT_ROUNDS = 15
COMMITS_PER_ROUND = 20


def open_sqlite(path):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute(
        "CREATE TABLE IF NOT EXISTS nodes (id INTEGER PRIMARY KEY, summary TEXT, props TEXT, vec BLOB)"
    )
    return db


def sqlite_row(summary, props, vector):
    return (summary, json.dumps(props), array.array("f", vector).tobytes())


INSERT = "INSERT INTO nodes (summary, props, vec) VALUES (?, ?, ?)"


def insert_sqlite(path, rows):
    db = open_sqlite(path)
    db.execute("BEGIN")
    for row in rows:
        db.execute(INSERT, sqlite_row(*row))
    db.execute("COMMIT")
    db.close()


class Scratch:
    """Fresh file names in one directory, removed at the end."""

    def __init__(self, parent):
        self.dir = tempfile.mkdtemp(prefix="bench_file_writes.", dir=parent)
        self.n = 0

    def path(self, suffix):
        self.n += 1
        return os.path.join(self.dir, f"{self.n}{suffix}")

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def bench_bulk(scratch):
    rows = make_rows(BULK_NODES, 1)

    def on_file():
        path = scratch.path(".lode")
        repo = Repo.open_or_init(path)
        insert_repo(repo, rows)
        del repo  # the close is part of the cost
        return os.path.getsize(path)

    times = {"file": [], "memory": [], "sqlite3": []}
    size = 0
    for _ in range(3):  # interleaved, so all three see the same machine load
        start = time.perf_counter()
        size = on_file()
        times["file"].append(time.perf_counter() - start)
        times["memory"].append(timed(lambda: insert_repo(Repo.init_memory(), rows)))
        times["sqlite3"].append(timed(lambda: insert_sqlite(scratch.path(".sqlite"), rows)))
    rate = {k: BULK_NODES / statistics.median(v) for k, v in times.items()}
    print(f"bulk insert of {BULK_NODES:,} nodes ({DIM}-dim f32 embeddings), one transaction")
    for name in ("file", "memory", "sqlite3"):
        print(f"  {name:<8} {rate[name]:>10,.0f} nodes/s")
    print(f"  file / memory   {rate['file'] / rate['memory']:>6.2f}")
    print(f"  file / sqlite3  {rate['file'] / rate['sqlite3']:>6.2f}   (file size {size / 2**20:.1f} MiB)")


def bench_commit(scratch):
    rows = make_rows(BASE_NODES, 2)
    file_repo = Repo.open_or_init(scratch.path(".lode"))
    insert_repo(file_repo, rows)
    memory_repo = Repo.init_memory()
    insert_repo(memory_repo, rows)
    db = open_sqlite(scratch.path(".sqlite"))
    db.execute("BEGIN")
    for row in rows:
        db.execute(INSERT, sqlite_row(*row))
    db.execute("COMMIT")
    one = sqlite_row("s", {"index": 1}, [])

    def commits(repo):
        for _ in range(COMMITS_PER_ROUND):
            repo.commit_node("bench", "one", "Memory", summary="s")

    def inserts():
        for _ in range(COMMITS_PER_ROUND):
            db.execute(INSERT, one)  # autocommit: one durable transaction each

    times = {"file": [], "memory": [], "sqlite3": []}
    for _ in range(COMMIT_ROUNDS):
        times["file"].append(timed(lambda: commits(file_repo)))
        times["memory"].append(timed(lambda: commits(memory_repo)))
        times["sqlite3"].append(timed(inserts))
    db.close()
    rate = {k: COMMITS_PER_ROUND / statistics.median(v) for k, v in times.items()}
    print(f"one-node commit_node on {BASE_NODES:,} nodes, durable commits per second")
    print(f"  file     {rate['file']:>10,.0f}")
    print(f"  memory   {rate['memory']:>10,.0f}")
    print(f"  sqlite3  {rate['sqlite3']:>10,.0f}   (one-row autocommit insert, WAL, synchronous=FULL)")
    print(f"  file / memory   {rate['file'] / rate['memory']:>6.2f}")
    print(f"  file / sqlite3  {rate['file'] / rate['sqlite3']:>6.2f}")


FSYNC_CHILD = r"""
import sys
sys.path.insert(0, {here!r})
import bench_file_writes as b
kind, path, commits, nodes = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
if kind == "repo":
    repo = b.Repo.open_or_init(path)
    if nodes:
        b.insert_repo(repo, b.make_rows(nodes, 3))
    for _ in range(commits):
        repo.commit_node("bench", "one", "Memory", summary="s")
else:
    db = b.open_sqlite(path)
    for _ in range(commits):
        db.execute(b.INSERT, b.sqlite_row("s", {{"index": 1}}, []))
    db.close()
"""

SYNC_CALL = re.compile(r"\b(fsync|fdatasync)\(")


def count_syncs(scratch, kind, commits, nodes):
    trace = scratch.path(".strace")
    suffix = ".lode" if kind == "repo" else ".sqlite"
    child = FSYNC_CHILD.format(here=os.path.dirname(os.path.abspath(__file__)))
    subprocess.run(
        ["strace", "-f", "-qq", "-e", "trace=fsync,fdatasync", "-o", trace]
        + [sys.executable, "-c", child, kind, scratch.path(suffix), str(commits), str(nodes)],
        check=True,
    )
    with open(trace) as f:
        return sum(1 for line in f if SYNC_CALL.search(line))


def bench_fsync(scratch):
    if shutil.which("strace") is None:
        print("fsync counts: skipped (strace is not installed)")
        return
    n = 50
    base = count_syncs(scratch, "repo", 0, 0)
    per_commit = (count_syncs(scratch, "repo", n, 0) - base) / n
    bulk = count_syncs(scratch, "repo", 0, BASE_NODES) - base
    sqlite_base = count_syncs(scratch, "sqlite", 0, 0)
    sqlite_per_commit = (count_syncs(scratch, "sqlite", n, 0) - sqlite_base) / n
    print("fsync + fdatasync calls, counted with strace")
    print(f"  file repository, per one-node commit_node      {per_commit:>6.2f}")
    print(f"  file repository, one commit of {BASE_NODES:,} nodes     {bulk:>6d}")
    print(f"  sqlite3 (WAL, FULL), per one-row insert        {sqlite_per_commit:>6.2f}")
    print(f"  (opening, initialising and closing the file: {base})")


BENCHES = {"bulk": bench_bulk, "commit": bench_commit, "fsync": bench_fsync}

if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("benches", nargs="*", choices=[[], *BENCHES])
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    scratch = Scratch(args.dir)
    try:
        for name in args.benches or list(BENCHES):
            BENCHES[name](scratch)
    finally:
        scratch.close()
