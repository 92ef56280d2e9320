#!/usr/bin/env python3
"""Repositories in PostgreSQL against repository files, in the same run.

Usage: PYTHONPATH=BUILD_DIR/python python3 bench/bench_pg.py [bulk|commit|retrieve ...] [--dir DIR]

A throwaway PostgreSQL cluster (tests/python/pg_cluster.py; Debian's
postgresql package) runs on this machine with its defaults for durability
(fsync on, synchronous_commit on), its data in DIR beside the repository files
(default: the system temp directory), reached through a Unix socket.

- bulk: one transaction of 10,000 nodes, each with a summary, 3 props and a
  384-dim `add_embedding_f32`, into a new repository, in nodes per second
  (the file's close included). Interleaved; medians of 3. Target: PostgreSQL
  at least 0.5x the file.
- commit: one-node `commit_node` on a repository of 1,000 nodes with
  embeddings, durable commits per second; 15 interleaved rounds of 20,
  medians. Target: PostgreSQL's commit at most 3x the file's time.
- retrieve: warm `retrieve(vector=..., model=..., token_budget=2000)` on
  100,000 nodes with 384-dim embeddings (10 transactions of 10,000), median
  latency over 40 queries in blocks of 10 alternating between the two.
  Target: PostgreSQL at most 1.2x the file.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import pg_cluster  # noqa: E402
from bench_writes import DIM, make_rows, timed  # noqa: E402
from bench_writes import insert_zudeda as insert_repo  # noqa: E402
from zudeda import Repo  # noqa: E402

BULK_NODES = 10_000
BASE_NODES = 1_000
COMMIT_ROUNDS = 15
COMMITS_PER_ROUND = 20
READ_NODES = 100_000
READ_BATCH = 10_000
WARM_QUERIES = 40
QUERY_BLOCK = 10
MODEL = "minilm"  # the model insert_repo writes


class Places:
    """New repository files and new PostgreSQL repositories, side by side."""

    def __init__(self, parent):
        self.dir = tempfile.mkdtemp(prefix="bench_pg.", dir=parent)
        os.chmod(self.dir, 0o755)  # a server run as another user passes through it
        server_dir = self.dir
        if not pg_cluster.reachable(self.dir):
            server_dir = None
            print(f"  (the server's user cannot reach {self.dir}: its data goes to the temp directory)")
        self.cluster = pg_cluster.Cluster(pg_cluster.find_bin_dir(), parent=server_dir).start()
        self.n = 0

    def file(self):
        self.n += 1
        return os.path.join(self.dir, f"{self.n}.lode")

    def pg(self):
        self.n += 1
        return self.cluster.url(repo=f"bench-{self.n}")

    def close(self):
        self.cluster.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def bench_bulk(places):
    rows = make_rows(BULK_NODES, 1)

    def load(where):
        repo = Repo.open_or_init(where)
        insert_repo(repo, rows)
        del repo  # closing is part of the cost

    times = {"file": [], "postgres": []}
    for _ in range(3):  # interleaved, so both see the same machine load
        times["file"].append(timed(lambda: load(places.file())))
        times["postgres"].append(timed(lambda: load(places.pg())))
    rate = {k: BULK_NODES / statistics.median(v) for k, v in times.items()}
    print(f"bulk insert of {BULK_NODES:,} nodes ({DIM}-dim f32 embeddings), one transaction")
    for name, r in rate.items():
        print(f"  {name:<9} {r:>10,.0f} nodes/s")
    print(f"  postgres / file  {rate['postgres'] / rate['file']:>6.2f}   (target >= 0.5)")


def bench_commit(places):
    rows = make_rows(BASE_NODES, 2)
    repos = {"file": Repo.open_or_init(places.file()), "postgres": Repo.open_or_init(places.pg())}
    for repo in repos.values():
        insert_repo(repo, rows)

    def commits(repo):
        for _ in range(COMMITS_PER_ROUND):
            repo.commit_node("bench", "one", "Memory", summary="s")

    times = {name: [] for name in repos}
    for _ in range(COMMIT_ROUNDS):
        for name, repo in repos.items():
            times[name].append(timed(lambda: commits(repo)) / COMMITS_PER_ROUND)
    ms = {k: statistics.median(v) * 1e3 for k, v in times.items()}
    print(f"one-node commit_node on {BASE_NODES:,} nodes, durable")
    for name, t in ms.items():
        print(f"  {name:<9} {t:>8.2f} ms   ({1e3 / t:,.0f} commits/s)")
    print(f"  postgres / file  {ms['postgres'] / ms['file']:>6.2f}   (target <= 3)")


def build(where, vectors):
    repo = Repo.open_or_init(where)
    lists = vectors.tolist()
    for start in range(0, READ_NODES, READ_BATCH):
        with repo.transaction("bench", f"batch {start}") as tx:
            for i in range(start, start + READ_BATCH):
                tx.add_node(
                    "Memory",
                    summary=f"memory {i}: the user mentioned topic {i % 97} while planning",
                    props={"index": i, "topic": f"topic-{i % 97}"},
                )
                tx.add_embedding_f32(MODEL, lists[i])
    return repo


def bench_retrieve(places):
    vectors = np.random.default_rng(5).standard_normal((READ_NODES, DIM), dtype=np.float32)
    repos = {}
    for name, where in (("file", places.file()), ("postgres", places.pg())):
        seconds = timed(lambda: repos.setdefault(name, build(where, vectors)))
        print(f"  built {READ_NODES:,} nodes in {name}: {seconds:.1f} s")
    queries = np.random.default_rng(99).standard_normal((WARM_QUERIES, DIM), dtype=np.float32).tolist()

    def run(repo, q):
        return repo.retrieve(vector=q, model=MODEL, token_budget=2000)

    first = {name: timed(lambda: run(repo, queries[0])) for name, repo in repos.items()}
    samples = {name: [] for name in repos}
    for start in range(0, WARM_QUERIES, QUERY_BLOCK):  # blocks, alternating
        for name, repo in repos.items():
            for q in queries[start : start + QUERY_BLOCK]:
                samples[name].append(timed(lambda: run(repo, q)))
    # The same nodes (by summary: ids differ between the two) in the same order.
    answers = {name: [item.summary for item in run(repo, queries[1])] for name, repo in repos.items()}
    assert answers["file"] and answers["file"] == answers["postgres"], "the two answer differently"
    ms = {k: statistics.median(v) * 1e3 for k, v in samples.items()}
    print(f"warm retrieve on {READ_NODES:,} nodes ({DIM}-dim), token_budget=2000, median of {WARM_QUERIES}")
    for name, t in ms.items():
        print(f"  {name:<9} {t:>8.2f} ms   (first retrieval {first[name] * 1e3:,.0f} ms)")
    print(f"  postgres / file  {ms['postgres'] / ms['file']:>6.2f}   (target <= 1.2)")


BENCHES = {"bulk": bench_bulk, "commit": bench_commit, "retrieve": bench_retrieve}


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("benches", nargs="*", choices=[[], *BENCHES])
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    if pg_cluster.find_bin_dir() is None:
        print(f"bench_pg: skipped ({pg_cluster.MISSING})")
        sys.exit(0)
    places = Places(args.dir)
    try:
        for name in args.benches or list(BENCHES):
            BENCHES[name](places)
    finally:
        places.close()
