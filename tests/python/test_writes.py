"""The one-call writes of Repo (commit_node, delete_node, update_node) and the
conversion of property values."""

import decimal
import enum
import inspect
import math
import threading
import uuid

import pytest

import stored
from lookalikes import Floaty, Index
from zudeda import Repo, TavoError

# Refused before anything is staged, naming the key.
NON_FINITE_MESSAGE = "prop value is NaN or infinite: a"
UNSUPPORTED = "unsupported prop value type (use str, int, float, bool, or None)"


@pytest.mark.parametrize(
    "method, signature, fragments",
    [
        (
            "commit_node",
            "($self, author, message, ntype, summary=None, props=None, content=None, *, "
            "sparse=None, agent_id=None, task_id=None)",
            [
                "Commit a single node in one round trip. Returns the new node's\n"
                "UUID as a string. For multiple-node commits, use a transaction.\n\n"
                "Accepts summary, props (scalar values only - str, int, float,\n"
                "bool), and optional content bytes."
            ],
        ),
        (
            "delete_node",
            "($self, author, message, id, *, with_edges=False, agent_id=None, task_id=None)",
            [
                "Remove a node by UUID and commit.\n\n"
                "The node is no longer reachable from the new head commit's node\n"
                "tree; prior commits that referenced it remain addressable by\n"
                "their CIDs (tavo's history is append-only). Edges incident to\n"
                "the node are NOT auto-removed; remove them explicitly if needed.\n\n"
                "Returns `True` if the node existed at the previous head, `False`\n"
                "otherwise. Either way, a commit is produced."
            ],
        ),
        (
            "update_node",
            "($self, author, message, id, *, summary=None, props=None, embedding=None, "
            "keep_embeddings=False, props_merge=False, agent_id=None, task_id=None)",
            ["same UUID", "addressable", "`summary=None`", '`summary=""`', "KeyError"],
        ),
    ],
)
def test_signatures_and_docstrings(method, signature, fragments):
    fn = getattr(Repo, method)
    assert fn.__text_signature__ == signature
    assert str(inspect.signature(fn)) == signature.replace("$self", "self, /")
    if len(fragments) == 1:
        # The specified body comes first; additions document the new keywords.
        assert fn.__doc__ == fragments[0] or fn.__doc__.startswith(fragments[0] + "\n\n")
    for fragment in fragments:
        assert fragment in fn.__doc__


def test_commit_node_writes_one_node_per_commit(hooks, repo):
    before = repo.op_id()
    node_id = repo.commit_node(
        "me", "add", "Memory", summary="", props={"k": "v"}, content=b"\x00raw"
    )
    assert uuid.UUID(node_id).version == 7
    assert str(uuid.UUID(node_id)) == node_id
    assert [stored.cid_text(p) for p in stored.operation(repo)["parents"]] == [before]
    assert stored.operation(repo)["description"] == "commit: add"
    node = stored.node(repo, node_id)
    assert node == {
        "_kind": "node",
        "id": uuid.UUID(node_id).bytes,
        "ntype": "Node",
        "summary": "",  # an empty summary is kept by commit_node
        "props": {"k": "v"},
        "content": b"\x00raw",
    }
    second = repo.commit_node("me", "again", "Memory")
    assert stored.node(repo, node_id) == node
    assert "summary" not in stored.node(repo, second)
    assert stored.head_commit(repo)["message"] == "again"


def test_commit_node_honours_ntype_in_bench_mode(hooks, repo, monkeypatch):
    monkeypatch.setenv("TAVO_BENCH", " YES ")
    node_id = repo.commit_node("me", "m", "Memory")
    assert stored.node(repo, node_id)["ntype"] == "Memory"


class Color(enum.IntEnum):
    RED = 3


class Text(str):
    pass


# (Python value, the value the stored block holds)
PROP_VALUES = [
    (None, None),
    (True, True),
    (False, False),
    (0, 0),
    (-5, -5),
    (2**63 - 1, 2**63 - 1),
    (-(2**63), -(2**63)),
    (2**63, 9.223372036854775808e18),  # past 64 bits: a float
    (-(2**63) - 1, -9.223372036854775808e18),
    (10**300, 1e300),
    (Index(7), 7),
    (Index(2**64), 1.8446744073709552e19),
    (Color.RED, 3),
    (1.5, 1.5),
    (-0.0, -0.0),
    (1.0, 1.0),
    (Floaty(), 2.5),
    (decimal.Decimal("0.25"), 0.25),
    ("héllo", "héllo"),
    (Text("sub"), "sub"),
    ("", ""),
]


def test_prop_values_convert_in_rule_order(hooks, repo):
    props = {f"k{i}": value for i, (value, _) in enumerate(PROP_VALUES)}
    node_id = repo.commit_node("me", "m", "Memory", props=props)
    got = stored.node(repo, node_id)["props"]
    for i, (value, expected) in enumerate(PROP_VALUES):
        key = f"k{i}"
        assert got[key] == expected and type(got[key]) is type(expected), (value, got[key])
    negative_zero = next(i for i, (v, _) in enumerate(PROP_VALUES) if str(v) == "-0.0")
    assert math.copysign(1, got[f"k{negative_zero}"]) == -1


@pytest.mark.parametrize(
    "value", [b"bytes", bytearray(b"x"), [1], (1,), {"a": 1}, object(), 1j, 10**400]
)
def test_unsupported_prop_values(repo, value):
    before = repo.op_id()
    with pytest.raises(ValueError) as info:
        repo.commit_node("me", "m", "Memory", props={"ok": 1, "bad": value})
    assert info.value.args == (UNSUPPORTED,)
    assert repo.op_id() == before


def test_conversion_hooks_that_raise_propagate(repo):
    class Broken:
        def __index__(self):
            raise RuntimeError("broken index")

    with pytest.raises(RuntimeError, match="broken index"):
        repo.commit_node("me", "m", "Memory", props={"a": Broken()})


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_unencodable_values_fail_and_change_nothing(hooks, repo, bad):
    node_id = repo.commit_node("me", "m", "Memory", props={"a": 1})
    before = repo.op_id()
    with pytest.raises(ValueError) as info:
        repo.commit_node("me", "m", "Memory", props={"a": bad})
    assert info.value.args == (NON_FINITE_MESSAGE,)
    with pytest.raises(ValueError) as info:
        repo.update_node("me", "m", node_id, props={"a": bad})
    assert info.value.args == (NON_FINITE_MESSAGE,)
    assert repo.op_id() == before
    assert stored.node(repo, node_id)["props"] == {"a": 1}


def test_delete_node(hooks, repo):
    assert repo.delete_node("me", "none yet", str(uuid.uuid4())) is False
    first = repo.op_id()
    assert repo.head_commit_cid() is not None  # a commit was made anyway
    node_id = repo.commit_node("me", "m", "Memory", summary="gone soon")
    raw = repo._test_hook("node_block", node_id)
    assert repo.delete_node("me", "del", node_id.upper()) is True
    assert stored.node(repo, node_id) is None
    # The old version stays addressable by its CID.
    assert repo._test_hook("block", bytes(stored.cid_of(raw))) == raw
    before = repo.op_id()
    assert repo.delete_node("me", "again", node_id) is False
    assert repo.op_id() not in (before, first)
    assert stored.head_commit(repo)["message"] == "again"


def test_update_node(hooks, repo, monkeypatch):
    monkeypatch.setenv("TAVO_BENCH", "1")
    node_id = repo.commit_node(
        "me", "m", "Memory", summary="old", props={"a": 1, "b": "x"}, content=b"c"
    )
    monkeypatch.delenv("TAVO_BENCH")
    base = {"_kind": "node", "id": uuid.UUID(node_id).bytes, "ntype": "Memory", "content": b"c"}

    before = repo.op_id()
    assert repo.update_node("me", "same", node_id) == node_id
    assert repo.op_id() != before  # a commit even when nothing changes
    assert stored.node(repo, node_id) == {**base, "summary": "old", "props": {"a": 1, "b": "x"}}

    repo.update_node("me", "summary", node_id, summary="new")
    assert stored.node(repo, node_id) == {**base, "summary": "new", "props": {"a": 1, "b": "x"}}
    repo.update_node("me", "props", node_id, props={"c": True})
    assert stored.node(repo, node_id) == {**base, "summary": "new", "props": {"c": True}}
    repo.update_node("me", "clear", node_id, summary="", props={})
    assert stored.node(repo, node_id) == {**base, "props": {}}


@pytest.mark.parametrize(
    "form",
    [
        lambda u: u.upper(),
        lambda u: u.replace("-", ""),
        lambda u: u.replace("-", "").upper(),
        lambda u: "{" + u + "}",
        lambda u: "urn:uuid:" + u,
    ],
)
def test_every_uuid_form_is_accepted(hooks, repo, form):
    node_id = repo.commit_node("me", "m", "Memory")
    assert repo.update_node("me", "m", form(node_id), summary="s") == node_id
    assert stored.node(repo, node_id)["summary"] == "s"
    assert repo.delete_node("me", "m", form(node_id)) is True


@pytest.mark.parametrize(
    "text, detail",
    [
        ("nope", "invalid length: expected 32, 36, 38 or 45 characters, found 4"),
        ("", "invalid length: expected 32, 36, 38 or 45 characters, found 0"),
        ("g" * 32, None),
        ("(" + "0" * 36 + ")", None),
    ],
)
def test_invalid_ids(repo, text, detail):
    before = repo.op_id()
    for call in [
        lambda: repo.delete_node("me", "m", text),
        lambda: repo.update_node("me", "m", text, summary="s"),
    ]:
        with pytest.raises(ValueError) as info:
            call()
        [message] = info.value.args
        assert message.startswith("invalid UUID: stable id: not a valid uuid: ")
        if detail:
            assert message == "invalid UUID: stable id: not a valid uuid: " + detail
    assert repo.op_id() == before


def test_update_of_a_missing_node_raises_key_error(repo):
    missing = str(uuid.uuid4()).upper()
    before = repo.op_id()
    with pytest.raises(KeyError) as info:
        repo.update_node("me", "m", missing, summary="s")
    assert info.value.args == ("no node with id=" + missing,)
    assert repo.op_id() == before
    node_id = repo.commit_node("me", "m", "Memory")
    repo.delete_node("me", "m", node_id)
    with pytest.raises(KeyError):
        repo.update_node("me", "m", node_id)


def test_embeddings_follow_the_node_version(hooks, repo):
    with repo.transaction("me", "m") as tx:
        node_id = tx.add_node("Memory", summary="s")
        tx.add_embedding_f32("m", [1.0])
    repo.update_node("me", "no change", node_id)
    assert stored.embedding_bucket(repo, node_id) is not None
    repo.update_node("me", "change", node_id, summary="t")
    assert stored.embedding_bucket(repo, node_id) is None


# (call, the argument its TypeError names)
WRONG_TYPES = [
    (lambda r: r.commit_node(1, "m", "M"), "author"),
    (lambda r: r.commit_node("a", b"m", "M"), "message"),
    (lambda r: r.commit_node("a", "m", 1), "ntype"),
    (lambda r: r.commit_node("a", "m", "M", content=bytearray(b"x")), "content"),
    (lambda r: r.commit_node("a", "m", "M", content=memoryview(b"x")), "content"),
    (lambda r: r.commit_node("a", "m", "M", props=[("a", 1)]), "props"),
    (lambda r: r.commit_node("a", "m", "M", props={("a",): 1}), "props"),
    (lambda r: r.delete_node("a", "m", uuid.uuid4()), "id"),
    (lambda r: r.update_node("a", "m", None), "id"),
    (lambda r: r.update_node("a", "m", str(uuid.uuid4()), summary=1), "summary"),
    (lambda r: r.update_node("a", "m", str(uuid.uuid4()), props="x"), "props"),
]


@pytest.mark.parametrize("call, name", WRONG_TYPES)
def test_wrong_argument_types_change_nothing(repo, call, name):
    before = repo.op_id()
    with pytest.raises(TypeError) as info:
        call(repo)
    assert f"'{name}'" in str(info.value)
    assert repo.op_id() == before


def test_summary_and_props_of_update_node_are_keyword_only(repo):
    node_id = repo.commit_node("me", "m", "Memory")
    with pytest.raises(TypeError, match="positional"):
        repo.update_node("me", "m", node_id, "summary")


def test_arguments_are_converted_before_the_cell_is_locked(repo):
    seen = []

    class Reads:
        def __index__(self):
            seen.append(repo.op_id())  # would deadlock if the cell were locked
            return 1

    done = threading.Event()

    def write():
        repo.commit_node("me", "m", "Memory", props={"a": Reads()})
        node_id = repo.commit_node("me", "m", "Memory")
        repo.update_node("me", "m", node_id, props={"a": Reads()})
        done.set()

    threading.Thread(target=write, daemon=True).start()
    assert done.wait(30)
    assert len(seen) == 2


def test_concurrent_commits_are_serialised(hooks, repo):
    ids = []
    errors = []

    def writer(n):
        try:
            for i in range(20):
                ids.append(repo.commit_node("me", f"{n}-{i}", "Memory", summary=f"{n}-{i}"))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert all(stored.node(repo, i) is not None for i in ids)
    # One chain of 80 operations after the root: every commit built on the last.
    op, depth = stored.operation(repo), 0
    while op["parents"]:
        op, depth = stored.block(repo, op["parents"][0]), depth + 1
    assert depth == 80


def test_poisoned_cell_refuses_every_write(hooks, repo):
    node_id = repo.commit_node("me", "m", "Memory")
    with pytest.raises(BaseException):  # noqa: B017 - the internal-fault class
        repo._test_hook("fault")
    for call in [
        lambda: repo.commit_node("me", "m", "Memory"),
        lambda: repo.delete_node("me", "m", node_id),
        lambda: repo.update_node("me", "m", node_id),
    ]:
        with pytest.raises(TavoError) as info:
            call()
        assert info.value.args == ("internal repo mutex was poisoned by a previous panic",)


def test_a_value_that_changes_its_dict_is_refused(repo):
    props = {"a": 1}

    class Grows:
        def __index__(self):
            props["added"] = 2
            return 1

    props["b"] = Grows()
    before = repo.op_id()
    with pytest.raises(RuntimeError, match="changed size"):
        repo.commit_node("me", "m", "Memory", props=props)
    assert repo.op_id() == before
