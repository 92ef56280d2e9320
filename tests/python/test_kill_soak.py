"""A writer of mixed changes is killed with SIGKILL at random moments, many times
over one file. After every kill the file opens, every commit the writer saw return
is there (and the one it was making is there whole or not at all), every block
reachable from the head verifies against its CID with independent hashing, and
retrieval finds what it should.

TAVO_SOAK_KILLS sets the number of kills (./run soak [N]; a short run by default),
TAVO_SOAK_SEED replays the timings and changes of a run.
"""

import gc
import json
import os
import random
import signal
import subprocess
import sys
import time

import stored
from conftest import child_env
from zudeda import Repo

# Makes one change per commit and reports it on stdout: "try <change>" before the
# commit, "ok <seq>" once it returned ("ok <seq> <id>" for commit_node, whose id is
# known only then). A change is a JSON object:
#   {"seq", "op": "add", "nodes": [{"id", "j", "vector": bool, "content": n}]}
#   {"seq", "op": "commit_node", "content": n}
#   {"seq", "op": "update", "id"}
#   {"seq", "op": "delete", "id", "with_edges": bool}
#   {"seq", "op": "edge", "src", "dst"} ("ok <seq> <edge id>")
# Summaries, properties, contents and vectors follow from seq and j (see below).
WRITER = r"""
import json, random, sys
from zudeda import Repo

path, seed, seq = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
live = json.load(open(sys.argv[4]))
rng = random.Random(seed)

def summary(seq, j): return f"memory {seq} {j} " + ("tea" if (seq + j) % 2 else "coffee")
def props(seq, j): return {"seq": seq, "j": j, "key": f"{seq}/{j}"}
def content(seq, j, n): return random.Random(f"{seq}/{j}").randbytes(n) if n else None
def vector(seq, j):
    r = random.Random(f"v{seq}/{j}")
    return [r.uniform(-1, 1) for _ in range(8)]
def size():
    x = rng.random()
    if x < 0.3:
        return 0
    return rng.randrange(1, 2000) if x < 0.95 else rng.randrange(50_000, 1_000_000)

repo = Repo.open_or_init(path)
print("ready", flush=True)
while True:
    x = rng.random()
    if x < 0.45 or len(live) < 5:
        tx = repo.transaction("soak", f"add {seq}")
        nodes = []
        for j in range(rng.randrange(1, 4)):
            n = size()
            node_id = tx.add_node("Memory", summary(seq, j), props(seq, j), content(seq, j, n))
            with_vector = rng.random() < 0.7
            if with_vector:
                tx.add_embedding_f32("toy", vector(seq, j))
            nodes.append({"id": node_id, "j": j, "vector": with_vector, "content": n})
        print("try", json.dumps({"seq": seq, "op": "add", "nodes": nodes}), flush=True)
        tx.commit()
        live.extend(n["id"] for n in nodes)
    elif x < 0.55:
        n = size()
        print("try", json.dumps({"seq": seq, "op": "commit_node", "content": n}), flush=True)
        node_id = repo.commit_node("soak", f"one {seq}", "Memory", summary(seq, 0),
                                   props(seq, 0), content(seq, 0, n))
        live.append(node_id)
        print("ok", seq, node_id, flush=True)
        seq += 1
        continue
    elif x < 0.65:
        src, dst = rng.sample(live, 2)
        print("try", json.dumps({"seq": seq, "op": "edge", "src": src, "dst": dst}), flush=True)
        edge_id = repo.add_edge("soak", f"edge {seq}", src, dst, "relates", props={"seq": seq})
        print("ok", seq, edge_id, flush=True)
        seq += 1
        continue
    elif x < 0.85:
        node_id = rng.choice(live)
        print("try", json.dumps({"seq": seq, "op": "update", "id": node_id}), flush=True)
        repo.update_node("soak", f"update {seq}", node_id, summary=summary(seq, 0),
                         props=props(seq, 0))
    else:
        node_id = live.pop(rng.randrange(len(live)))
        with_edges = rng.random() < 0.5
        print("try", json.dumps({"seq": seq, "op": "delete", "id": node_id,
                                 "with_edges": with_edges}), flush=True)
        repo.delete_node("soak", f"delete {seq}", node_id, with_edges=with_edges)
    print("ok", seq, flush=True)
    seq += 1
"""


def _summary(seq, j):
    return f"memory {seq} {j} " + ("tea" if (seq + j) % 2 else "coffee")


def _props(seq, j):
    return {"seq": seq, "j": j, "key": f"{seq}/{j}"}


def _content(seq, j, n):
    return random.Random(f"{seq}/{j}").randbytes(n) if n else None


def _vector(seq, j):
    r = random.Random(f"v{seq}/{j}")
    return [r.uniform(-1, 1) for _ in range(8)]


class Model:
    """What the file must hold: node id -> its expected fields, the ids of
    deleted nodes, and edge id -> (src, dst, seq)."""

    def __init__(self):
        self.nodes = {}
        self.deleted = set()
        self.edges = {}

    def apply(self, change, node_id=None):
        """`node_id`: the id the change returned (commit_node's node, an edge)."""
        seq = change["seq"]
        if change["op"] == "add":
            for n in change["nodes"]:
                self.nodes[n["id"]] = {
                    "summary": _summary(seq, n["j"]),
                    "props": _props(seq, n["j"]),
                    "content": (seq, n["j"], n["content"]),
                    "vector": (seq, n["j"]) if n["vector"] else None,
                }
        elif change["op"] == "commit_node":
            self.nodes[node_id] = {
                "summary": _summary(seq, 0),
                "props": _props(seq, 0),
                "content": (seq, 0, change["content"]),
                "vector": None,
            }
        elif change["op"] == "edge":
            self.edges[node_id] = (change["src"], change["dst"], seq)
        elif change["op"] == "update":
            entry = self.nodes[change["id"]]
            entry["summary"] = _summary(seq, 0)
            entry["props"] = _props(seq, 0)
            entry["vector"] = None  # a new version carries no embedding
        else:
            gone = change["id"]
            del self.nodes[gone]
            self.deleted.add(gone)
            if change.get("with_edges"):
                self.edges = {k: e for k, e in self.edges.items() if gone not in e[:2]}

    def edges_match(self, repo, node_id):
        """Whether the edges stored around the node are the expected ones."""
        want = {k: e for k, e in self.edges.items() if node_id in e[:2]}
        got = {
            e["edge_id"]: (e["src"], e["dst"], e["props"]["seq"])
            for e in repo.edges(node_id, direction="both")
        }
        return got == want

    def matches(self, repo, node_id):
        """Whether the stored node is the expected one (None: expected absent)."""
        want = self.nodes.get(node_id)
        got = stored.node(repo, node_id)
        if want is None or got is None:
            return want is None and got is None
        return (
            got["summary"] == want["summary"]
            and got["props"] == want["props"]
            and got.get("content") == _content(*want["content"])
        )


def _landed(repo, model, change):
    """Whether the change that was cut by the kill reached the file; a change is
    all there or not there at all. For commit_node and edge also the new id
    (nothing changed it after, since the writer died there)."""
    op = change["op"]
    if op == "edge":
        known = set(model.edges)
        new = [e for e in repo.edges(change["src"]) if e["edge_id"] not in known]
        if not new:
            return False, None
        [edge] = new
        assert (edge["dst"], edge["props"]["seq"]) == (change["dst"], change["seq"]), edge
        return True, edge["edge_id"]
    if op == "commit_node":
        hits = repo.query(where_eq={"key": f"{change['seq']}/0"})
        if not hits:
            return False, None
        [hit] = [h for h in hits if h["node_id"] not in model.nodes]
        return True, hit["node_id"]
    trial = Model()
    trial.nodes = {k: dict(v) for k, v in model.nodes.items()}
    trial.apply(change)
    ids = [n["id"] for n in change["nodes"]] if op == "add" else [change["id"]]
    after = [trial.matches(repo, i) for i in ids]
    before = [model.matches(repo, i) for i in ids]
    assert all(after) or all(before), ("change half there", change, after, before)
    return all(after) and not all(before), None


def _check_retrieval(repo, model, rng):
    with_vector = [(i, e) for i, e in model.nodes.items() if e["vector"]]
    for node_id, entry in rng.sample(with_vector, min(3, len(with_vector))):
        hits = repo.retrieve(vector=_vector(*entry["vector"]), model="toy", limit=1).items
        assert [h.node_id for h in hits] == [node_id]
    for node_id, entry in rng.sample(sorted(model.nodes.items()), min(3, len(model.nodes))):
        hits = repo.query(where_eq={"key": entry["props"]["key"]})
        assert [h["node_id"] for h in hits] == [node_id]


def test_sigkill_soak(tmp_path, hooks):
    kills = int(os.environ.get("TAVO_SOAK_KILLS", "8"))
    seed = int(os.environ.get("TAVO_SOAK_SEED", time.time_ns() % 1_000_000))
    rng = random.Random(seed)
    path = str(tmp_path / "soak.lode")
    live_file = tmp_path / "live.json"
    env = child_env()
    model = Model()
    verified = set()
    seq = 0
    acknowledged = cut = cut_landed = 0
    started = time.monotonic()
    for round_ in range(kills):
        where = f"seed {seed}, kill {round_ + 1} of {kills}"
        live_file.write_text(json.dumps(sorted(model.nodes)))
        child = subprocess.Popen(
            [sys.executable, "-c", WRITER, path, str(rng.randrange(1 << 30)), str(seq),
             str(live_file)],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        # Kill it anywhere in its writing, once it has opened the file.
        assert child.stdout.readline() == b"ready\n", (where, child.stderr.read().decode())
        time.sleep(rng.random() * 0.5)
        child.send_signal(signal.SIGKILL)
        # Through the buffered readers, which may hold lines read with "ready".
        out, err = child.stdout.read(), child.stderr.read()
        assert child.wait(timeout=60) == -signal.SIGKILL, (where, err.decode())

        repo = Repo.open_or_init(path)
        pending = None
        # Only whole lines: the kill may cut the last one.
        for line in out.decode().split("\n")[:-1]:
            kind, _, rest = line.partition(" ")
            if kind == "try":
                pending = json.loads(rest)
            elif kind == "ok" and pending is not None and rest.split()[0] == str(pending["seq"]):
                model.apply(pending, (rest.split() + [None])[1])
                acknowledged += 1
                seq = pending["seq"] + 1
                pending = None
        if pending is not None:
            landed, node_id = _landed(repo, model, pending)
            if landed:
                model.apply(pending, node_id)
                cut_landed += 1
            cut += 1
            seq = pending["seq"] + 1

        for node_id in list(model.nodes) + sorted(model.deleted):
            assert model.matches(repo, node_id), (where, "acknowledged state differs", node_id)
        for node_id in rng.sample(sorted(model.nodes), min(20, len(model.nodes))):
            assert model.edges_match(repo, node_id), (where, "edges differ", node_id)
        # A full walk now and then: an incremental one trusts blocks checked before.
        if round_ % 20 == 19 or round_ == kills - 1:
            verified = set()
        stored.check_reachable(repo, repo.op_id(), verified)
        _check_retrieval(repo, model, rng)
        del repo
        gc.collect()  # the hook's CID decoding leaves reference cycles behind
    print(
        f"soak: {kills} kills, {acknowledged} acknowledged commits, {cut} cut by a kill "
        f"({cut_landed} of them landed), "
        f"{len(model.nodes)} live nodes, {len(model.edges)} edges, "
        f"{time.monotonic() - started:.0f} s (seed {seed})"
    )
    assert acknowledged > 0, seed
