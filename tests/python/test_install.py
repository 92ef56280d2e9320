"""The wheel builds, installs into a fresh virtual environment and imports.

Compiles the whole engine, so it runs only in CI (CI=true) or when
TAVO_INSTALL_TEST=1 is set.
"""

import os
import pathlib
import site
import subprocess
import sys
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(
    os.environ.get("CI") != "true" and os.environ.get("TAVO_INSTALL_TEST") != "1",
    reason="builds the whole wheel; set TAVO_INSTALL_TEST=1 (CI sets CI=true)",
)


def _run(args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, timeout=3600, **kwargs)
    assert done.returncode == 0, f"{args}\n{done.stdout}\n{done.stderr}"
    return done


def test_wheel_installs_and_imports(tmp_path):
    dist = tmp_path / "dist"
    # The build tools are installed already (requirements-dev.txt).
    _run([sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation",
          "-w", str(dist), str(ROOT)])
    wheels = list(dist.glob("zudeda-0.1.3-*.whl"))
    assert len(wheels) == 1, wheels
    wheel = wheels[0]
    assert wheel.name.endswith(".whl") and "-cp310-abi3-" in wheel.name
    names = zipfile.ZipFile(wheel).namelist()
    for expected in ["zudeda/__init__.py", "zudeda/_tavo.pyi", "zudeda/py.typed"]:
        assert expected in names
    assert any(n.startswith("zudeda/_tavo.") and n.endswith(".so") for n in names)

    venv = tmp_path / "venv"
    # The test tools come from the running interpreter's packages; zudeda
    # itself only from the wheel. When that interpreter is itself a virtual
    # environment, its packages are not the system ones the new environment
    # sees, so a path file names them (after the new environment's own).
    _run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)])
    python = venv / "bin" / "python"
    purelib = _run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"])
    (pathlib.Path(purelib.stdout.strip()) / "running_interpreter.pth").write_text(
        "".join(p + "\n" for p in site.getsitepackages()))
    _run([str(python), "-m", "pip", "install", "--no-index", "--no-deps", str(wheel)])

    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "TAVO_BENCH")}
    code = (
        "import zudeda\n"
        "from zudeda import Repo\n"
        "assert zudeda.__version__ == '0.1.3'\n"
        "assert zudeda._tavo.__file__.startswith(%r)\n"
        "print(len(Repo.init_memory().op_id()))\n" % str(venv)
    )
    done = _run([str(python), "-c", code], cwd=tmp_path, env=env)
    assert done.stdout == "59\n"
    assert done.stderr == ""
    # The console script of the command line.
    done = _run([str(venv / "bin" / "zudeda"), "init", str(tmp_path / "w.lode")], cwd=tmp_path, env=env)
    assert done.stdout.startswith("initialised ")

    # A wheel built the ordinary way has no test hooks, whatever the
    # environment says, and passes every test that does not need them.
    hooks_env = dict(env, TAVO_TEST_HOOKS="1")
    check = "import zudeda; print(hasattr(zudeda.Repo, '_test_hook'))"
    assert _run([str(python), "-c", check], cwd=tmp_path, env=hooks_env).stdout == "False\n"
    suite_env = {k: v for k, v in env.items() if k not in ("CI", "TAVO_INSTALL_TEST")}
    _run([str(python), "-m", "pytest", "-q", "-p", "no:cacheprovider", str(ROOT / "tests" / "python")],
         cwd=tmp_path, env=suite_env)
