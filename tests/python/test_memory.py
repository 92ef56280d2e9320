"""Memory: the text-first layer over Repo, its embedders and its recall quality."""

import contextlib
import io
import os
import pathlib
import re
import sys

import pytest

from recall_set import MEMORIES, QUESTIONS
from zudeda import Memory, TavoError, embedders


def need_extra(module):
    """Skips outside CI when an optional extra is not installed; in CI, where
    requirements-dev.txt installs every extra, its absence is a failure."""
    try:
        __import__(module)
    except ImportError:
        if os.environ.get("CI"):
            raise
        pytest.skip(f"needs the optional package {module} (pip install -r requirements-dev.txt)")


@pytest.fixture
def mem():
    with Memory(embedder="hashing") as m:
        yield m


def test_add_search_get_update_delete(mem):
    tea = mem.add("The user drinks green tea every afternoon.", metadata={"topic": "food"})
    ids = mem.add_many(
        ["Alice's cat is called Pixel.", "The user's train leaves at seven."],
        metadata=[{"topic": "pets"}, None],
    )
    assert len(ids) == 2 and len(mem.log()) == 3  # the root operation and two commits

    hits = mem.search("what does the user drink in the afternoon tea", limit=2)
    assert hits[0]["id"] == tea and hits[0]["text"].startswith("The user drinks")
    assert hits[0]["metadata"] == {"topic": "food"} and hits[0]["user"] is None
    assert hits[0]["score"] > hits[1]["score"]
    assert mem.search("cat", where={"topic": "pets"}, limit=5)[0]["id"] == ids[0]

    before = mem.log()[0]["op_id"]
    mem.update(tea, "The user switched to black coffee in the afternoon.")
    assert mem.search("black coffee afternoon", limit=1)[0]["id"] == tea
    mem.update(tea, metadata={"topic": "drinks"})  # the text and its vector stay
    got = mem.get(tea)
    assert got["metadata"] == {"topic": "drinks"} and got["text"].endswith("afternoon.")
    assert mem.search("black coffee afternoon", limit=1)[0]["id"] == tea

    assert mem.delete(ids[0]) is True and mem.delete(ids[0]) is False
    assert mem.get(ids[0]) is None
    versions = mem.history(tea)
    assert [v["text"] is not None for v in versions] == [True, True, True]
    assert versions[-1]["text"] == "The user drinks green tea every afternoon."

    past = mem.at(before)
    assert past.get(tea)["text"] == "The user drinks green tea every afternoon."
    assert past.get(ids[0]) is not None
    with pytest.raises(TavoError):
        past.add("read-only")


def test_user_scope_applies_before_the_candidate_cut(mem):
    # 300 of bob's memories match the query exactly; alice's one does not, but
    # scoped to her it is still found.
    mem.add_many(["The user loves hiking in the mountains."] * 300, user="bob")
    alice = mem.add("Alice keeps bees on her roof.", user="alice")
    hits = mem.search("The user loves hiking in the mountains.", user="alice")
    assert [h["id"] for h in hits] == [alice] and hits[0]["user"] == "alice"
    assert "Alice keeps bees" in mem.context("hiking", user="alice")
    assert "bees" not in mem.context("hiking", user="bob", token_budget=100000)
    # A where with alternatives is narrowed in each alternative.
    mem.add("Alice's bees made honey.", user="alice", metadata={"kind": "honey"})
    hits = mem.search("bees", user="alice", where={"$or": [{"kind": "honey"}, {"kind": "wax"}]})
    assert [h["text"] for h in hits] == ["Alice's bees made honey."]


def test_context_is_packed_into_the_budget(mem):
    mem.add_many([f"Fact number {i} about the user's garden and its roses." for i in range(50)])
    small = mem.context("garden roses", token_budget=60)
    large = mem.context("garden roses", token_budget=2000)
    assert 0 < small.count("summary: ") < large.count("summary: ")
    assert len(small) // 4 <= 60


def test_memory_file_persists(tmp_path):
    path = tmp_path / "m.lode"
    with Memory(path, embedder="hashing") as m:
        first = m.add("Persisted across processes.", user="u1")
    with Memory(str(path), embedder="hashing") as m:
        assert m.get(first)["user"] == "u1"
        assert m.search("persisted", user="u1")[0]["id"] == first


class CountingEmbedder:
    model = "counting"
    dim = 2

    def __init__(self, rows=None):
        self.calls, self.rows = [], rows

    def __call__(self, texts):
        self.calls.append(len(texts))
        return self.rows if self.rows is not None else [[1.0, float(len(t))] for t in texts]


def test_custom_embedder_is_called_in_batches():
    emb = CountingEmbedder()
    with Memory(embedder=emb) as m:
        ids = m.add_many([f"text {i}" for i in range(600)])
        assert emb.calls == [256, 256, 88] and len(set(ids)) == 600
        assert m.repo.get(ids[0], embeddings=True)["embeddings"]["counting"] == [1.0, 6.0]


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda m: m.add(""), ValueError, "empty"),
        (lambda m: m.add(b"bytes"), TypeError, "str"),
        (lambda m: m.add("x", metadata={"user": "u"}), ValueError, "reserved"),
        (lambda m: m.add("x", metadata={"tavo:created_at": 1}), ValueError, "reserved"),
        (lambda m: m.add("x", metadata=["not", "a", "dict"]), TypeError, "dict"),
        (lambda m: m.add("x", user=5), TypeError, "user"),
        (lambda m: m.add_many(["a", "b"], metadata=[{}]), ValueError, "1 metadata entries"),
        (lambda m: m.search("x", user="u", where={"user": "v"}), ValueError, "not both"),
        (lambda m: m.search("   "), ValueError, "empty"),
        (lambda m: m.update("0190d3e8-0000-7000-8000-000000000000", "x"), KeyError, "0190d3e8"),
    ],
)
def test_bad_arguments(mem, call, error, match):
    with pytest.raises(error, match=match):
        call(mem)
    assert len(mem.log()) == 1  # nothing was committed


def test_bad_embedders():
    with pytest.raises(ValueError, match="'default', 'hashing'"):
        Memory(embedder="nope")
    with pytest.raises(ValueError, match="no attribute 'model'"):
        Memory(embedder=lambda texts: texts)
    with Memory(embedder=CountingEmbedder(rows=[[1.0, 0.0]])) as m:
        with pytest.raises(ValueError, match="1 vectors for 2 texts"):
            m.add_many(["a", "b"])


def test_default_embedder_missing_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "wordllama", None)  # import fails
    monkeypatch.setattr(embedders, "_default", None)
    with pytest.raises(ImportError, match=r"pip install 'zudeda\[embed\]'"):
        Memory()


def recall_at_5(embedder):
    """The share of questions whose answer is among the top five results."""
    with Memory(embedder=embedder) as m:
        keys = list(MEMORIES)
        ids = dict(zip(m.add_many([MEMORIES[k] for k in keys]), keys))
        hits = sum(
            answer in [ids[h["id"]] for h in m.search(question, limit=5)]
            for question, answer in QUESTIONS
        )
    return hits / len(QUESTIONS)


def test_default_embedder_recall_beats_hashing():
    need_extra("wordllama")
    assert len(QUESTIONS) >= 50 and {a for _, a in QUESTIONS} <= set(MEMORIES)
    default, hashing = recall_at_5("default"), recall_at_5("hashing")
    print(f"recall@5: default {default:.0%}, hashing {hashing:.0%}")
    assert default >= 0.8
    assert default >= hashing + 0.2


def test_readme_examples_run(monkeypatch, tmp_path):
    need_extra("wordllama")
    readme = pathlib.Path(__file__).resolve().parents[2] / "README.md"
    blocks = re.findall(r"```python\n(.*?)```", readme.read_text(), re.S)
    assert "Memory(" in blocks[0]
    monkeypatch.chdir(tmp_path)
    namespace = {}
    with contextlib.redirect_stdout(io.StringIO()) as out:
        for n, block in enumerate(blocks):
            exec(compile(block, f"README.md block {n + 1}", "exec"), namespace)
    assert out.getvalue().splitlines()[0].endswith("Ana is vegetarian and never eats meat.")
    assert "summary: Ana is vegetarian" in namespace["prompt_context"]
