"""The Python surface beyond the first release: reading back, history and past
states, edges, filtered and hybrid retrieval, revisions that keep embeddings,
buffer and bulk input, and closing."""

import array
import math
import os
import random
import subprocess
import sys
import time

import blake3
import numpy as np
import pytest

import stored
from conftest import child_env
from zudeda import Repo, TavoError

CLOSED = "repository is closed"
READ_ONLY = "repository is read-only (opened at a past state)"


def _node(repo, summary="s", props=None, vector=None, model="m", **kw):
    with repo.transaction("me", "add") as tx:
        nid = tx.add_node("Memory", summary=summary, props=props, **kw)
        if vector is not None:
            tx.add_embedding_f32(model, vector)
    return nid


def _hits(repo, **kw):
    return {h["node_id"]: h for h in repo.query(**kw)}


# -- reading back ------------------------------------------------------------


def test_get_equals_the_query_hit_and_adds_what_is_asked(repo):
    nid = _node(repo, props={"a": 1, "b": "x"}, vector=[3.0, 4.0], content=b"\x00raw")
    plain = repo.get(nid)
    assert {k: v for k, v in plain.items() if k != "cid"} == _hits(repo)[nid]
    assert plain["cid"].startswith("bafyrei") and len(plain["cid"]) == 59
    full = repo.get(nid.upper().replace("-", ""), content=True, embeddings=True)
    assert full["content"] == b"\x00raw"
    assert full["embeddings"] == {"m": [3.0, 4.0]}
    assert "content" not in plain and "embeddings" not in plain
    assert repo.get("0190d3e8-0000-7000-8000-000000000000") is None
    with pytest.raises(ValueError) as get_error:
        repo.get("not-a-uuid")
    with pytest.raises(ValueError) as update_error:
        repo.update_node("me", "m", "not-a-uuid")
    assert str(get_error.value) == str(update_error.value)
    # The item of a retrieval carries the same props and version CID.
    [item] = repo.retrieve(vector=[3.0, 4.0], model="m").items
    assert (item.props, item.cid) == (plain["props"], plain["cid"])


def test_get_before_any_commit_is_none(repo):
    assert repo.get("0190d3e8-0000-7000-8000-000000000000") is None


# -- history and past states -------------------------------------------------


def test_log_lists_operations_newest_first_with_their_fields(repo):
    with repo.transaction("ann", "one", agent_id="agent-7", task_id="task-9") as tx:
        tx.add_node("Memory")
    repo.commit_node("bob", "two", "Memory")
    log = repo.log()
    assert [e["description"] for e in log] == ["commit: two", "commit: one", "init"]
    assert [e.get("message") for e in log] == ["two", "one", None]
    assert log[0]["op_id"] == repo.op_id() and log[0]["commit"] == repo.head_commit_cid()
    assert log[0]["parents"] == [log[1]["op_id"]] and log[2]["parents"] == []
    assert log[2]["commit"] is None
    assert (log[1]["agent_id"], log[1]["task_id"]) == ("agent-7", "task-9")
    assert "agent_id" not in log[0]
    assert log[0]["time"] >= log[1]["time"] > 1_600_000_000_000_000
    assert repo.log(limit=1) == log[:1]


def test_agent_and_task_ids_are_stored_in_commit_and_operation(repo, hooks):
    repo.update_node(
        "me", "m", _node(repo), summary="t", agent_id="a", task_id="t"
    )
    commit, op = stored.head_commit(repo), stored.operation(repo)
    assert (commit["agent_id"], commit["task_id"]) == ("a", "t")
    assert (op["agent_id"], op["task_id"]) == ("a", "t")


def test_at_reads_each_past_state_as_it_was(repo):
    rng = random.Random(5)
    states = []
    live = []
    for step in range(12):
        with repo.transaction("me", f"s{step}") as tx:
            for _ in range(rng.randint(1, 3)):
                live.append(tx.add_node("Memory", summary=f"n{step}", props={"k": rng.randint(0, 3)}))
        if live and rng.random() < 0.4:
            repo.delete_node("me", "d", live.pop(rng.randrange(len(live))))
        if live and rng.random() < 0.4:
            repo.update_node("me", "u", rng.choice(live), props={"k": 9})
        states.append((repo.op_id(), repo.head_commit_cid(), repo.query(), repo.query(where={"k": 9})))
    for op, commit, hits, nines in states:
        for ref in (op, commit):
            past = repo.at(ref)
            assert past.query() == hits
            assert past.query(where={"k": 9}) == nines
        assert repo.at(op).op_id() == op and past.head_commit_cid() == commit
        assert repo.at(op).log()[0]["op_id"] == op


def test_at_refuses_unknown_refs_and_every_write(repo):
    nid = _node(repo)
    with pytest.raises(KeyError, match="no operation or commit"):
        repo.at("bafyreigdmqpykrgxyaxtlafqpqhzrb7qy2rh75nldvfd4tucqmqqme5yje")
    with pytest.raises(ValueError, match="invalid CID"):
        repo.at("not a cid")
    past = repo.at(repo.op_id())
    writes = [
        lambda: past.commit_node("me", "m", "Memory"),
        lambda: past.update_node("me", "m", nid, summary="x"),
        lambda: past.delete_node("me", "m", nid),
        lambda: past.add_edge("me", "m", nid, nid, "e"),
        lambda: past.transaction("me", "m"),
    ]
    for write in writes:
        with pytest.raises(TavoError, match=r"^repository is read-only \(opened at a past state\)$"):
            write()
    assert past.get(nid)["node_id"] == nid
    assert past.edges(nid) == [] and past.diff(past.op_id()) == {"added": [], "removed": [], "changed": []}
    assert [i.node_id for i in past.retrieve(label="Node", where={})] == [nid]
    assert past.node_history(nid)[0]["summary"] == "s"
    # Closing a view closes only the view.
    past.close()
    with pytest.raises(TavoError, match=CLOSED):
        past.get(nid)
    assert repo.get(nid)["node_id"] == nid


def test_diff_equals_a_comparison_of_two_full_scans(repo):
    rng = random.Random(8)
    live, states = [], []
    for step in range(15):
        with repo.transaction("me", "s") as tx:
            for _ in range(rng.randint(0, 20)):
                live.append(tx.add_node("Memory", props={"v": rng.randint(0, 5)}))
            for _ in range(rng.randint(0, 3)):
                if live:
                    tx.delete_node(live.pop(rng.randrange(len(live))))
            for _ in range(rng.randint(0, 3)):
                if live:
                    tx.update_node(rng.choice(live), props={"v": rng.randint(0, 5)})
        states.append((repo.op_id(), {h["node_id"]: h for h in repo.query()}))
    for _ in range(30):
        (a, before), (b, after) = rng.sample(states, 2)
        expected = {
            "added": sorted(after.keys() - before.keys()),
            "removed": sorted(before.keys() - after.keys()),
            "changed": sorted(k for k in before.keys() & after.keys() if before[k] != after[k]),
        }
        assert repo.diff(a, b) == expected
    assert repo.diff(states[0][0]) == repo.diff(states[0][0], repo.op_id())
    with pytest.raises(KeyError):
        repo.diff(states[0][0], "bafyreigdmqpykrgxyaxtlafqpqhzrb7qy2rh75nldvfd4tucqmqqme5yje")


def test_node_history_lists_versions_newest_first(repo):
    nid = _node(repo, summary="v1", props={"n": 1})
    _node(repo)  # a commit that leaves the node alone
    repo.update_node("me", "second", nid, summary="v2")
    repo.delete_node("me", "gone", nid)
    history = repo.node_history(nid)
    assert [(h["message"], h["summary"], h["deleted"]) for h in history] == [
        ("gone", None, True),
        ("second", "v2", False),
        ("add", "v1", False),
    ]
    assert history[1]["props"] == {"n": 1} and history[1]["author"] == "me"
    assert history[1]["commit"] in {e["commit"] for e in repo.log()}
    assert repo.node_history(nid, limit=1) == history[:1]


# -- edges -------------------------------------------------------------------


def test_edges_in_transactions_and_one_call_writes(repo):
    a, b = _node(repo), _node(repo)
    with repo.transaction("me", "link") as tx:
        c = tx.add_node("Memory")
        e1 = tx.add_edge(a, b, "knows", props={"w": 2})
        e2 = tx.add_edge(c, a, "cites")  # an endpoint pending in the same transaction
        gone = tx.add_edge(a, c, "knows")
        tx.remove_edge(gone)
    e3 = repo.add_edge("me", "self", a, a, "self")
    out = {e["edge_id"]: e for e in repo.edges(a)}
    assert set(out) == {e1, e3}
    assert out[e1] == {"edge_id": e1, "src": a, "dst": b, "etype": "knows", "props": {"w": 2}}
    assert {e["edge_id"] for e in repo.edges(a, direction="in")} == {e2, e3}
    assert {e["edge_id"] for e in repo.edges(a, direction="both")} == {e1, e2, e3}
    assert [e["edge_id"] for e in repo.edges(a, direction="both", etype="cites")] == [e2]
    assert len(repo.edges(a, direction="both", limit=2)) == 2
    with pytest.raises(ValueError, match="direction"):
        repo.edges(a, direction="sideways")

    before = repo.op_id()
    missing = "0190d3e8-0000-7000-8000-000000000000"
    with pytest.raises(KeyError, match=missing):
        repo.add_edge("me", "m", a, missing, "knows")
    with repo.transaction("me", "m") as tx:
        with pytest.raises(KeyError, match=missing):
            tx.add_edge(missing, a, "knows")
        assert tx.pending_count() == 0
    assert repo.op_id() == before

    assert repo.delete_node("me", "keep edges", b)
    assert {e["edge_id"] for e in repo.edges(a)} == {e1, e3}
    assert repo.delete_node("me", "with edges", a, with_edges=True)
    assert repo.edges(c) == [] and repo.edges(c, direction="in") == []


# -- where, sparse, fusion, expansion ------------------------------------------

WHERE_CASES = [
    ({"n": 2}, {2}),
    ({"n": 2.0}, {2}),  # numbers compare as numbers
    ({"n": {"$ne": 2}}, {0, 1, 3, 4}),
    ({"n": {"$gt": 1, "$lte": 3}}, {2, 3}),
    ({"n": {"$gte": 3.5}}, {4}),
    ({"n": {"$lt": 1}}, {0}),
    ({"n": {"$in": [0, 4, "x"]}}, {0, 4}),
    ({"n": {"$gt": "a"}}, set()),  # text against numbers is false
    ({"tag": "odd", "n": {"$gt": 1}}, {3}),
    ({"$or": [{"n": 0}, {"tag": "odd"}]}, {0, 1, 3}),
    ({"$or": [{"n": 0}, {"n": 4}], "tag": "even"}, {0, 4}),
    ({"missing": {"$ne": 1}}, set()),
    ({}, {0, 1, 2, 3, 4}),
]


@pytest.mark.parametrize("where, expected", WHERE_CASES)
def test_where_on_query_and_retrieve(repo, where, expected):
    ids = {}
    with repo.transaction("me", "seed") as tx:
        for n in range(5):
            ids[tx.add_node("Memory", props={"n": n, "tag": "odd" if n % 2 else "even"})] = n
            tx.add_embedding_f32("m", [1.0, float(n)])
    assert {ids[h["node_id"]] for h in repo.query(where=where)} == expected
    result = repo.retrieve(vector=[1.0, 0.0], model="m", where=where)
    assert {ids[i.node_id] for i in result} == expected
    # A pure filter retrieval needs no vector.
    assert {ids[i.node_id] for i in repo.retrieve(where=where)} == expected


@pytest.mark.parametrize("bad", [{"n": {"$regex": "x"}}, {"$and": []}, {"n": {"$in": 3}}])
def test_where_refuses_what_it_cannot_mean(repo, bad):
    _node(repo)
    error = TypeError if bad == {"n": {"$in": 3}} else ValueError
    with pytest.raises(error) as e:
        repo.query(where=bad)
    if error is ValueError:
        assert str(e.value).endswith(next(iter(bad)) if "$and" in bad else "$regex")


def test_where_applies_before_the_candidate_cut(repo):
    with repo.transaction("me", "seed") as tx:
        for i in range(40):  # other users' memories, all closer to the query
            tx.add_node("Memory", props={"user": "other"})
            tx.add_embedding_f32("m", [1.0, 0.01 * i])
        mine = tx.add_node("Memory", props={"user": "me"})
        tx.add_embedding_f32("m", [0.0, 1.0])
    result = repo.retrieve(vector=[1.0, 0.0], model="m", where={"user": "me"}, candidates=5)
    assert [i.node_id for i in result] == [mine]
    assert len(repo.retrieve(vector=[1.0, 0.0], model="m", candidates=5)) == 5


def test_sparse_terms_fusion_and_their_index_function(repo, hooks):
    with repo.transaction("me", "seed") as tx:
        pasta = tx.add_node("Memory", sparse={"pasta": 2.0, 7: 1.0})
        tx.add_embedding_f32("m", [0.0, 1.0])
        rice = tx.add_node("Memory", sparse={"rice": 1.0})
        tx.add_embedding_f32("m", [1.0, 0.0])
    # A str token's index: the first four BLAKE3 bytes, little-endian.
    index = int.from_bytes(blake3.blake3(b"pasta").digest()[:4], "little")
    block = stored.node(repo, pasta)
    assert block["sparse_embed"]["vocab_id"] == "default"
    assert dict(zip(block["sparse_embed"]["indices"], block["sparse_embed"]["values"])) == {
        index: 2.0,
        7: 1.0,
    }
    assert [i.node_id for i in repo.retrieve(sparse={"pasta": 1.0})] == [pasta]
    assert [i.node_id for i in repo.retrieve(sparse={index: 1.0})] == [pasta]
    hybrid = repo.retrieve(vector=[1.0, 0.0], model="m", sparse={"pasta": 1.0}, fusion="rrf")
    # pasta: second in the vector lane, first in the sparse lane.
    assert [(i.node_id, round(i.score, 6)) for i in hybrid] == [
        (pasta, round(1 / 62 + 1 / 61, 6)),
        (rice, round(1 / 61, 6)),
    ]
    weighted = repo.retrieve(
        vector=[1.0, 0.0], model="m", sparse={"pasta": 1.0}, sparse_weight=3.0
    )
    assert weighted.items[0].node_id == pasta
    with pytest.raises(ValueError, match="fusion"):
        repo.retrieve(sparse={"a": 1.0}, fusion="max")
    with pytest.raises(ValueError, match="NaN or infinite"):
        repo.retrieve(sparse={"a": math.nan})


def test_expand_adds_neighbours_that_meet_the_filter(repo):
    with repo.transaction("me", "seed") as tx:
        hit = tx.add_node("Memory", props={"user": "me"})
        tx.add_embedding_f32("m", [1.0, 0.0])
        friend = tx.add_node("Memory", props={"user": "me"})
        stranger = tx.add_node("Memory", props={"user": "other"})
        tx.add_edge(hit, friend, "knows")
        tx.add_edge(hit, stranger, "knows")
    base = {"vector": [1.0, 0.0], "model": "m"}
    assert [i.node_id for i in repo.retrieve(**base)] == [hit]
    hops = repo.retrieve(**base, expand={"hops": 1, "direction": "out"})
    assert {i.node_id for i in hops} == {hit, friend, stranger}
    scoped = repo.retrieve(**base, where={"user": "me"}, expand={"hops": 1})
    assert {i.node_id for i in scoped} == {hit, friend}
    assert {i.node_id for i in repo.retrieve(**base, expand={"etypes": ["other"]})} == {hit}
    ppr = repo.retrieve(**base, expand={"ppr": {"iterations": 30}})
    assert {i.node_id for i in ppr} == {hit, friend, stranger}
    with pytest.raises(ValueError, match="unsupported key bogus"):
        repo.retrieve(**base, expand={"bogus": 1})


def test_time_window_and_include_deleted_keep_their_defaults(repo):
    old = _node(repo, props={"tavo:created_at": 100}, vector=[1.0, 0.0])
    new = _node(repo, props={"tavo:created_at": 200}, vector=[1.0, 0.1])
    plain = _node(repo, vector=[1.0, 0.2])
    q = {"vector": [1.0, 0.0], "model": "m"}
    assert {i.node_id for i in repo.retrieve(**q, since=150)} == {new, plain}
    assert {i.node_id for i in repo.retrieve(**q, until=150)} == {old, plain}
    assert len(repo.retrieve(**q, include_deleted=True)) == 3


# -- writes that keep what they should ------------------------------------------


def test_update_keeps_or_replaces_embeddings_and_merges_props(repo):
    nid = _node(repo, props={"a": 1, "b": 2}, vector=[1.0, 0.0])
    q = {"vector": [1.0, 0.0], "model": "m"}
    repo.update_node("me", "plain", nid, summary="x")
    assert len(repo.retrieve(**q)) == 0  # as specified: a new version starts bare
    repo.update_node("me", "re-embed", nid, summary="y", embedding=("m", [1.0, 0.0]))
    repo.update_node("me", "keep", nid, props={"b": 3}, props_merge=True, keep_embeddings=True)
    [item] = repo.retrieve(**q).items
    assert item.node_id == nid and item.props == {"a": 1, "b": 3} and item.summary == "y"
    repo.update_node("me", "replace", nid, props={"c": 4})
    assert repo.get(nid)["props"] == {"c": 4}

    with repo.transaction("me", "batch") as tx:
        tx.update_node(nid, summary="z", embedding=("m", np.array([0.0, 1.0], np.float32)))
        tx.update_node(nid, props={"d": 5}, props_merge=True, keep_embeddings=True)
        other = tx.add_node("Memory")
        tx.delete_node(other)
        with pytest.raises(KeyError):
            tx.update_node(other, summary="gone")
        assert tx.pending_count() == 4
    assert repo.get(nid, embeddings=True)["embeddings"] == {"m": [0.0, 1.0]}
    assert repo.get(nid)["props"] == {"c": 4, "d": 5} and repo.get(other) is None
    # The whole revision was one commit.
    assert [e["description"] for e in repo.log(limit=2)] == ["commit: batch", "commit: replace"]


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_non_finite_embeddings_and_props_are_refused_at_once(repo, bad):
    with repo.transaction("me", "m") as tx:
        kept = tx.add_node("Memory", props={"ok": 1.5})
        with pytest.raises(ValueError, match="NaN or infinite value at index 1"):
            tx.add_embedding_f32("m", [0.0, bad])
        with pytest.raises(ValueError, match="NaN or infinite: score"):
            tx.add_node("Memory", props={"fine": 1, "score": bad})
        assert tx.pending_count() == 1
    assert set(_hits(repo)) == {kept}
    with pytest.raises(ValueError, match="NaN or infinite: score"):
        repo.commit_node("me", "m", "Memory", props={"score": bad})
    with pytest.raises(ValueError, match="NaN or infinite: score"):
        repo.update_node("me", "m", kept, props={"score": bad})
    with pytest.raises(ValueError, match="NaN or infinite value"):
        repo.update_node("me", "m", kept, embedding=("m", [bad]))


def test_a_vector_of_another_length_is_refused_naming_model_and_lengths(repo):
    nid = _node(repo, vector=[1.0, 2.0, 3.0], model="mini")
    message = "model 'mini': the repository stores vectors of length 3, got 2"
    with repo.transaction("me", "m") as tx:
        tx.add_node("Memory")
        with pytest.raises(ValueError, match=message):
            tx.add_embedding_f32("mini", [1.0, 2.0])
        tx.add_embedding_f32("other", [1.0, 2.0])  # another model has its own length
        with pytest.raises(ValueError, match="stores vectors of length 2, got 1"):
            tx.add_nodes("Memory", ["a"], model="other", embeddings=[[1.0]])
    with pytest.raises(ValueError, match=message):
        repo.update_node("me", "m", nid, embedding=("mini", [1.0, 2.0]))
    # Lengths given in one transaction must agree too.
    fresh = Repo.init_memory()
    with fresh.transaction("me", "m") as tx:
        tx.add_node("Memory")
        tx.add_embedding_f32("new", [1.0])
        tx.add_node("Memory")
        with pytest.raises(ValueError, match="length 1, got 2"):
            tx.add_embedding_f32("new", [1.0, 2.0])


# -- buffers and bulk input --------------------------------------------------------

BUFFERS = [
    np.array([1.5, -2.0], dtype=np.float32),
    np.array([1.5, -2.0], dtype=np.float64),
    np.array([1.5, -2.0], dtype=np.float16),
    np.array([[9.0, 1.5], [9.0, -2.0]], dtype=np.float32)[:, 1],  # strided
    array.array("f", [1.5, -2.0]),
    memoryview(array.array("d", [1.5, -2.0])),
]


@pytest.mark.parametrize("values", BUFFERS, ids=lambda v: type(v).__name__)
def test_add_embedding_takes_number_buffers_by_value(repo, values):
    nid = _node(repo, vector=values)
    assert repo.get(nid, embeddings=True)["embeddings"] == {"m": [1.5, -2.0]}


def test_integer_buffers_and_bytes_convert_by_value_others_are_refused(repo):
    assert repo.get(_node(repo, vector=np.array([3, 4], np.int64)), embeddings=True)[
        "embeddings"
    ] == {"m": [3.0, 4.0]}
    # bytes are a sequence of small ints, never raw floats
    assert repo.get(_node(repo, vector=b"\x01\x02"), embeddings=True)["embeddings"] == {
        "m": [1.0, 2.0]
    }
    with repo.transaction("me", "m") as tx:
        tx.add_node("Memory")
        with pytest.raises(TypeError, match="'values'.*format '\\?'"):
            tx.add_embedding_f32("m", np.array([True, False]))
        with pytest.raises(TypeError, match="1-dimensional"):
            tx.add_embedding_f32("m", np.zeros((2, 2), np.float32))
    result = repo.retrieve(vector=np.array([3.0, 4.0], np.float32), model="m", limit=1)
    assert len(result) == 1


def test_add_nodes_writes_many_nodes_from_one_array(repo):
    vectors = np.arange(12, dtype=np.float32).reshape(4, 3) + 1
    with repo.transaction("me", "bulk") as tx:
        ids = tx.add_nodes(
            "Memory",
            ["a", None, "c", "d"],
            props=[{"i": 0}, None, {"i": 2}, {"i": 3}],
            model="m",
            embeddings=vectors,
            content=[b"x", None, None, b"y"],
        )
        assert tx.pending_count() == 4
    assert len(ids) == 4 and len(set(ids)) == 4
    got = [repo.get(i, content=True, embeddings=True) for i in ids]
    assert [g["summary"] for g in got] == ["a", None, "c", "d"]
    assert [g["props"] for g in got] == [{"i": 0}, {}, {"i": 2}, {"i": 3}]
    assert [g["content"] for g in got] == [b"x", None, None, b"y"]
    assert [g["embeddings"]["m"] for g in got] == vectors.tolist()
    with repo.transaction("me", "lists") as tx:
        assert len(tx.add_nodes("Memory", ["e", "f"], model="m", embeddings=[[1, 2, 3], (4, 5, 6)])) == 2

    with repo.transaction("me", "bad") as tx:
        with pytest.raises(ValueError, match="pass `model`"):
            tx.add_nodes("Memory", ["a"], embeddings=vectors[:1])
        with pytest.raises(ValueError, match="one entry per summary is needed in embeddings"):
            tx.add_nodes("Memory", ["a", "b"], model="m", embeddings=vectors)
        with pytest.raises(ValueError, match="props"):
            tx.add_nodes("Memory", ["a", "b"], props=[{}])
        with pytest.raises(ValueError, match="NaN or infinite: x"):
            tx.add_nodes("Memory", ["a", "b"], props=[{}, {"x": math.nan}])
        with pytest.raises(TypeError, match="summaries"):
            tx.add_nodes("Memory", "ab")
        assert tx.pending_count() == 0  # a failing call stages nothing


# -- lifecycle -----------------------------------------------------------------------


def test_close_releases_the_file_and_refuses_later_calls(tmp_path):
    path = str(tmp_path / "r.lode")
    repo = Repo.open_or_init(path)
    nid = _node(repo)
    tx = repo.transaction("me", "late")
    past = repo.at(repo.op_id())
    repo.close()
    again = Repo.open(path)  # the lock is free at once
    assert again.get(nid)["node_id"] == nid
    again.close()
    calls = [
        repo.op_id,
        repo.query,
        lambda: repo.get(nid),
        lambda: repo.commit_node("me", "m", "Memory"),
        lambda: repo.transaction("me", "m"),
        lambda: tx.add_node("Memory"),
        tx.commit,
        past.query,
        past.op_id,
    ]
    for call in calls:
        with pytest.raises(TavoError, match=f"^{CLOSED}$"):
            call()
    repo.close()  # again: nothing
    with pytest.raises(TavoError, match=CLOSED):
        with repo:
            pass


def test_context_manager_closes_on_exit(tmp_path):
    path = str(tmp_path / "r.lode")
    with Repo.open_or_init(path) as repo:
        nid = _node(repo)
    with pytest.raises(TavoError, match=CLOSED):
        repo.get(nid)
    with Repo.open(path) as reopened:
        assert reopened.get(nid) is not None


def test_open_creates_nothing_and_leaves_empty_files_alone(tmp_path):
    missing = tmp_path / "no" / "such" / "r.lode"
    with pytest.raises(FileNotFoundError) as e:
        Repo.open(str(missing))
    assert e.value.filename == str(missing)
    assert not (tmp_path / "no").exists()
    empty = tmp_path / "empty.lode"
    empty.write_bytes(b"")
    with pytest.raises(TavoError, match="not initialized"):
        Repo.open(str(empty))
    assert empty.read_bytes() == b""


HOLDER = """
import sys, time
from zudeda import Repo
repo = Repo.open_or_init(sys.argv[1])
print("held", flush=True)
time.sleep(float(sys.argv[2]))
repo.close()
"""


def test_timeout_waits_for_another_process_lock(tmp_path):
    path = str(tmp_path / "r.lode")
    Repo.open_or_init(path).close()
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLDER, path, "1.0"], env=child_env(), stdout=subprocess.PIPE
    )
    try:
        assert holder.stdout.readline().strip() == b"held"
        with pytest.raises(TavoError, match="already open"):
            Repo.open(path)
        started = time.monotonic()
        with Repo.open(path, timeout=30.0) as repo:
            assert time.monotonic() - started < 25
            assert repo.op_id()
    finally:
        holder.wait(timeout=60)


def test_close_waits_for_a_running_read_on_another_thread(tmp_path):
    import threading

    path = str(tmp_path / "r.lode")
    repo = Repo.open_or_init(path)
    with repo.transaction("me", "seed") as tx:
        tx.add_nodes("Memory", [f"n{i}" for i in range(3000)])
    outcomes = []

    def read():
        try:
            outcomes.append(len(repo.query()))
        except TavoError as e:
            outcomes.append(str(e))

    readers = [threading.Thread(target=read) for _ in range(4)]
    for t in readers:
        t.start()
    repo.close()
    for t in readers:
        t.join()
    # Each read either finished whole or was refused cleanly.
    assert all(o == 3000 or o == CLOSED for o in outcomes)
    Repo.open(path).close()
