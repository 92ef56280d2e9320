#!/usr/bin/env python3
"""Small durable commits on a large repository file, beside sqlite3 doing the
same in the same run.

Usage: PYTHONPATH=BUILD_DIR/python python3 bench/bench_file_commits.py [latency|growth|large ...]
           [--nodes N] [--stats BUILD_DIR/lode_stats] [--dir DIR]

- latency: one durable transaction adding one node with a 384-dim embedding
  to a file of N nodes (default 100,000, loaded in 10 transactions), beside
  one autocommit insert of the same row into a sqlite3 file of the same rows
  (WAL, synchronous=FULL, the vector as a float32 blob). Interleaved rounds;
  median latency (and the mean, which carries the commits that checkpoint the
  journal), and the bytes the process wrote per commit (wchar); then 3,000
  more of each in interleaved blocks of 100, whose mean includes checkpoints.
- growth: 2,000 one-node commit_node calls on that file; the file's growth
  against the key and value bytes the commits added to the objects table
  (lode_stats before and after, so --stats is needed), and the free space
  before and after.
- large: one-node commits on a small file holding a 300 MB value, beside the
  same commits on a file without it, interleaved; median latency.

The files go to DIR (default: the system temp directory), on the disk being
measured; they are removed afterwards.
"""

import argparse
import gc
import json
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import tempfile
import time

import numpy as np

from zudeda import Repo

DIM = 384
ROUNDS = 15
PER_ROUND = 10
SUSTAINED = 3_000
GROWTH_COMMITS = 2_000
LARGE_BYTES = 300 * 10**6


def written():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def load(path, sqlite_path, nodes):
    rng = np.random.default_rng(7)
    repo = Repo.open_or_init(path)
    db = sqlite3.connect(sqlite_path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, summary TEXT, props TEXT, vec BLOB)")
    per = max(1, nodes // 10)
    for t in range(0, nodes, per):
        vecs = rng.standard_normal((per, DIM), dtype=np.float32)
        rows = [(f"memory {t + i}: the user mentioned topic {i % 97}", {"index": t + i, "topic": f"topic-{i % 97}"})
                for i in range(per)]
        with repo.transaction("bench", "load") as tx:
            for i, (summary, props) in enumerate(rows):
                tx.add_node("Memory", summary=summary, props=props)
                tx.add_embedding_f32("minilm", vecs[i])
        del tx
        db.execute("BEGIN")
        for i, (summary, props) in enumerate(rows):
            db.execute("INSERT INTO nodes (summary, props, vec) VALUES (?, ?, ?)",
                       (summary, json.dumps(props), vecs[i].tobytes()))
        db.execute("COMMIT")
    return repo, db


def stats(tool, path):
    """(file bytes, objects key + value bytes, free bytes, report) from the stats tool."""
    text = subprocess.run([tool, path], check=True, capture_output=True, text=True).stdout
    mib = lambda m: round(float(m) * 2**20)  # noqa: E731 - the tool prints MiB to 0.1
    objects = re.search(r"^tavo_objects\n  entries \d+, keys ([\d.]+) MiB, values ([\d.]+) MiB", text, re.M)
    free = re.search(r"^  free ([\d.]+) MiB", text, re.M)
    return (os.path.getsize(path), mib(objects.group(1)) + mib(objects.group(2)), mib(free.group(1)), text)


def bench_latency(scratch, args):
    path, sqlite_path = os.path.join(scratch, "c.lode"), os.path.join(scratch, "c.sqlite")
    repo, db = load(path, sqlite_path, args.nodes)
    gc.collect()
    vec = np.random.default_rng(1).standard_normal(DIM, dtype=np.float32)
    blob = vec.tobytes()

    def ours():
        with repo.transaction("bench", "one") as tx:
            tx.add_node("Memory", summary="one more memory", props={"index": -1})
            tx.add_embedding_f32("minilm", vec)

    def theirs():
        db.execute("INSERT INTO nodes (summary, props, vec) VALUES (?, ?, ?)",
                   ("one more memory", '{"index": -1}', blob))

    times = {"file": [], "sqlite3": []}
    wrote = {"file": [], "sqlite3": []}
    for _ in range(ROUNDS):
        for name, fn in (("file", ours), ("sqlite3", theirs)):
            for _ in range(PER_ROUND):
                w = written()
                start = time.perf_counter()
                fn()
                times[name].append(time.perf_counter() - start)
                wrote[name].append(written() - w)
    med = {k: statistics.median(v) for k, v in times.items()}
    mean = {k: statistics.mean(v) for k, v in times.items()}
    print(f"one durable insert (node + {DIM}-dim embedding) into {args.nodes:,} nodes, "
          f"median of {ROUNDS * PER_ROUND}")
    for name in ("file", "sqlite3"):
        print(f"  {name:<8} {med[name] * 1e3:8.3f} ms   writes {statistics.median(wrote[name]) / 1024:7.1f} KiB"
              f"   mean {mean[name] * 1e3:7.3f} ms, max {max(times[name]) * 1e3:7.1f} ms")
    print(f"  file / sqlite3  {med['file'] / med['sqlite3']:6.2f}   (means: {mean['file'] / mean['sqlite3']:.2f})")
    # The rounds above fit in one journal; sustained writing also pays for the
    # checkpoints that put journalled commits into the tables.
    total = {"file": 0.0, "sqlite3": 0.0}
    for _ in range(SUSTAINED // 100):
        for name, fn in (("file", ours), ("sqlite3", theirs)):
            start = time.perf_counter()
            for _ in range(100):
                fn()
            total[name] += time.perf_counter() - start
    print(f"  sustained, {SUSTAINED:,} more each in blocks of 100: file {total['file'] / SUSTAINED * 1e3:.3f} ms, "
          f"sqlite3 {total['sqlite3'] / SUSTAINED * 1e3:.3f} ms per insert, ratio {total['file'] / total['sqlite3']:.2f}")
    db.close()
    return path


def bench_growth(scratch, args, path=None):
    if args.stats is None:
        print("growth: skipped (needs --stats BUILD_DIR/lode_stats)")
        return
    if path is None:
        path = os.path.join(scratch, "g.lode")
        repo, db = load(path, os.path.join(scratch, "g.sqlite"), args.nodes)
        db.close()
        del repo
        gc.collect()
    size0, blocks0, free0, _ = stats(args.stats, path)
    repo = Repo.open_or_init(path)
    sizes = []
    for i in range(GROWTH_COMMITS):
        repo.commit_node("bench", "one", "Memory", summary=f"growth {i}", props={"index": i})
        if i % 200 == 199:
            sizes.append(os.path.getsize(path))
    del repo
    gc.collect()
    size1, blocks1, free1, report = stats(args.stats, path)
    mib = 2**20
    print(f"{GROWTH_COMMITS:,} one-node commits on {args.nodes:,} nodes")
    print(f"  file      {size0 / mib:8.1f} -> {size1 / mib:8.1f} MiB (open, every 200: "
          + " ".join(f"{s / mib:.1f}" for s in sizes) + ")")
    print(f"  free      {free0 / mib:8.1f} -> {free1 / mib:8.1f} MiB")
    added = blocks1 - blocks0
    print(f"  blocks added {added / 1024:8.1f} KiB, file growth {(size1 - size0) / 1024:8.1f} KiB, "
          f"ratio {(size1 - size0) / added:5.2f}")
    if args.verbose:
        print(report)


def bench_large(scratch, args):
    plain = Repo.open_or_init(os.path.join(scratch, "plain.lode"))
    big = Repo.open_or_init(os.path.join(scratch, "big.lode"))
    for repo in (plain, big):
        for i in range(200):
            repo.commit_node("bench", "seed", "Memory", summary=f"seed {i}")
    big.commit_node("bench", "large", "Blob", summary="a large value", content=os.urandom(LARGE_BYTES))
    times = {"with": [], "without": []}
    for _ in range(ROUNDS):
        for name, repo in (("with", big), ("without", plain)):
            for i in range(PER_ROUND):
                start = time.perf_counter()
                repo.commit_node("bench", "one", "Memory", summary=f"small {i}")
                times[name].append(time.perf_counter() - start)
    print(f"one-node commit_node beside a stored {LARGE_BYTES // 10**6} MB value, median of {ROUNDS * PER_ROUND}")
    for name in ("with", "without"):
        print(f"  {name:<8} {statistics.median(times[name]) * 1e3:8.3f} ms   max {max(times[name]) * 1e3:8.1f} ms")
    print(f"  with / without  {statistics.median(times['with']) / statistics.median(times['without']):6.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("benches", nargs="*", choices=[[], "latency", "growth", "large"])
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--stats", default=None)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="bench_file_commits.", dir=args.dir)
    benches = args.benches or ["latency", "growth", "large"]
    try:
        path = None
        if "latency" in benches:
            path = bench_latency(scratch, args)
            gc.collect()
        if "growth" in benches:
            bench_growth(scratch, args, path)
        if "large" in benches:
            bench_large(scratch, args)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
