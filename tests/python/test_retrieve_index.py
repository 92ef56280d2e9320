"""Vector retrieval against numpy, and the vector indexes a Repo keeps between
retrievals: reused while the head stays, carried forward across commits,
rebuilt when they cannot be; always giving what a fresh build gives. Also
retrievals from several threads while another thread commits."""

import threading
import time

import numpy as np
import pytest

import zudeda

MODEL = "m"


def _add(repo, nodes):
    """Commits (summary, embedding or None) pairs in one transaction, where an
    embedding is (model, vector); returns the new ids."""
    ids = []
    with repo.transaction("me", "add") as tx:
        for summary, embedding in nodes:
            ids.append(tx.add_node("Memory", summary))
            if embedding is not None:
                model, vector = embedding
                tx.add_embedding_f32(model, [float(x) for x in vector])
    return ids


def _expected(vectors, ids, query, k):
    """The top k of a cosine ranking done with numpy: score descending, ties
    by id. `vectors` are the stored f32 vectors, one per id."""
    unit = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    q = query / np.linalg.norm(query)
    scores = unit.astype(np.float64) @ q.astype(np.float64)
    order = sorted(range(len(ids)), key=lambda i: (-scores[i], ids[i]))[:k]
    return [ids[i] for i in order], [float(scores[i]) for i in order]


def test_retrieval_matches_numpy_cosine(repo):
    rng = np.random.default_rng(7)
    n, dim = 400, 24
    vectors = rng.standard_normal((n, dim)).astype(np.float32)
    ids = _add(repo, [(f"n{i}", (MODEL, v)) for i, v in enumerate(vectors)])
    # Nodes without an embedding of the model are not ranked.
    _add(repo, [("bare", None), ("other", ("o", vectors[0]))])
    for query in (rng.standard_normal(dim).astype(np.float32), vectors[3] * 5):
        result = repo.retrieve(vector=query.tolist(), model=MODEL)
        want_ids, want_scores = _expected(vectors, ids, query, 256)
        assert [i.node_id for i in result] == want_ids
        assert [i.score for i in result] == pytest.approx(want_scores, abs=1e-5)
        assert result.candidates_seen == 256 and result.dropped == 0
        # A budget keeps a prefix here: every item renders to the same size.
        per_item = result.items[0].tokens
        budgeted = repo.retrieve(vector=query.tolist(), model=MODEL, token_budget=10 * per_item)
        assert [i.node_id for i in budgeted] == want_ids[:10]
        assert (budgeted.tokens_used, budgeted.dropped) == (10 * per_item, 246)
    assert result.items[0].node_id == ids[3] and result.items[0].score == pytest.approx(1.0)


def _outcome(repo, query, model=MODEL):
    """What a retrieval returns or raises, in comparable form."""
    try:
        result = repo.retrieve(vector=[float(x) for x in query], model=model)
    except Exception as e:  # noqa: BLE001
        return ("raised", type(e), e.args)
    items = [(i.node_id, i.summary, i.rendered, i.tokens, i.score) for i in result]
    return ("returned", repr(result), items)


class Checker:
    """Compares each retrieval through the kept indexes with a fresh build
    (TAVO_DEBUG_VEC set makes every retrieval build its own index) and
    reports how the kept index was obtained."""

    def __init__(self, repo, monkeypatch, capfd):
        self.repo = repo
        self.monkeypatch = monkeypatch
        self.capfd = capfd
        self.stats = self._stats()

    def _stats(self):
        report = self.repo._test_hook("vector_cache")
        return {k: report[k] for k in ("reused", "carried", "built", "loaded")}

    def check(self, query, how, model=MODEL):
        kept = _outcome(self.repo, query, model)
        stats = self._stats()
        changed = {k for k in stats if stats[k] != self.stats[k]}
        assert changed == {how}, (how, stats, self.stats)
        assert stats[how] == self.stats[how] + 1
        self.stats = stats
        self.capfd.readouterr()
        self.monkeypatch.setenv("TAVO_DEBUG_VEC", "1")
        try:
            fresh = _outcome(self.repo, query, model)
        finally:
            self.monkeypatch.delenv("TAVO_DEBUG_VEC")
        assert "[tavo-debug-vec] total=" in self.capfd.readouterr().err
        assert self._stats() == stats  # the fresh build left the kept ones alone
        assert kept == fresh
        head = self.repo.head_commit_cid()
        kept_at = [(m, c) for m, c, _, _ in self.repo._test_hook("vector_cache")["kept"]]
        assert (model, head) in kept_at
        return kept


def test_kept_index_follows_commits(hooks, repo, monkeypatch, capfd):
    rng = np.random.default_rng(11)
    vec8 = lambda: rng.standard_normal(8).astype(np.float32)  # noqa: E731
    vec4 = lambda: rng.standard_normal(4).astype(np.float32)  # noqa: E731
    # The first embedding of the model fixes the index dim (8). Vectors of
    # another length are refused for that model, so the 4-dim ones belong to
    # a model of their own.
    nodes = [("source", (MODEL, vec8())), ("four", ("p", vec4()))]
    for i in range(30):
        kind = i % 5
        embedding = {0: None, 1: ("o", vec8()), 2: ("p", vec4())}.get(kind, (MODEL, vec8()))
        nodes.append((f"n{i}", embedding))
    ids = _add(repo, nodes)
    embedded8 = [ids[i] for i, (_, e) in enumerate(nodes) if e and e[0] == MODEL and len(e[1]) == 8]
    q8, q4 = vec8(), vec4()
    c = Checker(repo, monkeypatch, capfd)

    first = c.check(q8, "built")
    assert len(first[2]) == len(embedded8)
    c.check(q8, "reused")
    c.check(q4, "reused")  # a dim mismatch, from the same index
    assert c.check(q4, "reused")[0] == "raised"

    # New nodes: with an embedding, with one of another dim, without one.
    _add(repo, [("new8", (MODEL, vec8())), ("new4", ("p", vec4())), ("plain", None)])
    after_add = c.check(q8, "carried")
    assert "new8" in [summary for _, summary, _, _, _ in after_add[2]]

    # A real change drops the node's embeddings; a change to nothing keeps them.
    repo.update_node("me", "edit", embedded8[1], summary="edited")
    assert embedded8[1] not in [i for i, *_ in c.check(q8, "carried")[2]]
    repo.update_node("me", "noop", embedded8[2])
    assert embedded8[2] in [i for i, *_ in c.check(q8, "carried")[2]]

    # Several commits before the next retrieval: deletions (existing or not),
    # additions and an update of a node added in between.
    assert repo.delete_node("me", "del", embedded8[3])
    assert not repo.delete_node("me", "del", "00000000-0000-7000-8000-000000000000")
    [late] = _add(repo, [("late", (MODEL, vec8()))])
    repo.update_node("me", "edit", late, props={"k": 1})
    _add(repo, [("later", (MODEL, vec8()))])
    chained = c.check(q8, "carried")
    summaries = [summary for _, summary, _, _, _ in chained[2]]
    assert "later" in summaries and "late" not in summaries

    # A second model is kept next to the first and carried with it.
    c.check(q8, "built", model="o")
    _add(repo, [("o-new", ("o", vec8())), ("m-new", (MODEL, vec8()))])
    c.check(q8, "carried", model="o")
    c.check(q8, "carried")

    # Removing the node that fixed the dim needs a fresh build, which finds
    # the same dim in the next one.
    repo.delete_node("me", "del", ids[0])
    assert "source" not in [summary for _, summary, _, _, _ in c.check(q8, "built")[2]]
    _add(repo, [("more8", (MODEL, vec8()))])
    assert "more8" in [summary for _, summary, _, _, _ in c.check(q8, "carried")[2]]
    assert "four" in [summary for _, summary, _, _, _ in c.check(q4, "built", model="p")[2]]


def test_file_reopen_reads_the_kept_index_back(hooks, tmp_path, monkeypatch, capfd):
    """A file keeps its head's index at close; a reopen reads it back where
    it lies in the file and answers as a fresh build, and so does the index
    carried from it across commits."""
    monkeypatch.delenv("TAVO_DEBUG_VEC", raising=False)
    path = str(tmp_path / "kept.lode")
    rng = np.random.default_rng(17)
    vec = lambda: rng.standard_normal(24).astype(np.float32)  # noqa: E731
    queries = [vec() for _ in range(3)]
    repo = zudeda.Repo.open_or_init(path)
    ids = _add(repo, [(f"n{i}", (MODEL, vec())) for i in range(3000)])
    before = [_outcome(repo, q) for q in queries]
    repo.close()
    repo = zudeda.Repo.open_or_init(path)
    check = Checker(repo, monkeypatch, capfd)
    assert check.check(queries[0], "loaded") == before[0]
    assert [check.check(q, "reused") for q in queries[1:]] == before[1:]
    repo.update_node("me", "moved", ids[5], embedding=(MODEL, [float(x) for x in queries[0]]))
    repo.delete_node("me", "gone", ids[7])
    _add(repo, [("late", (MODEL, vec()))])
    check.check(queries[0], "carried")
    check.check(queries[1], "reused")
    repo.close()


def _saved_file(path, count, seed, dim=24, queries=1):
    """A repository file of `count` embedded nodes that kept its index at
    close (one retrieval made it); returns the vector maker, the `queries`
    query vectors (the first one retrieved) and the ids."""
    rng = np.random.default_rng(seed)
    vec = lambda: rng.standard_normal(dim).astype(np.float32)  # noqa: E731
    asked = [vec() for _ in range(queries)]
    repo = zudeda.Repo.open_or_init(path)
    ids = _add(repo, [(f"n{i}", (MODEL, vec())) for i in range(count)])
    repo.retrieve(vector=[float(x) for x in asked[0]], model=MODEL)
    repo.close()
    return vec, asked, ids


@pytest.mark.parametrize("embedded", [True, False])
def test_file_reopen_carries_the_saved_index_over_the_first_commits(hooks, tmp_path, monkeypatch,
                                                                   capfd, embedded):
    """Commits made after a reopen and before the first retrieval carry the
    index the file kept, instead of building one from every node; and the
    next close keeps the carried one for the new head, also when no
    embedding changed and the index is still the one read back."""
    monkeypatch.delenv("TAVO_DEBUG_VEC", raising=False)
    path = str(tmp_path / "kept.lode")
    vec, [query], ids = _saved_file(path, 2000, 23)

    repo = zudeda.Repo.open_or_init(path)
    repo.commit_node("me", "plain", "Memory", summary="plain")
    if embedded:
        repo.update_node("me", "moved", ids[3], embedding=(MODEL, [float(x) for x in query]))
        repo.delete_node("me", "gone", ids[4])
        _add(repo, [("late", (MODEL, vec()))])
    items = Checker(repo, monkeypatch, capfd).check(query, "carried")[2]
    if embedded:
        assert items[0][0] == ids[3] and ids[4] not in [i for i, *_ in items]
    repo.close()
    repo = zudeda.Repo.open_or_init(path)
    assert Checker(repo, monkeypatch, capfd).check(query, "loaded")[2] == items
    repo.close()


def test_file_reopen_appends_to_the_saved_index(hooks, tmp_path, monkeypatch, capfd):
    """Nodes added after a reopen join the index read back after its blocks,
    which stay where the file holds them (the carry copies none of them into
    memory), and the close writes only the pieces that changed; removals and
    updates copy it as before. Each retrieval answers as a fresh build."""
    monkeypatch.delenv("TAVO_DEBUG_VEC", raising=False)
    path = str(tmp_path / "kept.lode")
    dim, n = 512, 3000  # vectors in two pieces of the file
    vec, queries, ids = _saved_file(path, n, 31, dim=dim, queries=2)

    def kept_memory(repo):
        [(_, _, _, memory)] = repo._test_hook("vector_cache")["kept"]
        return memory

    repo = zudeda.Repo.open_or_init(path)
    check = Checker(repo, monkeypatch, capfd)
    _add(repo, [("late", (MODEL, [float(x) for x in queries[0]]))])
    items = check.check(queries[0], "carried")[2]
    assert items[0][1] == "late"
    assert kept_memory(repo) < n * dim  # the ids, not the vectors
    check.check(queries[1], "reused")
    repo.close()

    repo = zudeda.Repo.open_or_init(path)
    check = Checker(repo, monkeypatch, capfd)
    assert check.check(queries[0], "loaded")[2] == items
    _add(repo, [(f"later{i}", (MODEL, vec())) for i in range(9)])
    check.check(queries[1], "carried")
    assert kept_memory(repo) < n * dim
    repo.update_node("me", "moved", ids[3], embedding=(MODEL, [float(x) for x in queries[1]]))
    repo.delete_node("me", "gone", ids[4])
    moved = check.check(queries[1], "carried")[2]
    assert moved[0][0] == ids[3] and ids[4] not in [i for i, *_ in moved]
    repo.close()

    repo = zudeda.Repo.open_or_init(path)
    assert Checker(repo, monkeypatch, capfd).check(queries[1], "loaded")[2] == moved
    repo.close()


@pytest.mark.parametrize("writes, how", [("plain", "loaded"), ("plain twice", "loaded"),
                                         ("embedded", "built"), ("updated", "built")])
def test_file_reopen_keeps_the_saved_index_over_sessions_without_retrievals(
        hooks, tmp_path, monkeypatch, capfd, writes, how):
    """A session that only adds nodes without embeddings and never retrieves
    leaves the saved index serving the new head: the next open reads it back.
    Any other write leaves it to be built at the next retrieval."""
    monkeypatch.delenv("TAVO_DEBUG_VEC", raising=False)
    path = str(tmp_path / "kept.lode")
    vec, [query], ids = _saved_file(path, 500, 29)
    for session in range(2 if writes == "plain twice" else 1):
        repo = zudeda.Repo.open_or_init(path)
        repo.commit_node("me", "plain", "Memory", summary=f"plain {session}")
        if writes == "embedded":
            _add(repo, [("late", (MODEL, vec()))])
        elif writes == "updated":
            repo.update_node("me", "moved", ids[3], summary="moved")
        repo.close()
    repo = zudeda.Repo.open_or_init(path)
    Checker(repo, monkeypatch, capfd).check(query, how)
    repo.close()


@pytest.mark.parametrize("where, n, dim", [("file", 100, 256), ("memory", 100, 256),
                                           ("memory", 8192, 1024)])
def test_kept_index_memory(hooks, repo, tmp_path, where, n, dim):
    """The index keeps its vectors, but over a memory repository one of 32 MiB
    of vectors or more reads them from the buckets the store holds, and keeps
    their codes (a byte an element) and a few words a node."""
    if where == "file":
        repo = zudeda.Repo.open_or_init(str(tmp_path / "kept.lode"))
    rng = np.random.default_rng(3)
    with repo.transaction("me", "add") as tx:
        for i, vector in enumerate(rng.standard_normal((n, dim), dtype=np.float32)):
            tx.add_node("Memory", f"n{i}")
            tx.add_embedding_f32(MODEL, vector)
    before = repo.retrieve(vector=[1.0] * dim, model=MODEL)
    [(model, commit, size, memory)] = repo._test_hook("vector_cache")["kept"]
    assert (model, commit, size) == (MODEL, repo.head_commit_cid(), n)
    raw = n * dim * 4
    blocks = (n + 7) // 8
    codes = blocks * 8 * (dim + 8)  # a byte an element, a scale and a bound a lane
    per_node = 16 + 36  # id, version (a 36-byte CID)
    if n * dim * 4 < 32 << 20:
        assert raw <= memory <= 1.5 * raw + n * per_node
    else:
        # and where each vector lies, with a hold on its bucket
        assert codes <= memory <= codes + n * (per_node + 32)
    # A commit carries it forward, and it still ranks as a fresh build.
    _add(repo, [("late", (MODEL, [1.0] * dim))])
    after = repo.retrieve(vector=[1.0] * dim, model=MODEL)
    assert after.items[0].summary == "late"
    assert [(i.node_id, i.score) for i in after.items[1:]] == [
        (i.node_id, i.score) for i in before.items[: len(after.items) - 1]
    ]


def test_retrievals_in_threads_while_commits_land(repo):
    rng = np.random.default_rng(5)
    dim, k = 16, 10
    vectors = {}
    initial = rng.standard_normal((150, dim)).astype(np.float32)
    ids = _add(repo, [(f"n{i}", (MODEL, v)) for i, v in enumerate(initial)])
    vectors.update(zip(ids, initial))
    query = rng.standard_normal(dim).astype(np.float32)
    states = [dict(vectors)]  # the embedded nodes after each commit
    errors = []
    seen = []
    writing = threading.Event()
    writing.set()

    def writer():
        try:
            for step in range(24):
                if step % 4 == 3:  # drop the current best hit
                    best = repo.retrieve(vector=query.tolist(), model=MODEL, limit=1).items[0]
                    repo.delete_node("me", "del", best.node_id)
                    del vectors[best.node_id]
                else:  # a node close to the query, so the top hits change
                    v = (query + 0.3 * rng.standard_normal(dim)).astype(np.float32)
                    [node_id] = _add(repo, [(f"w{step}", (MODEL, v))])
                    vectors[node_id] = v
                states.append(dict(vectors))
                time.sleep(0.002)  # let the readers in between commits
        except Exception as e:  # noqa: BLE001
            errors.append(e)
        finally:
            writing.clear()

    def reader():
        try:
            while writing.is_set():
                result = repo.retrieve(vector=query.tolist(), model=MODEL, limit=k)
                seen.append([(i.node_id, i.score) for i in result])
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=f) for f in (writer, reader, reader, reader)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert seen

    expected = []
    for state in states:
        ids = sorted(state)
        want_ids, want_scores = _expected(np.array([state[i] for i in ids]), ids, query, k)
        expected.append((want_ids, want_scores))
    observed = set()
    for result in seen:
        ids = [node_id for node_id, _ in result]
        matches = [n for n, (want_ids, _) in enumerate(expected) if want_ids == ids]
        assert matches, ids
        assert [s for _, s in result] == pytest.approx(expected[matches[0]][1], abs=1e-5)
        observed.add(matches[0])
    assert len(observed) > 1  # the reads saw several heads
    final = repo.retrieve(vector=query.tolist(), model=MODEL, limit=k)
    assert [i.node_id for i in final] == expected[-1][0]
