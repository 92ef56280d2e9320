"""`zudeda gc`: unreachable blocks dropped, older history squashed into a
root operation of the oldest kept state, the file replaced in one step."""

import datetime
import os

import pytest

from test_cli import run, run_json
from zudeda import Memory, Repo, dagcbor, gc


@pytest.fixture
def history(tmp_path):
    """A file whose early commits wrote (then deleted) bulky memories, then a
    few small commits: (path, ids kept, ids deleted). The first commit stays
    small: "refs/heads/main" keeps pointing at it."""
    path = tmp_path / "h.lode"
    with Memory(path, embedder="hashing") as m:
        m.add("the first memory")
        bulky = m.add_many([f"bulky memory {i} " + "x" * 400 for i in range(300)])
        with m.repo.transaction("t", "drop the bulk") as tx:
            for node in bulky:
                tx.delete_node(node)
        kept = [m.add(f"small memory {i}", user="u") for i in range(4)]
        m.update(kept[0], "small memory zero, revised")
    return str(path), kept, bulky


def state(path):
    with Repo.open(path) as repo:
        return repo.head_commit_cid(), sorted((h["node_id"], h["summary"]) for h in repo.query())


def test_keep_n_squashes_older_history(capsys, history):
    path, kept, bulky = history
    head_commit, nodes = state(path)
    report = run_json(capsys, "gc", path, "--keep", "3")
    assert report["operations_kept"] == 3 and report["operations_dropped"] == 6
    assert report["bytes_freed"] > 100_000 and report["bytes_after"] < report["bytes_before"]

    with Repo.open(path) as repo:
        log = repo.log()
        assert len(log) == 3 and log[-1]["parents"] == [] and repo.op_id() == report["op_id"]
        assert sorted((h["node_id"], h["summary"]) for h in repo.query()) == nodes
        assert repo.node_history(bulky[0]) == []
        assert [v["summary"] for v in repo.node_history(kept[0])] == [
            "small memory zero, revised", "small memory 0"]
        # The commits lost their parents below the kept history too.
        root_commit = repo.read_blocks([log[-1]["commit"]])[0]
        assert dagcbor.decode(root_commit)["parents"] == []
        assert repo.head_commit_cid() != head_commit  # rewritten, same trees
        assert repo.verify(deep=True)["problems"] == []
    with Memory(path, embedder="hashing") as m:
        assert m.search("small memory zero", user="u")[0]["id"] == kept[0]
        m.add("writable after gc")


def test_keep_all_drops_only_unreachable_blocks(capsys, history):
    path, _, _ = history
    with Repo.open(path) as repo:
        head = repo.op_id()
        junk = [dagcbor.encode({"junk": i, "pad": "y" * 2000}) for i in range(200)]
        repo.put_blocks([(dagcbor.cid_text(dagcbor.sha256_cid(b)), b) for b in junk])
    before = state(path)
    report = run_json(capsys, "gc", path)
    assert report["operations_dropped"] == 0 and report["op_id"] == head
    assert report["bytes_freed"] > 200 * 2000
    assert state(path) == before
    with Repo.open(path) as repo:
        assert repo.op_id() == head and len(repo.log()) == 9


def test_keep_since_a_time(capsys, history):
    path, _, _ = history
    with Repo.open(path) as repo:
        times = [e["time"] for e in repo.log()]
    since = datetime.datetime.fromtimestamp(times[2] / 1e6, datetime.timezone.utc).isoformat()
    report = run_json(capsys, "gc", path, "--keep-since", since)
    assert report["operations_kept"] == sum(t >= times[2] for t in times)
    assert run_json(capsys, "gc", path, "--keep-since", "1d")["operations_dropped"] == 0


def test_a_failure_before_the_rename_leaves_the_old_file(history, monkeypatch):
    path, _, _ = history
    before = state(path)
    with open(path + ".gc-tmp", "wb") as stale:  # left by an earlier crash
        stale.write(b"stale")

    def crash(*args):
        raise OSError("simulated crash before the rename")

    monkeypatch.setattr(gc.os, "replace", crash)
    with pytest.raises(OSError, match="simulated"):
        gc.collect(path, keep=2)
    assert state(path) == before
    assert not os.path.exists(path + ".gc-tmp")


@pytest.mark.parametrize(
    "argv, status, message",
    [
        (["gc", "{tmp}/missing.lode"], 1, "no repository file"),
        (["gc", "{path}", "--keep", "0"], 1, "at least 1"),
        (["gc", "{path}", "--keep-since", "yesterday"], 1, "ISO 8601"),
        (["gc", "{path}", "--keep", "1", "--keep-since", "1d"], 2, "not allowed with"),
    ],
)
def test_gc_errors(capsys, history, tmp_path, argv, status, message):
    path = history[0]
    before = state(path)
    got, _, err = run(capsys, *[a.format(path=path, tmp=tmp_path) for a in argv])
    assert got == status and message in err
    assert state(path) == before
