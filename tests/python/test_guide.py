"""The user guide's examples run as written: every ```python block of
docs/guide.md, in order, in one namespace."""

import contextlib
import io
import pathlib
import re

GUIDE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "guide.md"


def test_guide_examples_run(monkeypatch, tmp_path):
    monkeypatch.delenv("TAVO_BENCH", raising=False)
    monkeypatch.chdir(tmp_path)
    blocks = re.findall(r"```python\n(.*?)```", GUIDE.read_text(), re.S)
    assert len(blocks) > 10
    namespace = {}
    with contextlib.redirect_stdout(io.StringIO()):
        for n, block in enumerate(blocks):
            exec(compile(block, f"{GUIDE.name} block {n + 1}", "exec"), namespace)
