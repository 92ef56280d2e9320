#!/usr/bin/env python3
"""Benchmarks of the Python read path on 100,000 nodes with 384-dim f32
embeddings, each against a reference measured in the same run.

Usage: PYTHONPATH=BUILD_DIR/python python3 bench/bench_reads.py

- warm retrieve: median latency of `retrieve(vector=..., model=...,
  token_budget=2000)` once the repository keeps the vector index; the
  reference is numpy computing the same top 256 (`argpartition` over the
  scores of a pre-normalised matrix, then sorting those 256), interleaved
  query by query with ours. numpy runs with its default BLAS threads and with
  one thread (our scan uses one).
- cold and carried-forward index: the first retrieval of a repository
  (builds the index from every node), fresh builds forced with
  TAVO_DEBUG_VEC, and the first retrieval after a one-node commit (the kept
  index is carried forward): after adding a node with an embedding, and
  after an update that drops a node's embedding from the middle of the index.
- query: median latency of `query(label=..., where_eq=...)` through the
  property path (bench mode on), against sqlite3 answering the same lookup
  from an index on (type, property) and building the same dicts.
- memory: heap bytes of the kept index against the raw vector bytes.

Input data (lists of floats, dicts) is made before the clock starts.
"""

import contextlib
import json
import os
import random
import sqlite3
import statistics
import time

import numpy as np
from threadpoolctl import threadpool_limits

from zudeda import Repo

NODES = 100_000
DIM = 384
BATCH = 10_000
MODEL = "bench-model"
TOP_K = 256
WARM_QUERIES = 40
CARRY_ROUNDS = 5
QUERY_CALLS = 3000


def make_vectors(seed):
    return np.random.default_rng(seed).standard_normal((NODES, DIM), dtype=np.float32)


def build_repo(vectors):
    repo = Repo.init_memory()
    lists = vectors.tolist()
    ids = []
    for start in range(0, NODES, BATCH):
        with repo.transaction("bench", f"batch {start}") as tx:
            for i in range(start, min(start + BATCH, NODES)):
                ids.append(
                    tx.add_node(
                        "Memory",
                        summary=f"memory {i}: the user mentioned topic {i % 97} while planning",
                        props={"index": i, "topic": f"topic-{i % 97}"},
                    )
                )
                tx.add_embedding_f32(MODEL, lists[i])
    return repo, ids


def numpy_top(unit, query, k=TOP_K):
    q = query / np.linalg.norm(query)
    scores = unit @ q
    top = np.argpartition(-scores, k)[:k]
    return top[np.argsort(-scores[top], kind="stable")]


def check_against_numpy(result, top, unit, query, ids):
    """Our packed items follow numpy's ranking, up to rounding: packing skips
    what does not fit, and near ties may come out either way."""
    scores = unit @ (query / np.linalg.norm(query))
    row = {node_id: i for i, node_id in enumerate(ids)}
    items = list(result)
    assert items[0].node_id == ids[top[0]] or abs(items[0].score - scores[top[0]]) < 1e-5
    for item in items:
        assert abs(item.score - scores[row[item.node_id]]) < 1e-5, "scores differ from numpy"
    assert all(a.score >= b.score for a, b in zip(items, items[1:])), "not in score order"


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


@contextlib.contextmanager
def quiet_stderr():
    """Silences file descriptor 2 (the index diagnostics)."""
    saved = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(devnull)
        os.close(saved)


def ms(seconds):
    return f"{seconds * 1e3:8.2f} ms"


def bench_retrieve(repo, ids, vectors):
    queries = np.random.default_rng(99).standard_normal((WARM_QUERIES, DIM), dtype=np.float32)
    query_lists = queries.tolist()

    first, _ = timed(lambda: repo.retrieve(vector=query_lists[0], model=MODEL, token_budget=2000))
    with quiet_stderr():
        os.environ["TAVO_DEBUG_VEC"] = "1"
        fresh = [
            timed(lambda: repo.retrieve(vector=query_lists[0], model=MODEL, token_budget=2000))[0]
            for _ in range(3)
        ]
        del os.environ["TAVO_DEBUG_VEC"]
    normalise, unit = timed(lambda: vectors / np.linalg.norm(vectors, axis=1, keepdims=True))

    # Blocks of queries rather than query by query: after a call numpy's BLAS
    # threads spin for a while, which would slow whatever runs next on two cores.
    ours, numpy_default, numpy_single = [], [], []
    block = WARM_QUERIES // 4
    for start in range(0, WARM_QUERIES, block):
        chunk = range(start, start + block)
        results = []
        for i in chunk:
            t, result = timed(
                lambda: repo.retrieve(vector=query_lists[i], model=MODEL, token_budget=2000)
            )
            ours.append(t)
            results.append(result)
        for i, result in zip(chunk, results):
            check_against_numpy(result, numpy_top(unit, queries[i]), unit, queries[i], ids)
        for i in chunk:
            numpy_default.append(timed(lambda: numpy_top(unit, queries[i]))[0])
        time.sleep(0.1)
        with threadpool_limits(1):
            for i in chunk:
                numpy_single.append(timed(lambda: numpy_top(unit, queries[i]))[0])

    warm = statistics.median(ours)
    ref = statistics.median(numpy_default)
    ref1 = statistics.median(numpy_single)
    print(f"packed per retrieval: {len(result)} items of the top {TOP_K}")
    print(f"warm retrieve (median of {WARM_QUERIES}) {ms(warm)}")
    print(f"numpy top {TOP_K}, default threads  {ms(ref)}   ratio {warm / ref:5.2f}  (target 1.5)")
    print(f"numpy top {TOP_K}, one thread       {ms(ref1)}   ratio {warm / ref1:5.2f}")
    cold = statistics.median(fresh)
    print(f"first retrieval (index built)     {ms(first)}")
    print(f"fresh build forced (median of 3)  {ms(cold)}   numpy normalising {ms(normalise)}")
    return cold


def bench_carry(repo, ids, cold):
    rng = np.random.default_rng(5)
    new_vectors = rng.standard_normal((CARRY_ROUNDS, DIM), dtype=np.float32).tolist()
    query = rng.standard_normal(DIM, dtype=np.float32).tolist()
    picks = random.Random(5).sample(range(NODES // 4, 3 * NODES // 4), CARRY_ROUNDS)

    def retrieve():
        return repo.retrieve(vector=query, model=MODEL, token_budget=2000)

    added, updated = [], []
    for r in range(CARRY_ROUNDS):
        with repo.transaction("bench", "one node") as tx:
            tx.add_node("Memory", summary=f"new memory {r}")
            tx.add_embedding_f32(MODEL, new_vectors[r])
        added.append(timed(retrieve)[0])
        repo.update_node("bench", "edit", ids[picks[r]], summary=f"edited {r}")
        updated.append(timed(retrieve)[0])
    stats = repo._test_hook("vector_cache")
    assert stats["carried"] >= 2 * CARRY_ROUNDS, stats
    for name, samples in (("a node added", added), ("an embedding dropped mid-index", updated)):
        t = statistics.median(samples)
        print(f"first retrieval after {name:31s} {ms(t)}   of a fresh build {t / cold:5.3f}")


def bench_query(repo):
    targets = random.Random(7).choices(range(NODES), k=QUERY_CALLS)
    conditions = [{"index": i} for i in targets]

    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE nodes (id TEXT, ntype TEXT, idx INTEGER, summary TEXT, props TEXT)")
    def row(hit):
        props = hit["props"]
        return hit["node_id"], hit["ntype"], props.get("index"), hit["summary"], json.dumps(props)

    db.executemany("INSERT INTO nodes VALUES (?, ?, ?, ?, ?)", map(row, repo.query(label="Memory")))
    db.execute("CREATE INDEX by_prop ON nodes (ntype, idx)")
    db.commit()

    def sqlite_query(i):
        return [
            {"node_id": r[0], "ntype": r[1], "summary": r[2], "props": json.loads(r[3])}
            for r in db.execute(
                "SELECT id, ntype, summary, props FROM nodes WHERE ntype = ? AND idx = ?",
                ("Memory", i),
            )
        ]

    ours, ref = [], []
    for i, cond in zip(targets, conditions):
        t0 = time.perf_counter_ns()
        hits = repo.query(label="Memory", where_eq=cond)
        t1 = time.perf_counter_ns()
        expected = sqlite_query(i)
        t2 = time.perf_counter_ns()
        ours.append(t1 - t0)
        ref.append(t2 - t1)
        assert hits == expected, (hits, expected)
    q, s = statistics.median(ours) / 1e3, statistics.median(ref) / 1e3
    print(f"query, property path (median of {QUERY_CALLS}) {q:7.1f} us   (target < 50 us)")
    print(f"sqlite3 indexed lookup + dicts          {s:7.1f} us   ratio {q / s:5.2f}")


def bench_memory(repo):
    [(_, _, size, memory)] = repo._test_hook("vector_cache")["kept"]
    raw = size * DIM * 4
    print(
        f"kept index: {memory / 2**20:.1f} MiB for {size} vectors;"
        f" raw vectors {raw / 2**20:.1f} MiB; ratio {memory / raw:.3f}"
    )


def main():
    os.environ["TAVO_TEST_HOOKS"] = "1"  # the kept-index counters
    os.environ["TAVO_BENCH"] = "1"  # node types and query labels as given
    vectors = make_vectors(1)
    build_time, (repo, ids) = timed(lambda: build_repo(vectors))
    print(f"built {NODES} nodes with {DIM}-dim embeddings in {build_time:.1f} s")
    cold = bench_retrieve(repo, ids, vectors)
    bench_memory(repo)
    bench_carry(repo, ids, cold)
    bench_query(repo)


if __name__ == "__main__":
    main()
