"""Repo.open_or_init: repositories in one file, their lock and their failures."""

import gc
import inspect
import os
import pathlib
import struct
import threading

import pytest

import stored
from conftest import run_python
from zudeda import Repo, TavoError

LOCKED = "store: io: lode: Database already open. Cannot acquire lock."


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "nested" / "dirs" / "repo.lode")


def test_signature_and_docstring():
    fn = Repo.open_or_init
    assert fn.__text_signature__ == "(path, *, timeout=0.0, verify_reads=True)"
    assert str(inspect.signature(fn)) == "(path, *, timeout=0.0, verify_reads=True)"
    doc = fn.__doc__
    assert doc.startswith("Open (or initialise) a lode-backed repository at `path`.\n\n")
    for fragment in ['"op-heads empty"', "created", "initialised", "propagates", "reinitialising"]:
        assert fragment in doc


@pytest.mark.parametrize("bad", [b"/tmp/x.lode", 3, None, pathlib.Path("x.lode")])
def test_path_must_be_str(bad):
    with pytest.raises(TypeError, match="path"):
        Repo.open_or_init(bad)


def test_path_with_a_nul_is_refused(tmp_path):
    # The system would see only the part before the NUL: another file.
    cut = tmp_path / "repo"
    for opener in (Repo.open_or_init, Repo.open):
        with pytest.raises(ValueError, match="embedded null byte"):
            opener(str(cut) + "\0.lode")
    assert not cut.exists()


def test_new_file_then_reopen_keeps_every_commit(path, hooks):
    repo = Repo.open_or_init(path)
    assert os.path.getsize(path) > 0
    assert repo.head_commit_cid() is None
    root_op = repo.op_id()
    assert stored.operation(repo)["description"] == "init"

    ids = []
    with repo.transaction("me", "two nodes") as tx:
        for i in range(2):
            ids.append(tx.add_node("Memory", summary=f"memory {i}", props={"i": i}))
            tx.add_embedding_f32("toy", [float(i), 0.5])
    ids.append(repo.commit_node("me", "one more", "Memory", summary="third"))
    op, head = repo.op_id(), repo.head_commit_cid()
    assert op != root_op
    del repo, tx  # the committed transaction still holds the file
    gc.collect()  # the hook's CID decoding leaves reference cycles behind

    again = Repo.open_or_init(path)
    assert (again.op_id(), again.head_commit_cid()) == (op, head)
    assert [stored.node(again, i)["summary"] for i in ids] == ["memory 0", "memory 1", "third"]
    vector = stored.embedding_bucket(again, ids[1])["entries"][0]["embedding"]["vector"]
    assert vector == struct.pack("<2f", 1.0, 0.5)
    # Writing goes on where it stopped.
    again.commit_node("me", "after reopen", "Memory")
    assert stored.operation(again)["parents"][0].encode("base32") == op


def test_zero_length_file_is_a_new_repository(tmp_path):
    path = tmp_path / "empty.lode"
    path.write_bytes(b"")
    repo = Repo.open_or_init(str(path))
    assert repo.head_commit_cid() is None
    assert len(repo.op_id()) == 59


def test_lock_lives_as_long_as_any_holder(path, hooks):
    repo = Repo.open_or_init(path)
    with pytest.raises(TavoError) as info:
        Repo.open_or_init(path)
    assert info.value.args == (LOCKED,)

    # Another process is refused too.
    code = (
        "import sys\nfrom zudeda import Repo, TavoError\n"
        "try:\n    Repo.open_or_init(sys.argv[1])\n"
        "except TavoError as e:\n    print(e.args[0])\n"
    )
    child = run_python(code.replace("sys.argv[1]", repr(path)))
    assert child.stdout.decode().strip() == LOCKED

    # A transaction holds the repository after the Repo is gone.
    tx = repo.transaction("me", "late")
    del repo
    with pytest.raises(TavoError, match="Cannot acquire lock"):
        Repo.open_or_init(path)
    node = tx.add_node("Memory", summary="written after the Repo went")
    tx.commit()
    del tx
    repo = Repo.open_or_init(path)
    assert stored.node(repo, node)["summary"] == "written after the Repo went"


def test_files_that_are_not_repositories_are_refused_and_left_alone(tmp_path):
    good = tmp_path / "good.lode"
    Repo.open_or_init(str(good))  # dropped at once: the file is closed cleanly
    valid = good.read_bytes()
    damaged = bytearray(valid)
    for slot in (64, 192):  # both commit slots' checksums
        damaged[slot + 112] ^= 1
    cases = {
        "text.lode": (b"just some text, not a database\n", "DB corrupted: not a lode"),
        "damaged.lode": (bytes(damaged), "DB corrupted: Both commit slots are corrupted"),
        "truncated.lode": (valid[:100], "DB corrupted: "),
    }
    for name, (contents, fragment) in cases.items():
        path = tmp_path / name
        path.write_bytes(contents)
        with pytest.raises(TavoError) as info:
            Repo.open_or_init(str(path))
        [message] = info.value.args
        assert message.startswith("store: io: lode: " + fragment), (name, message)
        assert path.read_bytes() == contents, name

    directory = tmp_path / "a_directory"
    directory.mkdir()
    with pytest.raises(TavoError, match="^store: io: lode: I/O error: Is a directory$"):
        Repo.open_or_init(str(directory))
    assert list(directory.iterdir()) == []

    blocker = tmp_path / "plain_file"
    blocker.write_bytes(b"")
    with pytest.raises(TavoError, match="^store: io: create parent dir: "):
        Repo.open_or_init(str(blocker / "sub" / "repo.lode"))


@pytest.mark.parametrize("verify_reads, prefix", [(True, "store: corrupt block: "), (False, "codec: ")])
def test_open_failures_of_any_category_raise_tavo_error(tmp_path, verify_reads, prefix):
    # A head operation whose block was changed on disk: checked against its
    # CID it is a corrupt block; unchecked it no longer decodes as an
    # operation, a codec error, which other methods raise as ValueError.
    # Neither may lead to a new repository in the file.
    path = tmp_path / "repo.lode"
    Repo.open_or_init(str(path))
    raw = path.read_bytes()
    assert raw.count(b"operation") == 1
    path.write_bytes(raw.replace(b"operation", b"operatioX"))
    before = path.read_bytes()
    with pytest.raises(TavoError) as info:
        Repo.open_or_init(str(path), verify_reads=verify_reads)
    assert type(info.value) is TavoError
    assert info.value.args[0].startswith(prefix)
    assert path.read_bytes() == before


def test_threads_write_and_read_one_file(path):
    repo = Repo.open_or_init(path)
    repo.commit_node("me", "first", "Memory", summary="seed", props={"writer": -1})
    errors = []

    def writer(w):
        try:
            for i in range(40):
                with repo.transaction("me", f"{w}-{i}") as tx:
                    tx.add_node("Memory", summary=f"{w}-{i}", props={"writer": w})
                    tx.add_embedding_f32("toy", [float(w), float(i), 1.0])
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def reader():
        try:
            for _ in range(60):
                assert repo.query(where_eq={"writer": -1})[0]["summary"] == "seed"
                repo.retrieve(vector=[1.0, 1.0, 1.0], model="toy", limit=3)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(2)]
    threads += [threading.Thread(target=reader) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    del repo
    again = Repo.open_or_init(path)
    for w in range(2):
        assert len(again.query(where_eq={"writer": w})) == 40


def _answers(repo):
    hits = repo.query(label="Memory")
    nearest = repo.retrieve(vector=[1.0, 0.0, 0.5], model="toy", limit=5)
    return (
        repo.op_id(),
        sorted((h["node_id"], h["summary"]) for h in hits),
        [(i.node_id, i.score) for i in nearest],
    )


def test_compact_never_lengthens_the_file_and_changes_no_answer(path):
    repo = Repo.open_or_init(path)
    assert Repo.compact.__text_signature__ == "($self)"
    with repo.transaction("me", "load") as tx:
        ids = []
        for i in range(400):
            ids.append(tx.add_node("Memory", summary=f"memory {i}", props={"i": i}))
            tx.add_embedding_f32("toy", [float(i % 7), 1.0, float(i % 3)])
    del tx
    # Every update rewrites pages of the objects table and frees the old ones.
    for i in range(60):
        repo.update_node("me", f"edit {i}", ids[i * 5], summary=f"edited {i}")
    before = _answers(repo)
    size = os.path.getsize(path)

    assert repo.compact() is None
    # Whether this file has room to give back depends on where its random-key
    # leaves fell; the engine's own tests show how far a churned file shrinks.
    assert os.path.getsize(path) <= size
    assert _answers(repo) == before
    # Still writable, and the file holds all of it after a reopen.
    new = repo.commit_node("me", "after", "Memory", summary="after compaction")
    del repo
    gc.collect()
    again = Repo.open_or_init(path)
    hits = {h["node_id"]: h["summary"] for h in again.query(label="Memory")}
    assert hits[new] == "after compaction"
    assert sorted((i, s) for i, s in hits.items() if i != new) == before[1]


def test_compact_of_a_memory_repository_does_nothing():
    repo = Repo.init_memory()
    repo.commit_node("me", "one", "Memory", summary="kept")
    op = repo.op_id()
    assert repo.compact() is None
    assert repo.op_id() == op
    assert [h["summary"] for h in repo.query(label="Memory")] == ["kept"]
