"""A Repo inherited through os.fork(): the child may not use it, and nothing
the child does (using it, exiting, its finalizers) touches the parent's file."""

import multiprocessing
import textwrap

import pytest

from conftest import run_python
from zudeda import Repo, TavoError

INHERITED = "repository handle was inherited across fork; open it again in this process"

# The parent commits before and after the fork while the child does its part,
# then reports every node it wrote; a fresh process then checks the file.
SCENARIO = textwrap.dedent(
    """
    import os, sys
    from zudeda import Repo, TavoError
    path, action = sys.argv[1], sys.argv[2]
    repo = Repo.open_or_init(path)
    ids = [repo.commit_node("p", "before", "Memory", summary="before fork")]
    tx = repo.transaction("p", "pending in the parent")
    tx.add_node("Memory", summary="pending")
    pid = os.fork()
    if pid == 0:
        if action == "use":
            refused = []
            for call in (
                repo.op_id,
                repo.query,
                lambda: repo.commit_node("c", "m", "Memory", summary="from child"),
                lambda: repo.delete_node("c", "m", ids[0]),
                lambda: repo.retrieve(vector=[1.0], model="m"),
                lambda: tx.add_node("Memory", summary="child"),
                tx.commit,
                lambda: repo.transaction("c", "m").commit(),
            ):
                try:
                    call()
                except TavoError as e:
                    refused.append(str(e) == sys.argv[3])
            os._exit(0 if len(refused) == 8 and all(refused) else 1)
        if action == "sys_exit":
            sys.exit(0)
        # "exit": falls off the end; the interpreter's shutdown finalizes the Repo.
    else:
        for i in range(20):
            ids.append(repo.commit_node("p", "during", "Memory", summary=f"during {i}"))
        _, status = os.waitpid(pid, 0)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
        tx.commit()
        ids.append(repo.commit_node("p", "after", "Memory", summary="after"))
        print(" ".join(ids))
    """
)

CHECK = textwrap.dedent(
    """
    import sys
    from zudeda import Repo
    repo = Repo.open_or_init(sys.argv[1])
    found = {hit["node_id"] for hit in repo.query()}
    assert set(sys.argv[2:]) <= found, sorted(set(sys.argv[2:]) - found)
    assert len(found) == len(sys.argv) - 2 + 1  # and the pending node
    print("ok")
    """
)


@pytest.mark.parametrize("action", ["exit", "sys_exit", "use"])
def test_child_never_touches_the_parents_file(tmp_path, action):
    path = str(tmp_path / "repo.lode")
    done = run_python(SCENARIO, args=[path, action, INHERITED])
    assert done.returncode == 0, done.stderr.decode()
    ids = done.stdout.decode().split()
    assert len(ids) == 22
    checked = run_python(CHECK, args=[path] + ids)
    assert checked.stdout == b"ok\n", checked.stderr.decode()


def _count(n):
    return n * 2


def test_multiprocessing_with_fork_keeps_working(tmp_path):
    repo = Repo.open_or_init(str(tmp_path / "repo.lode"))
    node = repo.commit_node("p", "m", "Memory", summary="kept")
    with multiprocessing.get_context("fork").Pool(2) as pool:
        assert pool.map(_count, range(8)) == [n * 2 for n in range(8)]
    repo.commit_node("p", "m", "Memory", summary="after the pool")
    assert {h["node_id"] for h in repo.query()} >= {node}


_memory_repo = None


def _query_count():
    return len(_memory_repo.query())


def test_in_memory_repos_stay_usable_in_a_child():
    # Nothing of this process is shared: the child works on its own copy.
    global _memory_repo
    _memory_repo = Repo.init_memory()
    _memory_repo.commit_node("p", "m", "Memory", summary="x")
    with multiprocessing.get_context("fork").Pool(1) as pool:
        assert pool.apply(_query_count) == 1
