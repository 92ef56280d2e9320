import os
import subprocess
import sys

import pytest

import zudeda


@pytest.fixture
def hooks(monkeypatch):
    """Enables the module's test hooks (Repo._test_hook) for one test; skips
    it on a build without them (a wheel built the ordinary way)."""
    if not hasattr(zudeda.Repo, "_test_hook"):
        pytest.skip("needs the test build's Repo._test_hook")
    monkeypatch.setenv("TAVO_TEST_HOOKS", "1")


@pytest.fixture
def repo(monkeypatch):
    """An in-memory repository, with neither bench mode nor the vector debug
    lines inherited from the environment."""
    monkeypatch.delenv("TAVO_BENCH", raising=False)
    monkeypatch.delenv("TAVO_DEBUG_VEC", raising=False)
    return zudeda.Repo.init_memory()


def child_env(env_changes=None):
    """The environment for a child interpreter that finds the same zudeda
    package; a None value in `env_changes` removes that variable."""
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(zudeda.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    for key, value in (env_changes or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run_python(code, env_changes=None, args=(), **kwargs):
    """Runs `code` with `args` in a fresh interpreter that finds the same
    zudeda package."""
    return subprocess.run(
        [sys.executable, "-c", code, *args],
        env=child_env(env_changes),
        capture_output=True,
        timeout=120,
        **kwargs,
    )
