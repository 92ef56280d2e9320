"""The module frame: attributes, classes, the exception class and the version."""

import gc
import inspect

import pytest

import zudeda
from zudeda import _tavo


def _retrieval_iter_class():
    # Not a module attribute; find the class among the live objects.
    found = [
        o for o in gc.get_objects() if isinstance(o, type) and o.__qualname__ == "RetrievalIter"
    ]
    assert len(found) == 1
    return found[0]


CLASSES = ["Repo", "Transaction", "RetrievedItem", "RetrievalResult"]


def test_exports_in_order():
    expected = ["Repo", "Transaction", "RetrievedItem", "RetrievalResult", "TavoError", "__version__"]
    assert _tavo.__all__ == expected
    assert zudeda.__all__ == expected + ["Memory"]
    for name in expected:
        assert getattr(zudeda, name) is getattr(_tavo, name)
    assert _tavo.__version__ == "0.1.3"
    assert _tavo.__doc__ is None
    assert not hasattr(_tavo, "RetrievalIter")


def test_import_forms():
    from zudeda import Repo, TavoError  # noqa: F401

    assert zudeda._tavo.__name__ == "zudeda._tavo"


@pytest.mark.parametrize("name", CLASSES + ["RetrievalIter"])
def test_classes_cannot_be_created(name):
    cls = _retrieval_iter_class() if name == "RetrievalIter" else getattr(_tavo, name)
    assert cls.__module__ == "zudeda"
    assert cls.__name__ == name
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == f"cannot create 'zudeda.{name}' instances"
    with pytest.raises(TypeError):
        cls.some_attribute = 1


def test_class_docstrings():
    assert _tavo.RetrievedItem.__doc__ == "One packed retrieval hit. All fields are plain Python types."
    assert _tavo.RetrievalResult.__doc__ == "A complete retrieval result plus cost metadata."
    assert _retrieval_iter_class().__doc__ is None

    tx_doc = _tavo.Transaction.__doc__
    assert tx_doc.startswith(
        "A write transaction returned by `Repo.transaction(...)`. Usable as a\ncontext manager:"
    )
    for fragment in [
        "```python",
        "with repo.transaction(",
        '"Alice lives in Berlin"',
        '"Bob moved to Paris"',
        "# commit happens on clean exit; on exception nothing is committed",
    ]:
        assert fragment in tx_doc

    repo_doc = _tavo.Repo.__doc__
    assert repo_doc.startswith("A tavo repository pinned at the current head operation.")
    assert "`tavo::ReadonlyRepo`" in repo_doc
    assert "thread-safe" in repo_doc


def test_tavo_error_class():
    err = _tavo.TavoError
    assert err.__module__ == "zudeda"
    assert err.__qualname__ == "TavoError"
    assert err.__bases__ == (RuntimeError,)
    assert err.__doc__ == "Base class for all tavo-originated exceptions raised from Python."
    assert str(err("x")) == "x"


@pytest.mark.parametrize(
    "method, signature, body",
    [
        (
            "init_memory",
            "()",
            "Initialise a fresh in-memory repository. Useful for tests,\n"
            "notebooks, and agent sessions that don't need persistence.",
        ),
        ("op_id", "($self)", "Current operation ID as a CID string. Advances on every commit."),
        (
            "head_commit_cid",
            "($self)",
            "CID string of the current head commit, or `None` for a\n"
            "freshly-initialised repo with no commits yet.",
        ),
    ],
)
def test_method_signatures_and_docstrings(method, signature, body):
    fn = getattr(_tavo.Repo, method)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == body
    params = list(inspect.signature(fn).parameters)
    assert params == ([] if method == "init_memory" else ["self"])


def test_init_memory_is_static_and_op_id_a_plain_method():
    assert isinstance(inspect.getattr_static(_tavo.Repo, "init_memory"), staticmethod)
    for name in ["op_id", "head_commit_cid"]:
        assert inspect.ismethoddescriptor(inspect.getattr_static(_tavo.Repo, name))
        assert not isinstance(inspect.getattr_static(_tavo.Repo, name), property)


def test_module_reimport_reuses_the_classes():
    import importlib.util

    found = importlib.util.find_spec("zudeda._tavo")
    fresh = importlib.util.module_from_spec(found)
    found.loader.exec_module(fresh)
    assert fresh is not _tavo
    for name in CLASSES + ["TavoError"]:
        assert getattr(fresh, name) is getattr(_tavo, name)
    assert fresh.__all__ == _tavo.__all__
