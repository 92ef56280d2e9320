"""Many writer processes on one PostgreSQL-backed repository: racing commits
all land and merge deterministically; a writer killed mid-commit and a server
that crashes and restarts under a write burst lose no commit that returned."""

import os
import random
import signal
import subprocess
import sys
import threading
import time

import stored
from conftest import child_env
from zudeda import Repo


# Opens the repository, says "ready", waits for a line on stdin, then commits
# one node at a time and reports each commit after it returned: "ok <id>".
# With "tolerate", a failed commit is reported as "error <message>" and the
# writer goes on; otherwise it fails.
WRITER = r"""
import sys, time
from zudeda import Repo, TavoError

url, tag, count, tolerate = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
repo = Repo.open_or_init(url)
print("ready", flush=True)
sys.stdin.readline()
i = 0
while count < 0 or i < count:
    try:
        node = repo.commit_node("writer", f"{tag} {i}", "Memory", summary=f"{tag} {i}", props={"i": i})
    except TavoError as e:
        if not tolerate:
            raise
        print("error", str(e).replace("\n", " "), flush=True)
        time.sleep(0.05)
        continue
    print("ok", node, flush=True)
    i += 1
"""


class Writer:
    """A writer process and the lines it printed, read as they come."""

    def __init__(self, url, tag, count=-1, tolerate=False):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", WRITER, url, tag, str(count), "1" if tolerate else "0"],
            env=child_env(),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.acked, self.errors = [], []
        self.ready = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            if not line.endswith("\n"):
                break  # cut by a kill: not a report
            word, _, rest = line.rstrip("\n").partition(" ")
            if word == "ready":
                self.ready.set()
            elif word == "ok":
                self.acked.append(rest)
            elif word == "error":
                self.errors.append(rest)

    def start(self):
        assert self.ready.wait(120), self.proc.stderr.read() if self.proc.poll() else "not ready"
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def finish(self, timeout=300):
        self.proc.wait(timeout)
        self.reader.join(60)
        return self.proc.stderr.read()

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.finish()


def _heads(pg_server, url):
    repo = url.rpartition("&repo=")[2]
    return int(pg_server.psql(f"SELECT count(*) FROM tavo_op_heads WHERE repo = '{repo}'"))


def _check_present(repo, acked):
    missing = [node_id for node_id in acked if stored.node(repo, node_id) is None]
    assert missing == [], f"{len(missing)} acknowledged nodes missing"
    stored.check_reachable(repo, repo.op_id())


def test_racing_writers_all_land_and_merge_deterministically(pg_server, pg_url, hooks):
    writers_n, commits = 4, 200
    # Two handles opened before the race, to follow it with refresh.
    followers = [Repo.open_or_init(pg_url), Repo.open_or_init(pg_url)]
    writers = [Writer(pg_url, f"w{k}", commits) for k in range(writers_n)]
    for w in writers:
        w.ready.wait(120)
    for w in writers:
        w.start()
    for w in writers:
        err = w.finish()
        assert w.proc.returncode == 0, err
    acked = [node_id for w in writers for node_id in w.acked]
    assert len(acked) == len(set(acked)) == writers_n * commits
    # Each writer went on from its own head: one head each.
    assert _heads(pg_server, pg_url) == writers_n

    # Two handles merge the same heads at once (refresh takes no lock): one
    # merge operation, whoever wrote it first.
    ops = [None, None]

    def follow(k):
        assert followers[k].refresh() is True
        ops[k] = followers[k].op_id()

    threads = [threading.Thread(target=follow, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert ops[0] == ops[1] is not None
    assert _heads(pg_server, pg_url) == 1

    first = Repo.open_or_init(pg_url)
    assert first.op_id() == ops[0]
    assert stored.operation(first)["description"].startswith(f"merge {writers_n} op-heads: ")
    _check_present(first, acked)
    assert Repo.open_or_init(pg_url).op_id() == ops[0]


def test_writer_killed_mid_commit_loses_nothing_it_reported(pg_url, hooks):
    kills = 50
    seed = int(os.environ.get("TAVO_KILL_SEED", time.time_ns() % 1_000_000))
    rng = random.Random(seed)
    acked = []
    for round_ in range(kills):
        writer = Writer(pg_url, f"r{round_}")
        writer.start()
        time.sleep(rng.random() * 0.2)
        writer.kill()
        assert writer.proc.returncode == -signal.SIGKILL
        acked += writer.acked
    assert len(acked) > kills, seed
    _check_present(Repo.open_or_init(pg_url), acked)


def test_server_crash_and_restart_under_a_write_burst(pg_server, pg_url, hooks):
    writers = [Writer(pg_url, f"b{k}", tolerate=True) for k in range(2)]
    for w in writers:
        w.start()

    def wait_for(n, what):
        deadline = time.monotonic() + 120
        while any(len(w.acked) < n for w in writers):
            assert time.monotonic() < deadline, what
            time.sleep(0.02)

    wait_for(20, "commits before the crash")
    before = [len(w.acked) for w in writers]
    pg_server.restart("immediate")
    wait_for(max(before) + 20, "commits after the restart: the writers reconnect")
    for w in writers:
        w.kill()

    errors = [e for w in writers for e in w.errors]
    assert errors, "the writers met the crash"
    assert all(e.startswith("store: io: postgres: ") for e in errors), errors
    _check_present(Repo.open_or_init(pg_url), [n for w in writers for n in w.acked])
