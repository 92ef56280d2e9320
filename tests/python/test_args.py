"""Binding of positional and keyword arguments and their conversion, through
the test build's echo hooks."""

import pytest

from lookalikes import Floaty, Index

pytestmark = pytest.mark.usefixtures("hooks")


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class DictSub(dict):
    pass


# (kind, value, converted back)
ACCEPTED = [
    ("text", "héllo", "héllo"),
    ("text", StrSub("sub"), "sub"),
    ("text", "", ""),
    ("bytes", b"\x00\xff", b"\x00\xff"),
    ("bytes", BytesSub(b"ab"), b"ab"),
    ("u32", 0, 0),
    ("u32", 4294967295, 4294967295),
    ("u32", True, 1),
    ("u32", Index(7), 7),
    ("u64", 2**64 - 1, 2**64 - 1),
    ("f32", 1.5, 1.5),
    ("f32", 3, 3.0),
    ("f32", Floaty(), 2.5),
    ("f32", 0.1, 0.10000000149011612),  # narrowed to 32 bits
    ("f32_list", [1.0, -2.0], [1.0, -2.0]),
    ("f32_list", (1, 2), [1.0, 2.0]),
    ("f32_list", [], []),
    ("f32_list", range(3), [0.0, 1.0, 2.0]),
    ("dict", {"a": 1}, {"a": 1}),
    ("dict", DictSub(a=1), DictSub(a=1)),
]


@pytest.mark.parametrize("kind, value, expected", ACCEPTED)
def test_accepted_values(repo, kind, value, expected):
    result = repo._test_hook(kind, value)
    assert result == expected
    assert type(result) is type(expected)
    if kind == "dict":
        assert result is value


@pytest.mark.parametrize("kind", ["text", "bytes", "u32", "u64", "f32", "f32_list", "dict"])
def test_none_is_omitted(repo, kind):
    assert repo._test_hook(kind) is None
    assert repo._test_hook(kind, None) is None
    assert repo._test_hook(kind, value=None) is None


# (kind, value, exception class)
REJECTED = [
    ("text", b"bytes", TypeError),
    ("text", 1, TypeError),
    ("bytes", bytearray(b"ab"), TypeError),
    ("bytes", memoryview(b"ab"), TypeError),
    ("bytes", "text", TypeError),
    ("u32", -1, OverflowError),
    ("u32", 4294967296, OverflowError),
    ("u32", 1.0, TypeError),
    ("u32", "1", TypeError),
    ("u64", 2**64, OverflowError),
    ("u64", -5, OverflowError),
    ("f32", "1.0", TypeError),
    ("f32", 10**400, OverflowError),
    ("f32_list", "12", TypeError),
    ("f32_list", 1.0, TypeError),
    ("f32_list", {1.0}, TypeError),
    ("f32_list", [1.0, "x"], TypeError),
    ("dict", [("a", 1)], TypeError),
]


@pytest.mark.parametrize("kind, value, cls", REJECTED)
def test_rejected_values_name_the_argument(repo, kind, value, cls):
    with pytest.raises(cls) as info:
        repo._test_hook(kind, value)
    assert type(info.value) is cls
    assert "'value'" in str(info.value)


def test_text_with_lone_surrogate_fails(repo):
    with pytest.raises(UnicodeEncodeError):
        repo._test_hook("text", "\udc80")


def test_positional_and_keyword_binding(repo):
    assert repo._test_hook("text", "a") == "a"
    assert repo._test_hook("text", value="a") == "a"
    assert repo._test_hook(action="text", value="a") == "a"
    assert repo._test_hook(value="a", action="text") == "a"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "_test_hook() missing required argument 'action' (pos 1)"),
        (("text", "a", "b"), {}, "_test_hook() takes at most 2 positional arguments (3 given)"),
        (("text",), {"other": 1}, "_test_hook() got an unexpected keyword argument 'other'"),
        (("text", "a"), {"value": "b"}, "_test_hook() got multiple values for argument 'value'"),
        (("text",), {"action": "text"}, "_test_hook() got multiple values for argument 'action'"),
        ((None,), {}, "argument 'action': expected str, got NoneType"),
    ],
)
def test_binding_errors(repo, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        repo._test_hook(*args, **kwargs)
    assert str(info.value) == message
