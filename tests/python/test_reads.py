"""Repo.query and Repo.retrieve: signatures, argument rules, the query hit
dicts and the conversion of property values, the result classes and their
reprs, and the errors of both reads."""

import gc
import inspect
import math
import sys

import dag_cbor
import pytest
from multiformats import CID

import stored
from zudeda import Repo, RetrievalResult, RetrievedItem, TavoError

NOT_INITIALIZED = "repo: repository not initialized (op-heads store is empty)"
POISONED = "internal repo mutex was poisoned by a previous panic"
NO_FILTERS = "repo: retrieve: no filters or rankers configured."
VECTOR_WITHOUT_MODEL = "retrieve(): pass `model` whenever `vector` is set"
WHERE_EQ_KEYS = (
    "query(where_eq=...) accepts at most one key; pass multiple filters by chaining queries "
    "or use the richer Retriever API"
)
UNSUPPORTED = "unsupported prop value type (use str, int, float, bool, or None)"


@pytest.fixture
def bench(monkeypatch):
    monkeypatch.setenv("TAVO_BENCH", "1")


def _commit(repo, nodes):
    """Commits (ntype, summary, props, embedding or None) tuples in one
    transaction; returns their ids. Embeddings are (model, values)."""
    ids = []
    with repo.transaction("me", "seed") as tx:
        for ntype, summary, props, embedding in nodes:
            ids.append(tx.add_node(ntype, summary, props))
            if embedding is not None:
                tx.add_embedding_f32(*embedding)
    return ids


def _item_tuple(item):
    return (item.node_id, item.ntype, item.summary, item.rendered, item.tokens, item.score)


# --- signatures and docstrings ------------------------------------------------


@pytest.mark.parametrize(
    "method, signature, body",
    [
        (
            "retrieve",
            "($self, text=None, label=None, vector=None, model=None, token_budget=None, "
            "limit=None, vector_weight=None, *, where=None, sparse=None, fusion=None, "
            "sparse_weight=None, candidates=None, since=None, until=None, include_deleted=False, "
            "expand=None)",
            "Retrieve ranked, rendered nodes under a token budget. Returns a\n"
            "`RetrievalResult` whose `items` list is already packed to fit\n"
            "the budget in RRF-rank order.\n\n"
            "Releases both the internal repo mutex AND the Python GIL while\n"
            "the actual retrieval runs, so concurrent Python threads doing\n"
            "independent queries do not serialize on this call.",
        ),
        (
            "query",
            "($self, label=None, where_eq=None, limit=None, *, where=None)",
            "Structured query: exact label + single-property equality lookup,\n"
            "backed by the Prolly indexes. Returns a list of dicts with keys\n"
            "`node_id`, `ntype`, `summary`, `props`. Use `retrieve()` instead\n"
            "for ranked / budget-aware retrieval.",
        ),
    ],
)
def test_signatures_and_docstrings(method, signature, body):
    fn = getattr(Repo, method)
    assert fn.__text_signature__ == signature
    # The specified body comes first; additions document the new keywords.
    assert fn.__doc__.startswith(body + "\n\n")
    assert str(inspect.signature(fn)) == signature.replace("$self", "self, /")


@pytest.mark.parametrize(
    "cls, attribute, doc",
    [
        (RetrievedItem, "node_id", "Stable node identity as a canonical UUID string."),
        (RetrievedItem, "summary", "The node's short LLM-facing summary, if set."),
        (
            RetrievedItem,
            "rendered",
            "Canonical text rendering used for token-budget packing. Safe to\n"
            "forward into an LLM prompt verbatim.",
        ),
        (
            RetrievedItem,
            "tokens",
            "Estimated tokens consumed by `rendered` under the retriever's\n"
            "`TokenEstimator` (defaults to the char-heuristic).",
        ),
        (
            RetrievedItem,
            "score",
            "Composite RRF score (or the single-ranker native score when only\n"
            "one ranker is configured).",
        ),
        (RetrievalResult, "items", "Items that fit inside the token budget, in RRF-rank order."),
        (RetrievalResult, "tokens_used", "Total estimated tokens consumed by `items`."),
        (
            RetrievalResult,
            "dropped",
            "Ranked candidates that did NOT fit inside the remaining budget.\n"
            "Non-zero means the budget was tight.",
        ),
        (
            RetrievalResult,
            "candidates_seen",
            "Total distinct candidates after ranker fusion + filtering,\nbefore budget packing.",
        ),
    ],
)
def test_attribute_docstrings(cls, attribute, doc):
    assert getattr(cls, attribute).__doc__ == doc


def test_docstrings_given_in_words():
    ntype = RetrievedItem.ntype.__doc__
    assert "type label" in ntype
    for example in ('`"Memory"`', '`"Person"`', '`"Document"`'):
        assert example in ntype
    budget = RetrievalResult.tokens_budget.__doc__
    assert "configured" in budget and "4294967295" in budget
    assert RetrievedItem.__doc__ == "One packed retrieval hit. All fields are plain Python types."
    assert RetrievalResult.__doc__ == "A complete retrieval result plus cost metadata."


# --- argument rules -------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, exc, argument",
    [
        ({"text": 1}, TypeError, "text"),
        ({"label": b"Memory"}, TypeError, "label"),
        ({"vector": "abc", "model": "m"}, TypeError, "vector"),
        ({"vector": [1.0, "x"], "model": "m"}, TypeError, "vector"),
        ({"vector": 3.0, "model": "m"}, TypeError, "vector"),
        ({"vector": [1.0], "model": 5}, TypeError, "model"),
        ({"vector": [1.0], "model": "m", "token_budget": -1}, OverflowError, "token_budget"),
        ({"vector": [1.0], "model": "m", "token_budget": 2**32}, OverflowError, "token_budget"),
        ({"vector": [1.0], "model": "m", "token_budget": 1.5}, TypeError, "token_budget"),
        ({"vector": [1.0], "model": "m", "limit": -1}, OverflowError, "limit"),
        ({"vector": [1.0], "model": "m", "vector_weight": "x"}, TypeError, "vector_weight"),
    ],
)
def test_retrieve_rejects_arguments_of_the_wrong_type(repo, kwargs, exc, argument):
    with pytest.raises(exc, match=f"'{argument}'"):
        repo.retrieve(**kwargs)


@pytest.mark.parametrize(
    "kwargs, exc, argument",
    [
        ({"label": 1}, TypeError, "label"),
        ({"where_eq": [("a", 1)]}, TypeError, "where_eq"),
        ({"where_eq": {1: "a"}}, TypeError, "where_eq"),
        ({"limit": -1}, OverflowError, "limit"),
        ({"limit": "2"}, TypeError, "limit"),
    ],
)
def test_query_rejects_arguments_of_the_wrong_type(repo, kwargs, exc, argument):
    with pytest.raises(exc, match=f"'{argument}'"):
        repo.query(**kwargs)


def test_checks_made_before_the_lock(hooks, repo):
    # A poisoned cell fails every call that gets as far as the lock, so these
    # failures show that the arguments were refused before it.
    with pytest.raises(BaseException):
        repo._test_hook("fault")
    with pytest.raises(ValueError) as info:
        repo.retrieve(vector=[1.0, 2.0])
    assert info.value.args == (VECTOR_WITHOUT_MODEL,)
    with pytest.raises(ValueError) as info:
        repo.query(where_eq={"a": 1, "b": 2})
    assert info.value.args == (WHERE_EQ_KEYS,)
    with pytest.raises(ValueError, match=r"^unsupported prop value type"):
        repo.query(where_eq={"a": [1]})
    for call in (lambda: repo.retrieve(vector=[1.0], model="m"), repo.query):
        with pytest.raises(TavoError) as info:
            call()
        assert info.value.args == (POISONED,)


def test_none_is_the_same_as_omitting(repo):
    _commit(repo, [("Memory", "a", None, ("m", [1.0, 0.0]))])
    a = repo.retrieve(None, None, [1.0, 0.0], "m", None, None, None)
    b = repo.retrieve(vector=[1.0, 0.0], model="m")
    assert [_item_tuple(i) for i in a] == [_item_tuple(i) for i in b]
    assert repo.query(None, None, None) == repo.query()


def test_model_without_vector_is_ignored(repo, bench):
    _commit(repo, [("Memory", "a", None, ("m", [1.0, 0.0])), ("Other", "b", None, None)])
    with pytest.raises(ValueError, match=f"^{NO_FILTERS}"):
        repo.retrieve(model="m")
    with_model = repo.retrieve(label="Other", model="m")
    assert [i.summary for i in with_model] == ["b"]
    assert [i.score for i in with_model] == [1.0]  # a pure filter query


def test_label_is_used_only_in_bench_mode(repo, monkeypatch):
    monkeypatch.setenv("TAVO_BENCH", "1")
    _commit(
        repo,
        [
            ("Memory", "m1", None, ("m", [1.0, 0.0])),
            ("Person", "p1", None, ("m", [0.0, 1.0])),
        ],
    )
    assert [h["summary"] for h in repo.query(label="Person")] == ["p1"]
    assert [i.summary for i in repo.retrieve(label="Person", vector=[1.0, 0.0], model="m")] == [
        "p1"
    ]
    monkeypatch.setenv("TAVO_BENCH", "off")
    assert repo.query(label="Person") == repo.query()
    assert [i.summary for i in repo.retrieve(label="Person", vector=[1.0, 0.0], model="m")] == [
        "m1",
        "p1",
    ]
    with pytest.raises(ValueError, match=f"^{NO_FILTERS}"):
        repo.retrieve(label="Person")


# --- query ----------------------------------------------------------------------


def test_query_hits_and_property_conversion(repo):
    [a] = _commit(
        repo,
        [
            (
                "Memory",
                "Alice lives in Berlin",
                {"flag": True, "one": 1.0, "big": 2**70, "neg": -(2**63), "s": "x", "none": None},
                None,
            )
        ],
    )
    [hit] = repo.query()
    assert list(hit) == ["node_id", "ntype", "summary", "props"]
    assert (hit["node_id"], hit["ntype"], hit["summary"]) == (a, "Node", "Alice lives in Berlin")
    props = hit["props"]
    assert props == {
        "big": float(2**70),
        "flag": True,
        "neg": -(2**63),
        "none": None,
        "one": 1.0,
        "s": "x",
    }
    assert type(props["flag"]) is bool
    assert type(props["one"]) is float and type(props["big"]) is float
    assert type(props["neg"]) is int
    assert list(props) == sorted(props)  # the property map's key order


def test_query_leaves_out_kinds_without_a_python_form(hooks, repo):
    # A node as another writer of the format could store it: encoded by an
    # independent encoder, with property kinds the module cannot write.
    [node_id] = _commit(repo, [("Memory", "s", {"keep": 1}, None)])
    block = stored.node(repo, node_id)
    block["props"].update(
        {
            "bytes": b"\x00\x01",
            "list": [1, 2],
            "map": {"a": 1},
            "link": CID.decode(repo.head_commit_cid()),
            "u64": 2**64 - 1,
            "n64": -(2**64),
            "i64": 2**63 - 1,
        }
    )
    repo._test_hook("commit_node_block", dag_cbor.encode(block))
    [hit] = repo.query()
    assert hit["props"] == {"keep": 1, "i64": 2**63 - 1}


def test_query_paths_where_eq_and_limit(repo, bench):
    ids = _commit(
        repo,
        [
            ("Memory", "m0", {"k": 1}, None),
            ("Memory", "m1", {"k": 1}, None),
            ("Memory", "m2", {"k": 1.0}, None),
            ("Memory", "m3", {"k": True, "s": "x"}, None),
            ("Person", "p0", {"k": 1}, None),
        ],
    )

    def summaries(**kwargs):
        return [h["summary"] for h in repo.query(**kwargs)]

    # Scan path (no label): every match, in node-id order.
    assert ids == sorted(ids)
    assert summaries(where_eq={"k": 1}) == ["m0", "m1", "p0"]
    assert summaries(where_eq={"k": 1.0}) == ["m2"]  # an int never equals a float
    assert summaries(where_eq={"k": True}) == ["m3"]
    assert summaries(where_eq={"s": "x"}) == ["m3"]
    assert summaries(where_eq={}) == summaries()
    assert summaries(where_eq={"k": "nope"}) == []
    # Label path.
    assert summaries(label="Memory") == ["m0", "m1", "m2", "m3"]
    assert summaries(label="Nobody") == []
    # Property path: the one node the property index holds for the value.
    [one] = summaries(label="Memory", where_eq={"k": 1})
    assert one in ("m0", "m1")
    assert summaries(label="Memory", where_eq={"k": 1.0}) == ["m2"]
    assert summaries(label="Nobody", where_eq={"k": 1}) == []
    # Limits on the scan and label paths.
    assert summaries(limit=0) == []
    assert summaries(label="Memory", limit=2) == ["m0", "m1"]
    assert summaries(where_eq={"k": 1}, limit=1) == ["m0"]


def test_query_errors(hooks, repo):
    with pytest.raises(TavoError) as info:
        repo.query()
    assert info.value.args == (NOT_INITIALIZED,)
    _commit(repo, [("Memory", "a", None, None)])
    assert repo.query(where_eq={"absent": 1}) == []
    [node_id] = [h["node_id"] for h in repo.query()]
    node_cid = _node_cid(repo, node_id)
    repo._test_hook("delete_block", bytes(node_cid))
    with pytest.raises(TavoError) as info:
        repo.query()
    assert info.value.args == (f"store: not found: {node_cid.encode('base32')}",)


def _node_cid(repo, node_id):
    """The CID of the node's current block, computed independently."""
    return stored.cid_of(repo._test_hook("node_block", node_id))


# --- retrieve -------------------------------------------------------------------


def test_retrieve_errors(hooks, repo):
    with pytest.raises(TavoError) as info:
        repo.retrieve(vector=[1.0, 0.0], model="m")
    assert info.value.args == (NOT_INITIALIZED,)
    _commit(repo, [("Memory", "a", None, ("m", [1.0, 0.0, 0.0]))])
    with pytest.raises(ValueError) as info:
        repo.retrieve(vector=[1.0, 0.0], model="m")
    assert info.value.args == ("repo: vector dim mismatch: index dim is 3, query dim is 2",)
    for kwargs in ({}, {"text": "what"}, {"token_budget": 10}):
        with pytest.raises(ValueError, match=f"^{NO_FILTERS}"):
            repo.retrieve(**kwargs)
    # A model nothing is filed under gives an empty lane, whatever the length.
    assert len(repo.retrieve(vector=[1.0], model="other")) == 0

    fresh = Repo.init_memory()  # a cell without kept indexes
    [node_id] = _commit(fresh, [("Memory", "a", None, ("m", [1.0, 0.0]))])
    node_cid = _node_cid(fresh, node_id)
    fresh._test_hook("delete_block", bytes(node_cid))
    with pytest.raises(TavoError) as info:
        fresh.retrieve(vector=[1.0, 0.0], model="m")
    assert info.value.args == (f"store: not found: {node_cid.encode('base32')}",)


def _scored_repo(repo, stored_vectors):
    """One node per 2-dim stored vector, retrieved against the query (1, 0)."""
    ids = _commit(repo, [("Memory", f"n{i}", None, ("m", v)) for i, v in enumerate(stored_vectors)])
    by_id = {i.node_id: i for i in repo.retrieve(vector=[1.0, 0.0], model="m")}
    return [by_id[i] for i in ids]


def test_item_repr_and_attributes(repo):
    sixty_first = 1 / 61
    items = _scored_repo(repo, [[sixty_first, math.sqrt(1 - sixty_first**2)], [0.0, 1.0]])
    first, zero = items
    assert repr(first) == (
        f"RetrievedItem(node_id={first.node_id}, ntype=Node, tokens={first.tokens}, score=0.0164)"
    )
    assert str(first) == repr(first)
    assert repr(zero).endswith(", score=0.0000)")
    assert first.score == pytest.approx(sixty_first, rel=1e-6)
    assert first.summary == "n0" and first.ntype == "Node"
    assert first.rendered.startswith("ntype: Node\n") and first.tokens > 0
    with pytest.raises(AttributeError):
        first.score = 1.0


def test_item_repr_of_nan_and_infinities(repo):
    # A NaN query stays unnormalised and scores NaN (stored vectors are
    # always finite: writes refuse NaN).
    _commit(repo, [("Memory", "n", None, ("m", [1.0, 0.0]))])
    [nan_item] = repo.retrieve(vector=[math.nan, 0.0], model="m")
    assert math.isnan(nan_item.score)
    assert repr(nan_item).endswith(", score=NaN)")
    # An infinite query stays unnormalised too and scores an infinity.
    other = Repo.init_memory()
    _commit(other, [("Memory", "u", None, ("m", [2.0, 0.0]))])
    [pos] = other.retrieve(vector=[math.inf, 0.0], model="m")
    [neg] = other.retrieve(vector=[-math.inf, 0.0], model="m")
    assert (pos.score, neg.score) == (math.inf, -math.inf)
    assert repr(pos).endswith(", score=inf)") and repr(neg).endswith(", score=-inf)")


def test_result_items_len_iter_and_repr(repo):
    _commit(repo, [("Memory", f"n{i}", None, ("m", [1.0, float(i)])) for i in range(3)])
    result = repo.retrieve(vector=[1.0, 0.0], model="m")
    assert repr(result) == (
        f"RetrievalResult(items=3, tokens_used={result.tokens_used}, tokens_budget=4294967295, "
        f"dropped=0, candidates_seen=3)"
    )
    assert str(result) == repr(result)
    assert result.tokens_used == sum(i.tokens for i in result.items)
    a, b = result.items, result.items
    assert a is not b and a[0] is not b[0]
    assert [_item_tuple(i) for i in a] == [_item_tuple(i) for i in b]
    assert len(result) == len(a) == 3
    assert [i.summary for i in result] == [i.summary for i in result] == ["n0", "n1", "n2"]

    it = iter(result)
    assert iter(it) is it
    assert type(it).__name__ == "RetrievalIter" and type(it).__module__ == "zudeda"
    assert [_item_tuple(i) for i in it] == [_item_tuple(i) for i in a]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    with pytest.raises(TypeError, match="cannot create 'zudeda.RetrievalIter' instances"):
        type(it)()
    with pytest.raises(AttributeError):
        result.items = []


def test_budget_limit_and_counters(repo):
    _commit(repo, [("Memory", f"n{i}", None, ("m", [1.0, float(i)])) for i in range(5)])
    everything = repo.retrieve(vector=[1.0, 0.0], model="m")
    per_item = everything.items[0].tokens
    assert all(i.tokens == per_item for i in everything)
    tight = repo.retrieve(vector=[1.0, 0.0], model="m", token_budget=2 * per_item + 1)
    assert repr(tight) == (
        f"RetrievalResult(items=2, tokens_used={2 * per_item}, "
        f"tokens_budget={2 * per_item + 1}, dropped=3, candidates_seen=5)"
    )
    limited = repo.retrieve(vector=[1.0, 0.0], model="m", limit=1)
    assert [i.summary for i in limited] == ["n0"] and limited.dropped == 4
    none = repo.retrieve(vector=[1.0, 0.0], model="m", token_budget=0)
    assert (len(none), none.tokens_budget, none.dropped) == (0, 0, 5)
    # With only the vector lane the weight changes nothing.
    weighted = repo.retrieve(vector=[1.0, 0.0], model="m", vector_weight=0)
    assert [_item_tuple(i) for i in weighted] == [_item_tuple(i) for i in everything]


def test_results_outlive_the_repository(repo):
    _commit(repo, [("Memory", "a", None, ("m", [1.0, 0.0]))])
    result = repo.retrieve(vector=[1.0, 0.0], model="m")
    it = iter(result)
    del repo
    assert [i.summary for i in result.items] == ["a"]
    assert next(it).summary == "a"


def test_reads_do_not_leak(repo):
    _commit(repo, [("Memory", f"n{i}", {"s": "x"}, ("m", [1.0, float(i)])) for i in range(4)])

    def round_trip():
        result = repo.retrieve(vector=[1.0, 0.0], model="m", token_budget=100)
        for item in result.items + list(result):
            repr(item), item.node_id, item.summary, item.rendered, item.score
        repr(result)
        repo.query(where_eq={"s": "x"})
        with pytest.raises(ValueError):
            repo.retrieve(vector=[1.0], model="m")
        it = iter(result)
        next(it)

    for _ in range(200):
        round_trip()
    gc.collect()
    iter_type = type(iter(repo.retrieve(vector=[1.0, 0.0], model="m")))
    types = [RetrievedItem, RetrievalResult, iter_type]
    before = [sys.getrefcount(t) for t in types]
    for _ in range(2000):
        round_trip()
    gc.collect()
    assert [sys.getrefcount(t) for t in types] == before
