#!/usr/bin/env python3
"""How many writers one PostgreSQL-backed repository sustains before merges
dominate.

Usage: PYTHONPATH=BUILD_DIR/python python3 bench/bench_pg_writers.py [--nodes N ...] [--writers W ...] [--seconds S] [--pause P] [--dir DIR]

W writer processes share one repository of N nodes (loaded first, one
transaction). Each one loops for S seconds like an agent that follows the
others: `refresh()` (which merges the heads that racing commits left), then a
one-node `commit_node` from the head it refreshed to, then P seconds of
thinking (default 0: commits back to back). Printed per (N, W):
commits per second over all writers, the median refresh and commit times,
the share of the writers' time spent refreshing, and how many refreshes moved
the writer (so found others' work, usually a merge). The same-run reference
is W = 1, where a refresh finds nothing new.

The machine has few cores: beyond them, writers also compete for the CPU; the
refresh share still shows where the time goes.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import pg_cluster  # noqa: E402
from bench_writes import insert_zudeda, make_rows  # noqa: E402
from zudeda import Repo  # noqa: E402

WRITER = r"""
import json, sys, time
from zudeda import Repo

url, seconds, pause = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
repo = Repo.open_or_init(url)
print("ready", flush=True)
sys.stdin.readline()
refresh, commit, moved = [], [], 0
end = time.perf_counter() + seconds
while time.perf_counter() < end:
    t0 = time.perf_counter()
    moved += repo.refresh()
    t1 = time.perf_counter()
    repo.commit_node("writer", "one", "Memory", summary="s")
    t2 = time.perf_counter()
    refresh.append(t1 - t0)
    commit.append(t2 - t1)
    time.sleep(pause)
print(json.dumps({"refresh": refresh, "commit": commit, "moved": moved}), flush=True)
"""


def run(url, writers, seconds, pause):
    env = dict(os.environ)
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", WRITER, url, str(seconds), str(pause)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=env,
        )
        for _ in range(writers)
    ]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    results = [json.loads(p.communicate(timeout=seconds * 10 + 600)[0]) for p in procs]
    refresh = [t for r in results for t in r["refresh"]]
    commit = [t for r in results for t in r["commit"]]
    return {
        "commits_per_s": len(commit) / seconds,
        "refresh_ms": statistics.median(refresh) * 1e3,
        "commit_ms": statistics.median(commit) * 1e3,
        "refresh_share": sum(refresh) / (sum(refresh) + sum(commit)),
        "moved": sum(r["moved"] for r in results) / len(refresh),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, nargs="*", default=[1_000, 10_000])
    parser.add_argument("--writers", type=int, nargs="*", default=[1, 2, 4, 8])
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--pause", type=float, default=0)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    bin_dir = pg_cluster.find_bin_dir()
    if bin_dir is None:
        print(f"bench_pg_writers: skipped ({pg_cluster.MISSING})")
        return
    top = tempfile.mkdtemp(prefix="bench_pg_writers.", dir=args.dir)
    os.chmod(top, 0o755)  # a server run as another user passes through it
    cluster = pg_cluster.Cluster(bin_dir, parent=top if pg_cluster.reachable(top) else None).start()
    try:
        print(f"writers sharing one repository, {args.seconds:g} s each: refresh, commit_node,"
              f" {args.pause:g} s pause")
        print(f"  {'nodes':>7} {'writers':>7} {'commits/s':>10} {'refresh':>10} {'commit':>10}"
              f" {'refreshing':>10} {'moved':>6}")
        for nodes in args.nodes:
            base = None
            for writers in args.writers:
                url = cluster.url(repo=f"n{nodes}-w{writers}")
                insert_zudeda(Repo.open_or_init(url), make_rows(nodes, 7))
                r = run(url, writers, args.seconds, args.pause)
                base = base or r["commits_per_s"]
                print(
                    f"  {nodes:>7,} {writers:>7} {r['commits_per_s']:>10.1f}"
                    f" {r['refresh_ms']:>7.2f} ms {r['commit_ms']:>7.2f} ms"
                    f" {r['refresh_share']:>9.0%} {r['moved']:>6.0%}"
                    f"   ({r['commits_per_s'] / base:.2f}x one writer)"
                )
    finally:
        cluster.stop()
        os.rmdir(top)


if __name__ == "__main__":
    main()
