"""Damaged data and ordinary failures: a block changed on disk is reported,
never returned as data; an allocation failure fails one call and leaves the
Repo usable."""

import gc
import textwrap

import pytest

from conftest import run_python
from zudeda import Repo, TavoError

MARKER = "summary-marker-" + "q" * 40


def _damaged_file(tmp_path):
    """A repository file whose one node block has one changed byte."""
    path = str(tmp_path / "repo.lode")
    repo = Repo.open_or_init(path)
    repo.commit_node("a", "m", "Memory", summary=MARKER, props={"k": "v"})
    del repo
    gc.collect()
    data = bytearray(open(path, "rb").read())
    at = data.find(MARKER.encode())
    assert at > 0 and data.find(MARKER.encode(), at + 1) == -1
    data[at + 20] ^= 0x01
    with open(path, "wb") as f:
        f.write(data)
    return path


def test_a_changed_block_is_reported_not_returned(tmp_path):
    path = _damaged_file(tmp_path)
    repo = Repo.open_or_init(path)
    for read in (repo.query, lambda: repo.query(where_eq={"k": "v"})):
        with pytest.raises(TavoError, match=r"^store: corrupt block: b[a-z2-7]{58}$"):
            read()
    # The repository stays usable for what is intact.
    repo.commit_node("a", "m", "Memory", summary="fresh")
    del repo
    gc.collect()
    # Without the check, reads are as fast as before and as blind.
    blind = Repo.open_or_init(path, verify_reads=False)
    summaries = {hit["summary"] for hit in blind.query()}
    assert "fresh" in summaries and MARKER not in summaries


def test_allocation_failure_fails_only_that_call(repo, hooks):
    node = repo.commit_node("a", "m", "Memory", summary="kept")
    op = repo.op_id()
    with pytest.raises(MemoryError):
        repo._test_hook("alloc_failure_in_commit")
    assert repo.op_id() == op
    assert [hit["node_id"] for hit in repo.query()] == [node]
    repo.commit_node("a", "m", "Memory", summary="after")
    assert len(repo.query()) == 2


LOW_MEMORY = textwrap.dedent(
    """
    import resource
    from zudeda import Repo
    repo = Repo.init_memory()
    repo.commit_node("a", "m", "Memory", summary="small")
    content = b"x" * (256 << 20)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + (96 << 20), hard))
    try:
        repo.commit_node("a", "m", "Memory", summary="big", content=content)
        print("committed")
    except MemoryError:
        print("memory error")
    del content
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(len(repo.query()))
    repo.commit_node("a", "m", "Memory", summary="after")
    print(len(repo.query()))
    """
)


def test_running_out_of_memory_in_a_commit_leaves_the_repo_usable():
    import os

    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("an address-space limit and the address sanitizer do not mix")
    done = run_python(LOW_MEMORY)
    assert done.stdout.decode().split("\n") == ["memory error", "1", "2", ""], done.stderr.decode()
