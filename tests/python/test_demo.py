"""The README's demo (`python -m zudeda demo`) and its embedder."""

import math
import subprocess
import sys

import pytest

from conftest import child_env
from zudeda import hashing_embedder


def _demo(path, cwd):
    env = child_env({"TAVO_BENCH": None})
    args = [sys.executable, "-m", "zudeda", "demo"] + ([path] if path else [])
    done = subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def _line_after(text, prefix):
    return next(line for line in text.splitlines() if line.startswith(prefix))[len(prefix) :]


def test_demo_runs_on_a_new_file_and_again_on_the_same_one(tmp_path):
    first = _demo(None, tmp_path)  # the default path, relative to the current directory
    assert (tmp_path / "demo-data" / "memories.lode").stat().st_size > 0
    assert "(new)" in first
    assert "committed 36 new memories" in first
    assert 'query(where_eq={"topic": "food"}): 6 memories' in first
    prompt = first.split("--- prompt text ---\n")[1].split("--- end of prompt text ---")[0]
    assert "summary: The user is allergic to peanuts; check every recipe." in prompt
    op = _line_after(first, "current operation: ")
    assert len(op) == 59 and op.startswith("bafyrei")

    second = _demo(None, tmp_path)
    assert "(existing)" in second
    assert "committed 0 new memories" in second
    assert _line_after(second, "current operation: ") != op
    assert 'query(where_eq={"topic": "food"}): 6 memories' in second

    other = tmp_path / "elsewhere" / "mine.lode"
    assert "(new)" in _demo(str(other), tmp_path)
    assert other.exists()


def test_embedder_is_deterministic_and_unit_length():
    a = hashing_embedder.embed("The user loves cooking curry")
    assert a == hashing_embedder.embed("The user loves cooking curry")
    assert len(a) == hashing_embedder.DIM
    assert math.isclose(sum(v * v for v in a), 1.0)
    assert hashing_embedder.embed("the of and") == [0.0] * hashing_embedder.DIM

    def cos(x, y):
        return sum(p * q for p, q in zip(x, y))

    related = hashing_embedder.embed("curry cooking at home")
    unrelated = hashing_embedder.embed("passport renewal next year")
    assert cos(a, related) > 0.5 > abs(cos(a, unrelated))


@pytest.mark.parametrize(
    "given, shown",
    [
        ("postgresql://bob:s3cr%40t@db.example:5432/x?repo=a", "postgresql://bob:***@db.example:5432/x?repo=a"),
        ("postgresql://:pw@h/db", "postgresql://:***@h/db"),
        ("postgresql://bob@h/db?repo=a", "postgresql://bob@h/db?repo=a"),
        ("/tmp/memory.tavo", "/tmp/memory.tavo"),
    ],
)
def test_the_demo_prints_no_password(given, shown):
    from zudeda.demo import _shown

    assert _shown(given) == shown
