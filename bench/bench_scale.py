#!/usr/bin/env python3
"""Costs that should follow the change, not the repository, at one size; each
figure is a ratio to a reference measured in the same run.

Usage: PYTHONPATH=BUILD_DIR/python python3 bench/bench_scale.py
           [--nodes N] [--dim D] [--dir DIR] [--skip-file] [--skip-memory]
           [--file PATH]

With --file, only the file is measured, at PATH, which is kept: a file already
there is reopened as it is (each run adds the cold children's few nodes to
it), so that a large one is built once.

The repository is built in transactions of 10,000 nodes, each with a summary,
four props ("index", "score", "topic", and "user", shared by 100 nodes) and a
D-dim f32 embedding; in memory and on a file in DIR.

- bulk: nodes/s of each transaction; the figure is the last over the first.
- one-node writes: median latency of `update_node` and `delete_node` against
  `commit_node` at the same size, and against a one-node transaction adding a
  node of the same shape with its embedding (rounds interleaved).
- query: median latency of `query(where_eq={"user": ...})` (100 matches, no
  label) against the first such query (which builds the catalog) and against
  sqlite3 answering the same lookup from an index.
- warm retrieve: median latency of `retrieve(vector=..., token_budget=2000)`
  against faiss IndexFlatIP answering the same top 10 on one thread (when the
  faiss-cpu package is installed), in blocks of 10 queries alternating.
- filtered retrieve: the same with `where` on one user (100 nodes), one topic
  (1/97 of them) and a range holding half of them, each against the retrieve
  without it, query by query in turn.
- cold start (file): a child process reopens the file and runs one retrieve;
  against a warm retrieve of the same child, and against numpy reading the
  raw vectors (as many bytes) from a file into fresh memory in that child.
  Then another child reopens it, adds one node with an embedding and runs
  one retrieve, against its warm retrieves; and a third times the first
  `commit_node` after the reopen against the later ones.
- memory: peak RSS growth (VmHWM) of a child that builds the repository in
  memory and runs one retrieve, against a child where numpy holds the same
  matrix and its normalised copy.
"""

import argparse
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

# An idle BLAS thread pool spins beside the process measured on a machine of
# two cores; numpy here needs no BLAS threads (children inherit this).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

from zudeda import Repo

BATCH = 10_000
MODEL = "bench-model"


def rows(start, count, dim, users):
    rng = np.random.default_rng(start)
    vectors = rng.standard_normal((count, dim), dtype=np.float32)
    for i in range(count):
        k = start + i
        yield (
            f"memory {k}: the user mentioned topic {k % 97} while planning",
            {"index": k, "score": k * 0.25, "topic": f"topic-{k % 97}", "user": f"u{k % users}"},
            vectors[i].tolist(),
        )


def build(repo, nodes, dim, report=True, stream=False):
    """With `stream`, each node's input is made as it is added (so that the
    input lists do not count in a memory figure), else before the clock."""
    ids, rates = [], []
    users = max(1, nodes // 100)
    for start in range(0, nodes, BATCH):
        batch = rows(start, min(BATCH, nodes - start), dim, users)
        if not stream:
            batch = list(batch)
        t = time.perf_counter()
        with repo.transaction("bench", f"batch {start}") as tx:
            for summary, props, vector in batch:
                ids.append(tx.add_node("Memory", summary=summary, props=props))
                tx.add_embedding_f32(MODEL, vector)
        rates.append(min(BATCH, nodes - start) / (time.perf_counter() - t))
    if report and len(rates) > 1:
        print(f"  bulk: first {rates[0]:,.0f} nodes/s, last {rates[-1]:,.0f} nodes/s, "
              f"ratio {rates[-1] / rates[0]:.2f} (target >= 0.8)")
    return ids


def median_ms(fn, rounds):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1e3


def one_node_writes(repo, ids, nodes, dim):
    """Against two references: `commit_node` of a summary (the target's), and
    a one-node transaction adding a node of the updated nodes' shape (summary,
    the four props, a `dim`-d embedding), which writes the same kinds of tree."""
    users = max(1, nodes // 100)
    shaped = list(rows(nodes, 9, dim, users))
    for i, (_, props, _) in enumerate(shaped):
        # Users the queries below do not ask for, so that their matches stay 100.
        props["user"] = f"u{users - 1 - i % users}"

    def add_shaped():
        summary, props, vector = shaped.pop()
        with repo.transaction("bench", "shaped") as tx:
            tx.add_node("Memory", summary=summary, props=props)
            tx.add_embedding_f32(MODEL, vector)

    commit, update, delete, like = [], [], [], []
    for _ in range(9):
        for out, call in (
            (commit, lambda: repo.commit_node("bench", "one", "Memory", summary="s")),
            (update, lambda: repo.update_node("bench", "upd", ids.pop(), summary="new")),
            (delete, lambda: repo.delete_node("bench", "del", ids.pop())),
            (like, add_shaped),
        ):
            t = time.perf_counter()
            call()
            out.append(time.perf_counter() - t)
    c, u, d, s = (statistics.median(x) * 1e3 for x in (commit, update, delete, like))
    print(f"  commit_node {c:.2f} ms; update_node {u:.2f} ms ({u / c:.2f}x); "
          f"delete_node {d:.2f} ms ({d / c:.2f}x) (target <= 3x)")
    # commit_node writes the node and label trees; the updates and deletes the
    # node, label and four property trees; the add those and the embedding tree.
    print(f"  one-node add of that shape (summary, four props, {dim}-d embedding; node, label, "
          f"property and embedding trees) {s:.2f} ms; update_node {u / s:.2f}x, delete_node "
          f"{d / s:.2f}x (node, label and property trees)")


def queries(repo, nodes):
    users = max(1, nodes // 100)
    t = time.perf_counter()
    first = repo.query(where_eq={"user": "u1"})
    first_ms = (time.perf_counter() - t) * 1e3
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE n (id INTEGER PRIMARY KEY, user TEXT, summary TEXT, props TEXT)")
    db.executemany("INSERT INTO n (user, summary, props) VALUES (?, ?, ?)",
                   ((f"u{k % users}", f"memory {k}", json.dumps({"user": f"u{k % users}"}))
                    for k in range(nodes)))
    db.execute("CREATE INDEX n_user ON n (user)")
    k = iter(range(2, 10**9))
    ours = median_ms(lambda: repo.query(where_eq={"user": f"u{next(k) % users}"}), 31)
    k = iter(range(2, 10**9))
    lite = median_ms(lambda: [
        {"summary": s, "props": json.loads(p)}
        for s, p in db.execute("SELECT summary, props FROM n WHERE user = ?",
                               (f"u{next(k) % users}",))], 31)
    print(f"  query where_eq, {len(first)} matches, no label: {ours:.3f} ms (target <= 1 ms); "
          f"first (builds the catalog) {first_ms:.1f} ms; sqlite3 {lite:.3f} ms ({ours / lite:.2f}x)")


def warm_retrieve(repo, nodes, dim):
    rng = np.random.default_rng(7)
    queries_ = rng.standard_normal((40, dim), dtype=np.float32)
    repo.retrieve(vector=queries_[0].tolist(), model=MODEL, token_budget=2000)  # keeps the index
    try:
        import faiss
    except ImportError:
        faiss = None
    index = None
    if faiss is not None:
        faiss.omp_set_num_threads(1)
        matrix = np.vstack([
            np.random.default_rng(start).standard_normal((min(BATCH, nodes - start), dim),
                                                         dtype=np.float32)
            for start in range(0, nodes, BATCH)])
        faiss.normalize_L2(matrix)
        index = faiss.IndexFlatIP(dim)
        index.add(matrix)
    ours, theirs = [], []
    lists = [q.tolist() for q in queries_]
    for block in range(0, len(lists), 10):
        for q in lists[block:block + 10]:
            t = time.perf_counter()
            repo.retrieve(vector=q, model=MODEL, token_budget=2000)
            ours.append(time.perf_counter() - t)
        if index is not None:
            for q in queries_[block:block + 10]:
                t = time.perf_counter()
                qq = q.reshape(1, -1).copy()
                faiss.normalize_L2(qq)
                index.search(qq, 10)
                theirs.append(time.perf_counter() - t)
    o = statistics.median(ours) * 1e3
    if theirs:
        f = statistics.median(theirs) * 1e3
        print(f"  warm retrieve {o:.2f} ms; faiss IndexFlatIP top-10, one thread {f:.2f} ms "
              f"({o / f:.2f}x, target <= 0.6x)")
    else:
        print(f"  warm retrieve {o:.2f} ms (install faiss-cpu for the reference)")
    return o


def filtered_retrieve(repo, nodes, dim):
    """The warm retrieve with a `where` filter of three sizes, each against the
    same retrieve without it, query by query in turn."""
    rng = np.random.default_rng(11)
    lists = [q.tolist() for q in rng.standard_normal((20, dim), dtype=np.float32)]
    users = max(1, nodes // 100)
    filters = [
        ("one user (100 nodes)", lambda i: {"user": f"u{i % users}"}),
        ("one topic (1/97)", lambda i: {"topic": f"topic-{i % 97}"}),
        ("index below half (1/2)", lambda i: {"index": {"$lt": nodes // 2}}),
    ]
    for name, where in filters:
        plain, filtered = [], []
        for i, q in enumerate(lists):
            t = time.perf_counter()
            repo.retrieve(vector=q, model=MODEL, token_budget=2000)
            plain.append(time.perf_counter() - t)
            t = time.perf_counter()
            repo.retrieve(vector=q, model=MODEL, token_budget=2000, where=where(i))
            filtered.append(time.perf_counter() - t)
        p, f = statistics.median(plain) * 1e3, statistics.median(filtered) * 1e3
        print(f"  retrieve with where, {name}: {f:.2f} ms; without {p:.2f} ms "
              f"({f / p:.2f}x, target <= 1.3x)")


COLD_CHILD = """
import sys, time, statistics
sys.path[:0] = {path!r}
import numpy as np
from zudeda import Repo
q = np.random.default_rng(9).standard_normal({dim}, dtype=np.float32).tolist()
t = time.perf_counter()
repo = Repo.open_or_init({file!r})
if {add_first!r}:
    with repo.transaction("bench", "added after the reopen") as tx:
        tx.add_node("Memory", summary="added after the reopen")
        tx.add_embedding_f32({model!r}, q)
    t = time.perf_counter()  # the retrieve alone
repo.retrieve(vector=q, model={model!r}, token_budget=2000)
cold = time.perf_counter() - t
warm = []
for _ in range(15):
    t = time.perf_counter()
    repo.retrieve(vector=q, model={model!r}, token_budget=2000)
    warm.append(time.perf_counter() - t)
# The floor of any load into fresh memory: numpy reading as many bytes.
t = time.perf_counter()
raw = np.fromfile({raw!r}, dtype=np.float32)
numpy_read = time.perf_counter() - t
print(cold, statistics.median(warm), numpy_read)
"""


def cold_start(path, nodes, dim):
    raw = path + ".f32"
    np.zeros((nodes, dim), dtype=np.float32).tofile(raw)

    def child(add_first):
        code = COLD_CHILD.format(path=sys.path, dim=dim, file=path, model=MODEL, raw=raw,
                                 add_first=add_first)
        out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                             text=True).stdout
        return map(float, out.split())

    cold, warm, numpy_read = child(False)
    print(f"  reopen + first retrieve {cold * 1e3:.1f} ms; warm retrieve {warm * 1e3:.2f} ms "
          f"({cold / warm:.1f}x, target <= 5x); numpy reading the raw vectors from a file "
          f"{numpy_read * 1e3:.1f} ms ({cold / numpy_read:.2f}x)")
    first, warm, _ = child(True)
    os.remove(raw)
    print(f"  reopen, a one-node add with an embedding, then the first retrieve {first * 1e3:.1f} ms; "
          f"warm retrieve {warm * 1e3:.2f} ms ({first / warm:.1f}x)")
    code = COMMIT_CHILD.format(path=sys.path, file=path)
    first, later = map(float, subprocess.run([sys.executable, "-c", code], check=True,
                                             capture_output=True, text=True).stdout.split())
    print(f"  reopen, then the first commit_node {first * 1e3:.2f} ms; later ones "
          f"{later * 1e3:.2f} ms ({first / later:.1f}x)")


COMMIT_CHILD = """
import sys, time, statistics
sys.path[:0] = {path!r}
from zudeda import Repo
repo = Repo.open_or_init({file!r})
t = time.perf_counter()
repo.commit_node("bench", "first after the reopen", "Memory", summary="s")
first = time.perf_counter() - t
later = []
for _ in range(15):
    t = time.perf_counter()
    repo.commit_node("bench", "one", "Memory", summary="s")
    later.append(time.perf_counter() - t)
print(first, statistics.median(later))
"""


MEMORY_CHILD = """
import sys
sys.path[:0] = {path!r}
import numpy as np
def rss(field):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith(field))
before = rss("VmRSS:")
if {numpy_only!r}:
    import bench_scale as b
    m = np.random.default_rng(0).standard_normal(({nodes}, {dim}), dtype=np.float32)
    unit = m / np.linalg.norm(m, axis=1, keepdims=True)
else:
    import bench_scale as b
    repo = b.Repo.init_memory()
    b.build(repo, {nodes}, {dim}, report=False, stream=True)
    repo.retrieve(vector=[1.0] * {dim}, model=b.MODEL, token_budget=2000)
print(rss("VmHWM:") - before)
"""


def memory(nodes, dim):
    here = os.path.dirname(os.path.abspath(__file__))

    def child(numpy_only):
        code = MEMORY_CHILD.format(path=[here] + sys.path, nodes=nodes, dim=dim,
                                   numpy_only=numpy_only)
        return int(subprocess.run([sys.executable, "-c", code], check=True,
                                  capture_output=True, text=True).stdout)

    ours, numpy_ = child(False), child(True)
    print(f"  peak RSS growth in memory {ours / 2**20:.0f} MiB; numpy matrix + normalised copy "
          f"{numpy_ / 2**20:.0f} MiB ({ours / numpy_:.2f}x, target <= 1.5x)")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=100_000)
    p.add_argument("--dim", type=int, default=384)
    p.add_argument("--dir", default=None)
    p.add_argument("--skip-file", action="store_true")
    p.add_argument("--skip-memory", action="store_true")
    p.add_argument("--file", default=None)
    a = p.parse_args()
    if a.file:
        print(f"== {a.nodes:,} nodes x {a.dim}-d, on the file {a.file}")
        if not os.path.exists(a.file):
            repo = Repo.open_or_init(a.file)
            ids = build(repo, a.nodes, a.dim)
            one_node_writes(repo, ids, a.nodes, a.dim)
            queries(repo, a.nodes)
            repo.retrieve(vector=[1.0] * a.dim, model=MODEL, token_budget=2000)
            del repo
        cold_start(a.file, a.nodes, a.dim)
        return
    print(f"== {a.nodes:,} nodes x {a.dim}-d, in memory")
    repo = Repo.init_memory()
    ids = build(repo, a.nodes, a.dim)
    one_node_writes(repo, ids, a.nodes, a.dim)
    queries(repo, a.nodes)
    warm_retrieve(repo, a.nodes, a.dim)
    filtered_retrieve(repo, a.nodes, a.dim)
    del repo
    if not a.skip_file:
        with tempfile.TemporaryDirectory(dir=a.dir) as d:
            path = os.path.join(d, "scale.lode")
            print(f"== {a.nodes:,} nodes x {a.dim}-d, on a file")
            repo = Repo.open_or_init(path)
            ids = build(repo, a.nodes, a.dim)
            one_node_writes(repo, ids, a.nodes, a.dim)
            queries(repo, a.nodes)
            repo.retrieve(vector=[1.0] * a.dim, model=MODEL, token_budget=2000)
            del repo  # closes the file, saving what it keeps
            cold_start(path, a.nodes, a.dim)
    if not a.skip_memory:
        memory(a.nodes, a.dim)


if __name__ == "__main__":
    main()
