"""A writer killed at random moments never loses a commit it saw return, and
never leaves a head that names a missing or damaged block."""

import gc
import os
import random
import signal
import struct
import subprocess
import sys
import time

import stored
from conftest import child_env
from zudeda import Repo

# Writes one node with an embedding per commit and reports each commit after
# it returned, as "<i> <node id>".
CHILD = r"""
import random, sys
from zudeda import Repo

path, start = sys.argv[1], int(sys.argv[2])
repo = Repo.open_or_init(path)
i = start
while True:
    with repo.transaction("writer", f"commit {i}") as tx:
        node = tx.add_node("Memory", summary=f"memory {i}", props={"i": i})
        rng = random.Random(i)
        tx.add_embedding_f32("toy", [rng.uniform(-1, 1) for _ in range(8)])
        if i % 3 == 0:  # some commits carry more than one node
            tx.add_node("Memory", summary=f"extra {i}")
    print(i, node, flush=True)
    i += 1
"""


def _vector(i):
    """The child's embedding of node i: a direction of its own for every i."""
    rng = random.Random(i)
    return [rng.uniform(-1, 1) for _ in range(8)]


def test_killed_writer_loses_nothing_it_reported(tmp_path, hooks):
    path = str(tmp_path / "killed.lode")
    env = child_env()
    seed = int(os.environ.get("TAVO_KILL_SEED", time.time_ns() % 1_000_000))
    rng = random.Random(seed)

    reported = {}  # i -> node id
    next_i = 0
    rounds = 6
    for round_ in range(rounds):
        child = subprocess.Popen(
            [sys.executable, "-c", CHILD, path, str(next_i)],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        # Let it start, then kill it somewhere in its writing.
        time.sleep(0.25 + rng.random() * 0.5)
        child.send_signal(signal.SIGKILL)
        out, err = child.communicate(timeout=30)
        assert child.returncode == -signal.SIGKILL, err.decode()
        for line in out.decode().splitlines():
            parts = line.split()
            if len(parts) == 2:  # a line cut by the kill is not a report
                reported[int(parts[0])] = parts[1]

        repo = Repo.open_or_init(path)
        for i, node_id in reported.items():
            node = stored.node(repo, node_id)
            assert node is not None, (seed, round_, i)
            assert node["summary"] == f"memory {i}" and node["props"] == {"i": i}
            [entry] = stored.embedding_bucket(repo, node_id)["entries"]
            assert entry["embedding"]["vector"] == struct.pack("<8f", *_vector(i))
        # A commit that landed after the last report may reuse its number in
        # the next round; the checks go by node id.
        next_i = max(reported, default=-1) + 1
        if round_ == rounds - 1:
            assert stored.check_reachable(repo, repo.op_id()) > len(reported)
            # Each embedding is found by its own vector. A number reused after a
            # kill gives two nodes the same vector and the same summary.
            for i in rng.sample(sorted(reported), min(20, len(reported))):
                hits = repo.retrieve(vector=_vector(i), model="toy", limit=1).items
                assert [item.summary for item in hits] == [f"memory {i}"], (seed, i)
        del repo
        gc.collect()  # the hook's CID decoding leaves reference cycles behind
    assert len(reported) > 0, seed
