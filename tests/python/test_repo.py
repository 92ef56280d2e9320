"""Repo.init_memory, op_id and head_commit_cid."""

import threading

import pytest
from multiformats import CID

from zudeda import Repo


def test_fresh_repo():
    repo = Repo.init_memory()
    op_id = repo.op_id()
    assert type(op_id) is str
    assert len(op_id) == 59
    assert op_id.startswith("bafyrei")
    assert repo.head_commit_cid() is None
    # The independent CID implementation reads it as a minted CID.
    cid = CID.decode(op_id)
    assert cid.version == 1
    assert cid.codec.name == "dag-cbor"
    assert cid.hashfun.name == "sha2-256"
    assert str(cid) == op_id


def test_op_id_is_stable_and_repos_are_distinct():
    a = Repo.init_memory()
    b = Repo.init_memory()
    assert a.op_id() == a.op_id()
    assert a.op_id() != b.op_id()


@pytest.mark.parametrize(
    "call",
    [
        lambda repo: Repo.init_memory(1),
        lambda repo: repo.op_id(1),
        lambda repo: repo.head_commit_cid(x=1),
        lambda repo: Repo.op_id(object()),
    ],
)
def test_repo_methods_reject_arguments(call):
    with pytest.raises(TypeError):
        call(Repo.init_memory())


def test_many_threads_read_one_repo():
    repo = Repo.init_memory()
    expected = repo.op_id()
    results = []

    def reader():
        for _ in range(200):
            results.append((repo.op_id(), repo.head_commit_cid()))

    threads = [threading.Thread(target=reader) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [(expected, None)] * 1600
