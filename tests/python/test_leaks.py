"""No leaked references or memory across thousands of repositories and exceptions."""

import gc
import os
import sys

from zudeda import Repo, TavoError

ROUNDS = 20000


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _fault_class():
    try:
        Repo.init_memory()._test_hook("fault_unlocked")
    except BaseException as e:  # noqa: B036
        return type(e)


def _round():
    repo = Repo.init_memory()
    repo.op_id()
    repo.head_commit_cid()
    try:
        repo._test_hook("error", "not_found")
    except TavoError:
        pass
    try:
        repo._test_hook("error", "no_match")
    except KeyError:
        pass
    try:
        repo._test_hook("fault")
    except BaseException:  # noqa: B036
        pass
    try:
        repo.op_id()
    except TavoError:
        pass
    repo._test_hook("f32_list", [1.0, 2.0])
    try:
        repo._test_hook("u32", -1)
    except OverflowError:
        pass


def test_repositories_and_exceptions_do_not_leak(hooks):
    fault = _fault_class()
    for _ in range(2000):  # warm up allocator pools and caches
        _round()
    gc.collect()
    counts = [sys.getrefcount(c) for c in (Repo, TavoError, fault)]
    rss = _rss_bytes()
    for _ in range(ROUNDS):
        _round()
    gc.collect()
    # Every instance holds a reference to its class, so a leaked Repo or
    # exception shows up here exactly.
    assert [sys.getrefcount(c) for c in (Repo, TavoError, fault)] == counts
    # Under the address sanitizer (./run pyasan) freed memory waits in its
    # quarantine, so the process grows whatever the module does.
    if not os.environ.get("TAVO_SANITIZED"):
        grown = _rss_bytes() - rss
        assert grown < 4 * 1024 * 1024, f"RSS grew by {grown} bytes over {ROUNDS} rounds"
