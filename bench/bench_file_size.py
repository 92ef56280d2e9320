#!/usr/bin/env python3
"""File size, peak memory and rate of loading a repository file, beside sqlite3
loading the same rows in the same run.

Usage: PYTHONPATH=BUILD_DIR/python python3 bench/bench_file_size.py [--nodes N] [--txns T]
           [--stats BUILD_DIR/lode_stats] [--dir DIR]

Each load runs in a child process of its own (peak RSS is the child's VmHWM less
its RSS before the load; the input is made in chunks of at most 10,000 rows, a numpy
array of vectors and a list of rows each, as a loader reading its source would, and
counts as input): N nodes with a summary, 3 props and a 384-dim f32 embedding, in
T transactions, into a new repository file (closed at the end), into memory, and
into a sqlite3 file (WAL, synchronous=FULL, the vector as a float32 blob). With
--stats, the repository file is then reported by the engine's stats tool, and
compacted by it and reported again.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

CHILD = r"""
import json, os, sqlite3, sys, time
import numpy as np
mode, path, nodes, txns = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1]) * 1024
from zudeda import Repo
rng = np.random.default_rng(7)
per = nodes // txns
base = status("VmRSS")
start = time.perf_counter()
if mode == "sqlite":
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, summary TEXT, props TEXT, vec BLOB)")
else:
    repo = Repo.open_or_init(path) if mode == "file" else Repo.init_memory()
chunk = min(per, 10_000)
def chunks(t):
    # A loader reads its source a chunk at a time, so the input held is one chunk.
    for c in range(0, per, chunk):
        n = min(chunk, per - c)
        vecs = rng.standard_normal((n, 384), dtype=np.float32)
        rows = [(f"memory {t}-{i}: the user mentioned topic {i % 97} while planning",
                 {"index": i, "score": i * 0.25, "topic": f"topic-{i % 97}"})
                for i in range(c, c + n)]
        yield vecs, rows
        del vecs, rows
for t in range(txns):
    if mode == "sqlite":
        db.execute("BEGIN")
        for vecs, rows in chunks(t):
            for i, (summary, props) in enumerate(rows):
                db.execute("INSERT INTO nodes (summary, props, vec) VALUES (?, ?, ?)",
                           (summary, json.dumps(props), vecs[i].tobytes()))
            del vecs, rows
        db.execute("COMMIT")
    else:
        with repo.transaction("bench", "load") as tx:
            for vecs, rows in chunks(t):
                for i, (summary, props) in enumerate(rows):
                    tx.add_node("Memory", summary=summary, props=props)
                    tx.add_embedding_f32("minilm", vecs[i])
                del vecs, rows
        del tx
if mode == "sqlite":
    db.close()
else:
    del repo
elapsed = time.perf_counter() - start
print(elapsed, status("VmHWM") - base)
"""


def load(mode, path, nodes, txns):
    out = subprocess.run([sys.executable, "-c", CHILD, mode, path, str(nodes), str(txns)],
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), int(out[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--txns", type=int, nargs="+", default=[1, 10])
    parser.add_argument("--stats", default=None)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="bench_file_size.", dir=args.dir)
    mib = 2**20
    raw = args.nodes * 384 * 4
    try:
        for txns in args.txns:
            lode, sqlite = os.path.join(scratch, f"{txns}.lode"), os.path.join(scratch, f"{txns}.sqlite")
            f_time, f_peak = load("file", lode, args.nodes, txns)
            m_time, m_peak = load("memory", "", args.nodes, txns)
            s_time, s_peak = load("sqlite", sqlite, args.nodes, txns)
            f_size, s_size = os.path.getsize(lode), os.path.getsize(sqlite)
            print(f"{args.nodes:,} nodes in {txns} transaction(s)")
            print(f"  file size   {f_size / mib:8.1f} MiB   sqlite3 {s_size / mib:8.1f} MiB   ratio {f_size / s_size:5.2f}")
            print(f"  peak RSS    {f_peak / mib:8.1f} MiB   memory repo {m_peak / mib:6.1f} MiB   sqlite3 {s_peak / mib:6.1f} MiB"
                  f"   file / raw vectors {f_peak / raw:5.2f}")
            print(f"  rate        {args.nodes / f_time:8,.0f}/s   memory {args.nodes / m_time:8,.0f}/s"
                  f"   sqlite3 {args.nodes / s_time:8,.0f}/s   file / memory {m_time / f_time:5.2f}")
            if args.stats:
                print(subprocess.run([args.stats, lode], check=True, capture_output=True, text=True).stdout)
                report = subprocess.run([args.stats, "--compact", lode], check=True,
                                        capture_output=True, text=True).stdout
                c_size = os.path.getsize(lode)
                print(f"  compacted   {c_size / mib:8.1f} MiB   ratio to sqlite3 {c_size / s_size:5.2f}")
                print(report)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
