"""Bench mode: the TAVO_BENCH rules and the line printed at import."""

import os

import pytest

from conftest import run_python
from zudeda import Repo

BENCH_LINE = (
    b"zudeda: TAVO_BENCH set; caller-supplied `ntype` / `label` kwargs will be honoured on "
    b"add_node, retrieve, and query.\n"
)

# (raw value of TAVO_BENCH or None for unset, bench mode on)
VALUES = [
    (None, False),
    (b"", False),
    (b"   ", False),
    (b" YES ", True),
    (b"1", True),
    (b"2", True),
    (b"true", True),
    (b"0", False),
    (b"no", False),
    (b"NO", False),
    (b"off ", False),
    (b"\toff\n", False),
    (b"false", False),
    (b"FaLsE", False),
    (b"n o", True),
    ("\u3000no\u00a0".encode(), False),  # Unicode white space is trimmed
    ("\u2028OFF\u0085".encode(), False),
    ("\u200bno".encode(), True),  # a zero-width space is not white space
    ("\u00d6FF".encode(), True),  # only ASCII letters are lowered
    ("\u00e9".encode(), True),
    (b"\xff", False),  # not UTF-8
    (b"\xc0\xaf", False),  # overlong form
    (b"\xed\xa0\x80", False),  # encoded surrogate
    (b"\xf4\x90\x80\x80", False),  # past U+10FFFF
    (b"\xe2\x82", False),  # truncated
]


@pytest.mark.parametrize("raw, on", VALUES, ids=[repr(v[0]) for v in VALUES])
def test_bench_value(hooks, monkeypatch, raw, on):
    if raw is None:
        monkeypatch.delitem(os.environb, b"TAVO_BENCH", raising=False)
    else:
        monkeypatch.setitem(os.environb, b"TAVO_BENCH", raw)
    assert Repo.init_memory()._test_hook("bench_mode") is on


def test_bench_mode_is_read_afresh(hooks, monkeypatch):
    repo = Repo.init_memory()
    monkeypatch.setenv("TAVO_BENCH", "1")
    assert repo._test_hook("bench_mode") is True
    monkeypatch.setenv("TAVO_BENCH", "off")
    assert repo._test_hook("bench_mode") is False
    monkeypatch.delenv("TAVO_BENCH")
    assert repo._test_hook("bench_mode") is False


@pytest.mark.parametrize("value, printed", [(" YES ", True), ("0", False), (None, False)])
def test_import_prints_the_bench_line_only_in_bench_mode(value, printed):
    done = run_python("import zudeda; print('ok')", {"TAVO_BENCH": value})
    assert done.returncode == 0, done.stderr
    assert done.stdout == b"ok\n"
    assert done.stderr == (BENCH_LINE if printed else b"")
