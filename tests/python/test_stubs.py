"""The type stubs (_tavo.pyi) match the module's real classes and signatures."""

import ast
import inspect
import pathlib

import pytest

import zudeda
from zudeda import _tavo

STUB = pathlib.Path(zudeda.__file__).resolve().parent / "_tavo.pyi"


def _stub_tree():
    return ast.parse(STUB.read_text())


def _stub_classes():
    return {n.name: n for n in _stub_tree().body if isinstance(n, ast.ClassDef)}


def _stub_params(fn):
    """The parameters of a stub def as (name, kind, default text or None)."""
    a = fn.args
    out = []
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        kind = "positional" if i < len(a.posonlyargs) else "positional_or_keyword"
        out.append((arg.arg, kind, None if default is None else ast.unparse(default)))
    if a.vararg:
        out.append((a.vararg.arg, "var_positional", None))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, "keyword_only", None if default is None else ast.unparse(default)))
    if a.kwarg:
        out.append((a.kwarg.arg, "var_keyword", None))
    return out


_KINDS = {
    inspect.Parameter.POSITIONAL_ONLY: "positional",
    inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional_or_keyword",
    inspect.Parameter.VAR_POSITIONAL: "var_positional",
    inspect.Parameter.KEYWORD_ONLY: "keyword_only",
    inspect.Parameter.VAR_KEYWORD: "var_keyword",
}


def _runtime_params(fn):
    out = []
    for p in inspect.signature(fn).parameters.values():
        default = None if p.default is inspect.Parameter.empty else repr(p.default)
        out.append((p.name, _KINDS[p.kind], default))
    return out


def _normalise_self(params):
    # `$self` in a text signature is positional-only; stubs write a plain self.
    if params and params[0][0] == "self":
        return [("self", "self", None)] + params[1:]
    return params


def _runtime_methods(cls):
    """Public and dunder methods defined by the class itself (its method table
    and its slots)."""
    methods = {}
    for name, attr in vars(cls).items():
        if name.startswith("_") and not (name.startswith("__") and name.endswith("__")):
            continue
        if isinstance(attr, staticmethod) or inspect.ismethoddescriptor(attr):
            methods[name] = getattr(cls, name)
    return methods


def _runtime_properties(cls):
    return {name for name, attr in vars(cls).items() if inspect.isgetsetdescriptor(attr)}


def test_stub_exports_match_the_module():
    tree = _stub_tree()
    all_node = next(
        n for n in tree.body if isinstance(n, ast.Assign) and n.targets[0].id == "__all__"
    )
    assert ast.literal_eval(all_node.value) == _tavo.__all__
    declared = {n.name for n in tree.body if isinstance(n, ast.ClassDef)} | {
        n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)
    }
    assert declared == set(_tavo.__all__)
    assert (STUB.parent / "py.typed").exists()


@pytest.mark.parametrize("name", ["Repo", "Transaction", "RetrievedItem", "RetrievalResult"])
def test_stub_methods_match_the_runtime(name):
    cls = getattr(_tavo, name)
    stub = _stub_classes()[name]
    stub_defs = {n.name: n for n in stub.body if isinstance(n, ast.FunctionDef)}
    stub_methods = {
        k: v
        for k, v in stub_defs.items()
        if not any(isinstance(d, ast.Name) and d.id == "property" for d in v.decorator_list)
    }
    stub_properties = set(stub_defs) - set(stub_methods)

    runtime = _runtime_methods(cls)
    assert set(stub_methods) == set(runtime)
    for method, fn in runtime.items():
        static = isinstance(inspect.getattr_static(cls, method), staticmethod)
        stub_static = any(
            isinstance(d, ast.Name) and d.id == "staticmethod"
            for d in stub_methods[method].decorator_list
        )
        assert static == stub_static, method
        assert _normalise_self(_stub_params(stub_methods[method])) == _normalise_self(
            _runtime_params(fn)
        ), method
    assert stub_properties == _runtime_properties(cls)


def test_tavo_error_stub():
    stub = _stub_classes()["TavoError"]
    assert [ast.unparse(b) for b in stub.bases] == ["RuntimeError"]
