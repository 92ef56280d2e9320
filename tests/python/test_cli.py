"""The `zudeda` command line: every command's main path, --json, its errors,
and CAR archives read back with independent libraries."""

import io
import json
import subprocess
import sys

import dag_cbor
import pytest
from multiformats import CID, multihash, varint

from conftest import child_env
from test_memory import need_extra
from zudeda import Memory, Repo, cli

COMMANDS = ["init", "log", "show", "query", "search", "diff", "stats", "demo", "export", "import",
            "verify", "gc", "mcp"]


def run(capsys, *argv):
    """Runs the command line in this process: (exit status, stdout, stderr)."""
    try:
        status = cli.main([str(a) for a in argv])
    except SystemExit as e:  # argparse: --help and bad usage
        status = e.code
    out, err = capsys.readouterr()
    return status, out, err


def run_json(capsys, *argv):
    status, out, err = run(capsys, *argv, "--json")
    assert status == 0, err
    return json.loads(out)


@pytest.fixture
def store(tmp_path):
    """A repository file with three memories of two users, one of them
    revised: (path, ids, first operation id)."""
    path = tmp_path / "m.lode"
    with Memory(path, embedder="hashing") as m:
        ids = m.add_many(["Alice plays the cello.", "Alice's sister lives in Oslo."], user="alice",
                         metadata=[{"topic": "music"}, {"topic": "family"}])
        first = m.log()[0]["op_id"]
        ids.append(m.add("Bob collects vinyl records.", user="bob", metadata={"topic": "music"}))
        m.update(ids[0], "Alice plays the cello and the piano.")
    return str(path), ids, first


def test_every_command_has_help(capsys):
    status, out, _ = run(capsys, "--help")
    assert status == 0 and all(c in out for c in COMMANDS)
    for command in COMMANDS:
        status, out, _ = run(capsys, command, "--help")
        assert status == 0 and out.startswith(f"usage: zudeda {command}"), command


def test_python_dash_m_runs_the_command_line(tmp_path):
    done = subprocess.run([sys.executable, "-m", "zudeda", "init", str(tmp_path / "x.lode"), "--json"],
                          env=child_env(), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["op_id"].startswith("b")


def test_reading_commands(capsys, store):
    path, ids, first = store
    log = run_json(capsys, "log", path)
    assert len(log) == 4 and log[-1]["description"] == "init"
    assert len(run_json(capsys, "log", path, "-n", "2")) == 2
    status, out, _ = run(capsys, "log", path)
    assert status == 0 and len(out.splitlines()) == 4

    node = run_json(capsys, "show", path, ids[0])
    assert node["kind"] == "node" and node["summary"] == "Alice plays the cello and the piano."
    block = run_json(capsys, "show", path, log[0]["op_id"])
    assert block["value"]["_kind"] == "operation"
    assert block["value"]["parents"] == [{"/": log[1]["op_id"]}]

    hits = run_json(capsys, "query", path, "--where", "topic=music", "--where", "user=bob")
    assert [h["node_id"] for h in hits] == [ids[2]]
    status, out, _ = run(capsys, "query", path, "--where", "topic=music")
    assert status == 0 and len(out.splitlines()) == 2

    hits = run_json(capsys, "search", path, "cello piano", "--embedder", "hashing", "--user", "alice")
    assert hits[0]["id"] == ids[0] and {h["user"] for h in hits} == {"alice"}
    context = run_json(capsys, "search", path, "cello", "--embedder", "hashing", "--budget", "60")
    assert "cello" in context["context"] and context["context"].count("summary:") == 1

    changes = run_json(capsys, "diff", path, first)
    assert changes == {"added": [ids[2]], "changed": [ids[0]], "removed": []}
    status, out, _ = run(capsys, "diff", path, first, log[0]["op_id"])
    assert status == 0 and f"+ {ids[2]}" in out and f"~ {ids[0]}" in out

    stats = run_json(capsys, "stats", path)
    assert stats["nodes"] == 3 and stats["operations"] == 4 and stats["file_bytes"] > 0


@pytest.mark.parametrize(
    "argv, message",
    [
        (["log", "{tmp}/missing.lode"], "no repository at"),
        (["init", "{path}"], "already exists"),
        (["show", "{path}", "0190d3e8-0000-7000-8000-000000000000"], "no node"),
        (["show", "{path}", "not-a-cid"], "neither a node id nor a CID"),
        (["show", "{path}", "bafyreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy"], "no block"),
        (["query", "{path}", "--where", "topic"], "KEY=VALUE"),
        (["diff", "{path}", "bafyreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy"], ""),
        (["import", "{tmp}/missing.car", "{tmp}/new.lode"], "no file"),
    ],
)
def test_errors_exit_1_with_one_line(capsys, store, tmp_path, argv, message):
    path = store[0]
    argv = [a.format(path=path, tmp=tmp_path) for a in argv]
    status, out, err = run(capsys, *argv)
    assert status == 1 and out == ""
    assert err.startswith("zudeda: ") and message in err and len(err.splitlines()) == 1


def test_bad_usage_exits_2(capsys, store):
    assert run(capsys)[0] == 2
    assert run(capsys, "frobnicate")[0] == 2
    assert run(capsys, "log", store[0], "-n", "many")[0] == 2


def read_car(data):
    """A CAR file's roots and blocks, read with the independent libraries:
    every CID checked against its block's SHA2-256 digest, every block decoded."""
    stream = io.BytesIO(data)
    header = dag_cbor.decode(stream.read(varint.decode(stream)))
    assert header["version"] == 1
    blocks = {}
    while stream.tell() < len(data):
        section = stream.read(varint.decode(stream))
        cid = CID.decode(section[:36])
        block = section[36:]
        assert cid.version == 1 and cid.codec.name == "dag-cbor"
        assert multihash.digest(block, "sha2-256") == cid.digest
        dag_cbor.decode(block)
        blocks[cid.encode("base32")] = block
    return [r.encode("base32") for r in header["roots"]], blocks


def test_export_reads_with_independent_libraries_and_round_trips(capsys, store, tmp_path):
    path, ids, first = store
    car = tmp_path / "m.car"
    done = run_json(capsys, "export", path, car)
    roots, blocks = read_car(car.read_bytes())
    with Repo.open(path) as repo:
        head_op, head_commit = repo.op_id(), repo.head_commit_cid()
        assert roots == [head_op] == [done["root"]]
        assert set(blocks) == set(repo.reachable_blocks()) and len(blocks) == done["blocks"]

    copy = tmp_path / "copy.lode"
    assert run_json(capsys, "import", car, copy)["op_id"] == head_op
    assert run_json(capsys, "import", car, copy)["op_id"] == head_op  # again: no change
    with Repo.open(str(copy)) as repo:
        assert repo.op_id() == head_op and repo.head_commit_cid() == head_commit
        assert repo.get(ids[0])["summary"] == "Alice plays the cello and the piano."
        assert len(repo.log()) == 4

    # A past state, then the rest of history on top: the later import merges.
    past = tmp_path / "past.car"
    run_json(capsys, "export", path, past, "--at", first)
    assert read_car(past.read_bytes())[0] == [first]
    partial = tmp_path / "partial.lode"
    run_json(capsys, "import", past, partial)
    with Memory(partial, embedder="hashing") as m:
        own = m.add("Written only in the partial copy.")
    run_json(capsys, "import", car, partial)
    with Repo.open(str(partial)) as repo:
        assert {ids[0], ids[2], own} <= {h["node_id"] for h in repo.query()}


def test_import_refuses_damaged_archives(capsys, store, tmp_path):
    path = store[0]
    car = tmp_path / "m.car"
    run_json(capsys, "export", path, car)
    data = car.read_bytes()
    target = tmp_path / "t.lode"
    run_json(capsys, "init", target)
    with Repo.open(str(target)) as repo:
        before = repo.op_id()

    # The archive cut into its header and sections, each with its length prefix.
    stream = io.BytesIO(data)
    pieces = []
    while stream.tell() < len(data):
        start = stream.tell()
        stream.seek(varint.decode(stream), io.SEEK_CUR)
        pieces.append(data[start : stream.tell()])
    flipped = bytearray(data)
    flipped[-3] ^= 0x01  # inside the last block
    cases = {
        "flipped": (bytes(flipped), "cid mismatch"),
        "truncated": (data[: len(data) - 10], "truncated"),
        "missing block": (b"".join(pieces[:-1]), "not found"),
        "not a car": (b"hello", "not a CAR"),
    }
    for name, (content, message) in cases.items():
        bad = tmp_path / f"{name}.car"
        bad.write_bytes(content)
        status, _, err = run(capsys, "import", bad, target)
        assert status == 1 and message in err, (name, err)
        with Repo.open(str(target)) as repo:
            assert repo.op_id() == before, name


def test_verify_finds_a_flipped_byte_in_a_stored_block(capsys, tmp_path):
    path = tmp_path / "v.lode"
    marker = "verify-marker-" + "z" * 40
    with Memory(path, embedder="hashing") as m:
        m.add_many([f"filler memory {i}" for i in range(200)])
        node = m.add(marker)
        cid = m.repo.get(node)["cid"]
    clean = run_json(capsys, "verify", path, "--deep")
    assert clean["clean"] and clean["problems"] == []
    assert clean["index_checked"] and clean["storage_checked"] and clean["chunks"] > 1
    status, out, _ = run(capsys, "verify", path)
    assert status == 0 and out.splitlines()[-1] == "clean"

    data = bytearray(path.read_bytes())
    at = data.find(marker.encode())
    assert at > 0 and data.find(marker.encode(), at + 1) == -1
    data[at + 20] ^= 0x01
    path.write_bytes(data)

    status, out, _ = run(capsys, "verify", path, "--json")
    report = json.loads(out)
    assert status == 1 and not report["clean"]
    assert any(p.startswith(f"{cid}: bytes hash to ") for p in report["problems"])
    status, out, _ = run(capsys, "verify", path)
    assert status == 1 and f"damaged: {cid}: " in out


class FakeTerminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_bars_only_on_a_terminal_and_never_with_json(store, tmp_path, monkeypatch):
    need_extra("tqdm")
    path = store[0]
    for name, stderr, argv, shown in [
        ("terminal", FakeTerminal(), [], True),
        ("json", FakeTerminal(), ["--json"], False),
        ("pipe", io.StringIO(), [], False),
    ]:
        monkeypatch.setattr(sys, "stdout", io.StringIO())
        monkeypatch.setattr(sys, "stderr", stderr)
        assert cli.main(["export", path, str(tmp_path / f"{name}.car"), *argv]) == 0
        assert ("export" in stderr.getvalue()) == shown, name


def test_commands_on_a_postgresql_repository(capsys, pg_url, tmp_path):
    with Memory(pg_url, embedder="hashing") as m:
        first = m.add("Stored in the database.", user="u")
        m.add("A second memory.")
    assert len(run_json(capsys, "log", pg_url)) == 3
    hits = run_json(capsys, "search", pg_url, "database", "--embedder", "hashing", "--user", "u")
    assert [h["id"] for h in hits] == [first]
    report = run_json(capsys, "verify", pg_url, "--deep")
    assert report["clean"] and report["index_checked"] and not report["storage_checked"]

    car = tmp_path / "pg.car"
    run_json(capsys, "export", pg_url, car)
    copy = tmp_path / "copy.lode"
    run_json(capsys, "import", car, copy)
    with Repo.open(pg_url) as repo, Repo.open(str(copy)) as local:
        assert local.op_id() == repo.op_id()
    status, _, err = run(capsys, "gc", pg_url)
    assert status == 1 and "no repository file" in err
