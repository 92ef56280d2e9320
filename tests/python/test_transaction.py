"""Repo.transaction and the Transaction class: pending nodes, embeddings,
commit, the context manager and their failures."""

import gc
import inspect
import math
import sys

import pytest

import stored
from zudeda import Repo, TavoError, Transaction

NON_FINITE_MESSAGE = "prop value is NaN or infinite: bad"


@pytest.mark.parametrize(
    "cls, method, signature, body",
    [
        (
            Repo,
            "transaction",
            "($self, author, message, *, agent_id=None, task_id=None)",
            "Open a write transaction. Returns a context manager that commits\n"
            "on successful exit and silently abandons on exception.",
        ),
        (
            Transaction,
            "add_node",
            "($self, ntype, summary=None, props=None, content=None, *, sparse=None)",
            "Queue a node for the pending commit. Returns the new UUID string\n"
            "immediately so callers can reference it without waiting for commit.",
        ),
        (
            Transaction,
            "add_embedding_f32",
            "($self, model, values)",
            "Attach an f32 embedding to the most recently added node. Errors\n"
            "if called before any `add_node`. The embedding is staged on\n"
            "the pending write and routed into the embedding sidecar at\n"
            "commit time, so the resulting NodeCid is independent of the\n"
            "embedding bytes (and therefore of ORT thread-count drift).",
        ),
        (
            Transaction,
            "commit",
            "($self)",
            "Commit the pending writes. Returns the new op-id CID string.\n"
            "Usually invoked implicitly by the context manager.",
        ),
        (Transaction, "__enter__", "($self)", None),
        (Transaction, "__exit__", "($self, exc_type=None, exc_value=None, traceback=None)", None),
        (Transaction, "pending_count", "($self)", None),
    ],
)
def test_signatures_and_docstrings(cls, method, signature, body):
    fn = getattr(cls, method)
    assert fn.__text_signature__ == signature
    # The specified body comes first; additions document the new keywords.
    assert (fn.__doc__ or None) == body or fn.__doc__.startswith(body + "\n\n")
    assert str(inspect.signature(fn)) == signature.replace("$self", "self, /")


def test_with_block_commits_once_on_clean_exit(hooks, repo):
    before = repo.op_id()
    with repo.transaction("me", "seed") as tx:
        assert isinstance(tx, Transaction)
        a = tx.add_node("Memory", summary="Alice lives in Berlin")
        b = tx.add_node("Memory", "Bob moved to Paris", {"n": 1}, b"\x00\x01")
        assert tx.pending_count() == 2
        assert repo.op_id() == before  # nothing written before the exit
    assert tx.pending_count() == 0
    op = stored.operation(repo)
    assert [stored.cid_text(p) for p in op["parents"]] == [before]  # exactly one commit
    assert op["description"] == "commit: seed"
    commit = stored.head_commit(repo)
    assert (commit["author"], commit["message"]) == ("me", "seed")
    assert commit["parents"] == []

    node_a, node_b = stored.node(repo, a), stored.node(repo, b)
    assert node_a["summary"] == "Alice lives in Berlin"
    assert node_a["props"] == {}
    assert "content" not in node_a
    assert (node_b["summary"], node_b["props"], node_b["content"]) == (
        "Bob moved to Paris",
        {"n": 1},
        b"\x00\x01",
    )


def test_commit_returns_the_new_op_id_for_every_holder_of_the_cell(hooks, repo):
    tx = repo.transaction(author="me", message="one")
    tx.add_node("Memory", summary="first")
    op_id = tx.commit()
    assert op_id == repo.op_id()
    assert len(op_id) == 59 and op_id.startswith("bafyrei")
    # A transaction made before that commit still builds on the new head.
    early = repo.transaction("me", "two")
    late_node = early.add_node("Memory", summary="second")
    assert early.commit() == repo.op_id()
    assert [stored.cid_text(p) for p in stored.operation(repo)["parents"]] == [op_id]
    assert stored.node(repo, late_node)["summary"] == "second"


def test_exception_in_with_block_commits_nothing(hooks, repo):
    before = repo.op_id()
    with pytest.raises(KeyError, match="boom"):
        with repo.transaction("me", "m") as tx:
            ids = [tx.add_node("Memory", summary="kept"), tx.add_node("Memory")]
            raise KeyError("boom")
    assert repo.op_id() == before
    assert tx.pending_count() == 2
    assert tx.__exit__(ValueError, ValueError("x"), None) is False
    assert repo.op_id() == before
    # The pending nodes are still there for an explicit commit.
    assert tx.commit() == repo.op_id()
    assert [stored.node(repo, i) is not None for i in ids] == [True, True]


def test_empty_transactions(hooks, repo):
    before = repo.op_id()
    with repo.transaction("me", "nothing") as tx:
        pass
    assert repo.op_id() == before
    assert repo.head_commit_cid() is None
    # An explicit commit with nothing pending still makes a commit.
    op_id = tx.commit()
    assert op_id != before and op_id == repo.op_id()
    assert stored.head_commit(repo)["message"] == "nothing"


def test_committed_transaction_refuses_commit_and_with(repo):
    tx = repo.transaction("me", "m")
    tx.add_node("Memory")
    op_id = tx.commit()
    with pytest.raises(TavoError) as info:
        tx.commit()
    assert info.value.args == ("transaction already committed",)
    with pytest.raises(TavoError) as info:
        with tx:
            pass
    assert info.value.args == (
        "transaction has already been committed; open a new one via repo.transaction(...)",
    )
    # Nodes added afterwards stay pending but never land through this object.
    tx.add_node("Memory")
    assert tx.pending_count() == 1
    assert tx.__exit__() is False
    with pytest.raises(TavoError):
        tx.commit()
    assert repo.op_id() == op_id


def test_embeddings_attach_to_the_last_node(hooks, repo):
    tx = repo.transaction("me", "m")
    with pytest.raises(ValueError) as info:
        tx.add_embedding_f32("m", [1.0])
    assert info.value.args == ("add_embedding_f32(): call add_node() first",)
    first = tx.add_node("Memory")
    tx.add_embedding_f32("minilm", [9.0, 9.0])
    tx.add_embedding_f32("minilm", (1.0, -2.0))  # replaces the first one
    second = tx.add_node("Memory")
    tx.add_embedding_f32("empty", [])
    third = tx.add_node("Memory")
    tx.commit()

    bucket = stored.embedding_bucket(repo, first)
    assert bucket["_kind"] == "embedding_bucket"
    [entry] = bucket["entries"]
    assert entry["model"] == "minilm"
    assert entry["embedding"] == {
        "model": "minilm",
        "dtype": "f32",
        "dim": 2,
        "vector": bytes([0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0]),
    }
    [entry] = stored.embedding_bucket(repo, second)["entries"]
    assert (entry["model"], entry["embedding"]["dim"], entry["embedding"]["vector"]) == (
        "empty",
        0,
        b"",
    )
    assert stored.embedding_bucket(repo, third) is None


def test_embedding_values_are_narrowed_to_f32(hooks, repo):
    import struct

    values = [0.1, 1e-40, 3.4e38, -0.0, 2**24 + 1]
    with repo.transaction("me", "m") as tx:
        node = tx.add_node("Memory")
        tx.add_embedding_f32("m", values)
    vector = stored.embedding_bucket(repo, node)["entries"][0]["embedding"]["vector"]
    assert vector == struct.pack("<5f", *values)


def test_ntype_is_honoured_only_in_bench_mode(hooks, repo, monkeypatch):
    tx = repo.transaction("me", "m")
    plain = tx.add_node("Memory")
    monkeypatch.setenv("TAVO_BENCH", "1")
    bench = tx.add_node("Memory")
    monkeypatch.setenv("TAVO_BENCH", "off")
    off = tx.add_node("Memory")
    tx.commit()
    assert [stored.node(repo, i)["ntype"] for i in (plain, bench, off)] == [
        "Node",
        "Memory",
        "Node",
    ]


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_unencodable_value_is_refused_at_once_and_the_rest_stays(hooks, repo, bad):
    tx = repo.transaction("me", "m")
    good = tx.add_node("Memory", props={"ok": 1})
    tx.add_embedding_f32("m", [1.0])
    with pytest.raises(ValueError) as info:
        tx.add_node("Memory", props={"bad": bad})
    assert info.value.args == (NON_FINITE_MESSAGE,)
    assert tx.pending_count() == 1
    assert tx.commit() == repo.op_id()
    assert stored.node(repo, good)["props"] == {"ok": 1}


def test_failed_commit_in_with_block_raises_from_exit(repo):
    before = repo.op_id()
    with pytest.raises(ValueError):
        with repo.transaction("me", "m") as tx:
            tx.add_node("Memory", props={"x": math.nan})
    assert repo.op_id() == before
    assert tx.pending_count() == 0


class Index:
    def __init__(self, hook):
        self.hook = hook

    def __index__(self):
        self.hook()
        return 1


def test_nested_call_on_the_same_transaction_is_refused(repo):
    tx = repo.transaction("me", "m")
    nested = Index(lambda: tx.add_node("Memory"))
    with pytest.raises(RuntimeError, match="already in use"):
        tx.add_node("Memory", props={"n": nested})
    assert tx.pending_count() == 0
    tx.add_node("Memory", props={"n": Index(lambda: None)})
    assert tx.pending_count() == 1


# (call, the argument its TypeError names)
WRONG_TYPES = [
    (lambda r, tx: r.transaction(1, "m"), "author"),
    (lambda r, tx: r.transaction("a", None), "message"),
    (lambda r, tx: tx.add_node(b"Memory"), "ntype"),
    (lambda r, tx: tx.add_node(None), "ntype"),
    (lambda r, tx: tx.add_node("M", summary=1), "summary"),
    (lambda r, tx: tx.add_node("M", props=[("a", 1)]), "props"),
    (lambda r, tx: tx.add_node("M", props={1: "a"}), "props"),
    (lambda r, tx: tx.add_node("M", content=bytearray(b"x")), "content"),
    (lambda r, tx: tx.add_node("M", content="text"), "content"),
    (lambda r, tx: tx.add_embedding_f32(1, [1.0]), "model"),
    (lambda r, tx: tx.add_embedding_f32("m", "12"), "values"),
    (lambda r, tx: tx.add_embedding_f32("m", [1.0, "x"]), "values"),
    (lambda r, tx: tx.add_embedding_f32("m", {1.0}), "values"),
]


@pytest.mark.parametrize("call, name", WRONG_TYPES)
def test_wrong_argument_types(repo, call, name):
    tx = repo.transaction("me", "m")
    tx.add_node("Memory")
    with pytest.raises(TypeError) as info:
        call(repo, tx)
    assert f"'{name}'" in str(info.value)
    assert tx.pending_count() == 1


def test_binding_errors(repo):
    tx = repo.transaction("me", "m")
    with pytest.raises(TypeError, match="missing required argument 'values'"):
        tx.add_embedding_f32("m")
    with pytest.raises(TypeError, match="unexpected keyword argument 'kind'"):
        tx.add_node("Memory", kind="x")
    with pytest.raises(TypeError):
        tx.commit(1)
    with pytest.raises(TypeError):
        tx.__exit__(None, None, None, None)


def test_poisoned_cell_refuses_commit(hooks, repo):
    tx = repo.transaction("me", "m")
    tx.add_node("Memory")
    with pytest.raises(BaseException):  # noqa: B017 - the internal-fault class
        repo._test_hook("fault")
    with pytest.raises(TavoError) as info:
        tx.commit()
    assert info.value.args == ("internal repo mutex was poisoned by a previous panic",)
    # Nothing was taken: the cell was never usable for this commit.
    assert tx.pending_count() == 1


def test_transactions_do_not_leak(repo):
    def round_():
        tx = repo.transaction("me", "m")
        tx.add_node("Memory", summary="s", props={"a": 1.5, "b": "x"}, content=b"c")
        tx.add_embedding_f32("m", [1.0, 2.0])
        try:
            tx.add_node("Memory", props={"a": object()})
        except ValueError:
            pass
        with tx:
            pass
        try:
            tx.commit()
        except TavoError:
            pass

    for _ in range(200):
        round_()
    gc.collect()
    counts = [sys.getrefcount(c) for c in (Transaction, TavoError)]
    for _ in range(2000):
        round_()
    gc.collect()
    assert [sys.getrefcount(c) for c in (Transaction, TavoError)] == counts


def test_values_that_change_their_own_list_are_safe(hooks, repo):
    values = [1.0, 2.0, 3.0, 4.0]

    class Shrinks:
        def __float__(self):
            del values[2:]
            return 9.0

    values.insert(1, Shrinks())
    with repo.transaction("me", "m") as tx:
        node = tx.add_node("Memory")
        tx.add_embedding_f32("m", values)
    embedding = stored.embedding_bucket(repo, node)["entries"][0]["embedding"]
    # The items read are those still in the list when they are reached.
    assert embedding["dim"] == 2
    assert embedding["vector"] == bytes.fromhex("0000803f00001041")
