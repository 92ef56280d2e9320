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


@pytest.fixture(scope="session")
def pg_server():
    """A throwaway PostgreSQL cluster shared by the session's tests (see
    pg_cluster.py); skips the test when the server binaries are missing."""
    import pg_cluster

    bin_dir = pg_cluster.find_bin_dir()
    if bin_dir is None:
        pytest.skip(pg_cluster.MISSING)
    cluster = pg_cluster.Cluster(bin_dir)
    try:
        yield cluster.start()
    finally:
        cluster.stop()


@pytest.fixture
def pg_url(pg_server, request):
    """The URL of a repository of the test's own in the session's cluster."""
    import uuid

    return pg_server.url(repo=f"{request.node.name}-{uuid.uuid4().hex[:8]}")
