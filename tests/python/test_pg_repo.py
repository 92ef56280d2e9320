"""Repositories in a PostgreSQL database, opened by URL: shared between Repo
objects and processes, followed with refresh, and the server's failures as
TavoError with its message (never with the URL's password)."""

import gc
import inspect
import os
import random
import threading

import pytest

from conftest import run_python
from zudeda import Repo, TavoError


def _ids(repo):
    return {hit["node_id"] for hit in repo.query(limit=1_000_000)}


def test_open_or_init_by_url_shares_the_repository_across_processes(pg_url):
    repo = Repo.open_or_init(pg_url)
    assert repo.head_commit_cid() is None
    mine = repo.commit_node("agent", "first", "Memory", summary="from the parent")
    child = run_python(
        "from zudeda import Repo\n"
        f"repo = Repo.open_or_init({pg_url!r})\n"
        "print(repo.op_id())\n"
        "print(repo.commit_node('agent', 'second', 'Memory', summary='from a child'))\n",
        text=True,
    )
    assert child.returncode == 0, child.stderr
    seen_op, theirs = child.stdout.split()
    assert seen_op == repo.op_id()
    again = Repo.open_or_init(pg_url)
    assert _ids(again) == {mine, theirs}


def test_refresh_signature_and_docstring():
    fn = Repo.refresh
    assert fn.__text_signature__ == "($self)"
    assert list(inspect.signature(fn).parameters) == ["self"]
    assert fn.__doc__.startswith("Move this Repo to the repository's current head")
    assert "merged" in fn.__doc__


def test_refresh_follows_other_writers_and_merges_raced_heads(pg_url):
    a = Repo.open_or_init(pg_url)
    b = Repo.open_or_init(pg_url)
    assert b.refresh() is False
    first = a.commit_node("a", "m", "Memory", summary="one")
    assert b.head_commit_cid() is None
    assert b.refresh() is True
    assert b.op_id() == a.op_id() and _ids(b) == {first}
    assert b.refresh() is False

    # Both commit from the same head: two heads, merged by the next refresh.
    second = a.commit_node("a", "m", "Memory", summary="two")
    third = b.commit_node("b", "m", "Memory", summary="three")
    assert _ids(b) == {first, third}
    assert b.refresh() is True
    assert _ids(b) == {first, second, third}
    assert a.refresh() is True
    assert a.op_id() == b.op_id()


def test_refresh_of_a_memory_repo_stays(repo):
    op = repo.op_id()
    assert repo.refresh() is False
    assert repo.op_id() == op


def test_open_by_url_never_initialises(pg_url):
    with pytest.raises(TavoError, match="not initialized"):
        Repo.open(pg_url)
    made = Repo.open_or_init(pg_url)
    assert Repo.open(pg_url).op_id() == made.op_id()


def test_refresh_is_refused_on_a_past_state_and_after_close(pg_url):
    repo = Repo.open_or_init(pg_url)
    first = repo.commit_node("a", "m", "Memory", summary="one")
    view = repo.at(repo.head_commit_cid())
    repo.commit_node("a", "m", "Memory", summary="two")
    with pytest.raises(TavoError, match="read-only"):
        view.refresh()
    assert _ids(view) == {first}
    repo.close()
    with pytest.raises(TavoError, match="closed"):
        repo.refresh()


def test_retrieve_over_the_server_answers_as_in_memory(pg_url):
    shared, memory = Repo.open_or_init(pg_url), Repo.init_memory()
    rng = random.Random(3)
    vectors = [[rng.uniform(-1, 1) for _ in range(8)] for _ in range(300)]
    for repo in (shared, memory):
        with repo.transaction("a", "load") as tx:
            for i, v in enumerate(vectors):
                tx.add_node("Memory", summary=f"memory {i}", props={"i": i})
                tx.add_embedding_f32("toy", v)
    fresh = Repo.open_or_init(pg_url)  # nothing cached from the writes
    for q in vectors[:5]:
        want = [(it.summary, it.score) for it in memory.retrieve(vector=q, model="toy", token_budget=300)]
        got = [(it.summary, it.score) for it in fresh.retrieve(vector=q, model="toy", token_budget=300)]
        assert got == want and len(got) > 1


def test_calls_after_the_server_dropped_every_connection_reconnect(pg_server, pg_url):
    repo = Repo.open_or_init(pg_url)
    ids = {repo.commit_node("a", "m", "Memory", summary="before")}
    pg_server.psql(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'zudeda'"
    )
    ids.add(repo.commit_node("a", "m", "Memory", summary="after"))
    assert repo.refresh() is False
    assert _ids(Repo.open_or_init(pg_url)) == ids


def test_a_forked_child_leaves_the_parents_connections_alone(pg_server, pg_url):
    url = pg_url + "&application_name=forked"
    sessions = "SELECT pid FROM pg_stat_activity WHERE application_name = 'forked'"
    repo = Repo.open_or_init(url)
    ids = {repo.commit_node("a", "m", "Memory", summary="parent")}
    parents = set(pg_server.psql(sessions).split())
    pid = os.fork()
    if pid == 0:  # the child: refused the parent's handle, which it then drops
        code = 1
        try:
            refused = 0
            for call in (
                lambda: repo.commit_node("a", "m", "Memory", summary="child"),
                repo.refresh,
            ):
                try:
                    call()
                except TavoError as e:
                    refused += "inherited across fork" in str(e)
            if refused == 2:
                del repo
                gc.collect()
                code = 0
        finally:
            os._exit(code)
    assert os.waitpid(pid, 0)[1] == 0
    ids.add(repo.commit_node("a", "m", "Memory", summary="parent again"))
    # Still the parent's own sessions: the child neither used nor ended them.
    assert parents <= set(pg_server.psql(sessions).split())
    assert _ids(Repo.open_or_init(pg_url)) == ids


def test_blocks_changed_on_the_server_are_refused(pg_server, pg_url):
    repo = Repo.open_or_init(pg_url)
    repo.commit_node("a", "m", "Memory", summary="kept as written")
    name = pg_url.rpartition("&repo=")[2]
    pg_server.psql(
        "UPDATE tavo_objects SET bytes = overlay(bytes placing 'KEPT'::bytea "
        "from position('kept'::bytea in bytes)) "
        f"WHERE repo = '{name}' AND position('kept'::bytea in bytes) > 0"
    )
    with pytest.raises(TavoError, match="^store: corrupt block: b"):
        Repo.open_or_init(pg_url).query()
    trusting = Repo.open_or_init(pg_url, verify_reads=False)
    assert [hit["summary"] for hit in trusting.query()] == ["KEPT as written"]


SECRET = "s3cret-Pa55word"


@pytest.fixture(scope="module")
def roles(pg_server):
    """A role that logs in with a password, and one without rights on the tables."""
    pg_server.psql(f"CREATE ROLE tavo_pw LOGIN PASSWORD '{SECRET}'")
    pg_server.psql("CREATE ROLE tavo_ro LOGIN")
    return pg_server


def _open_error(url):
    with pytest.raises(TavoError) as info:
        Repo.open_or_init(url)
    message = str(info.value)
    assert message.startswith("store: io: postgres: "), message
    assert SECRET not in message and "wrong-" not in message
    return message


def test_failures_are_tavo_errors_with_the_servers_message(roles, pg_url):
    Repo.open_or_init(pg_url)  # the tables exist from here on
    roles.psql("GRANT SELECT, INSERT, DELETE ON tavo_objects, tavo_op_heads TO tavo_pw")
    good = roles.url(repo="x", user="tavo_pw", password=SECRET)
    Repo.open_or_init(good).commit_node("a", "m", "Memory")

    cases = [
        (roles.url(repo="x", user="tavo_pw", password="wrong-" + SECRET),
         'password authentication failed for user "tavo_pw"'),
        (roles.url(repo="x", user="tavo_ro"), "permission denied for table tavo_op_heads"),
        (good.replace(roles.sock, "/nonexistent-dir"),
         'connection to server on socket "/nonexistent-dir/.s.PGSQL.5432" failed'),
        (good.replace("&repo=x", ""), "the URL names no repository (add ?repo=NAME)"),
        (good.replace("port=5432", "port=oops"), 'invalid integer value "oops"'),
    ]
    for url, expected in cases:
        assert expected in _open_error(url)


def test_a_lock_timeout_is_a_tavo_error(pg_server, pg_url):
    Repo.open_or_init(pg_url)
    holder = pg_server.psql_session()
    try:
        holder.stdin.write("BEGIN;\nLOCK TABLE tavo_op_heads;\n\\echo locked\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == "locked"
        message = _open_error(pg_url + "&options=-c%20lock_timeout%3D100")
        assert "canceling statement due to lock timeout" in message
    finally:
        holder.communicate("ROLLBACK;\n", timeout=60)


def test_threads_share_one_repo_over_the_server(pg_url):
    repo = Repo.open_or_init(pg_url)
    ids, errors = [], []

    def write(k):
        try:
            for i in range(10):
                ids.append(repo.commit_node("t", "m", "Memory", props={"k": k, "i": i}))
                repo.query(limit=5)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=write, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert _ids(Repo.open_or_init(pg_url)) == set(ids)
