"""Drives the module's argument conversion with fuzz input (see pyargs_fuzz.cc).

The input bytes become the arguments of the methods that take caller data: text
(including invalid UTF-8 and lone surrogates), content bytes, property dicts with
values of every kind, ids, vectors and limits. Errors the module documents
(TypeError, ValueError, OverflowError, KeyError, TavoError) are fine; any other
exception escapes and the fuzzer reports the input.
"""

import _tavo

EXPECTED = (TypeError, ValueError, OverflowError, KeyError, _tavo.TavoError)

class _Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def raw(self):
        n = self.byte()
        out = self.data[self.pos : self.pos + n]
        self.pos += n
        return out

    def text(self):
        return self.raw().decode("utf-8", "surrogateescape")

    def integer(self):
        return int.from_bytes(self.raw()[:9], "little", signed=True)

    def value(self, depth=0):
        kind = self.byte() % 10
        if kind == 0:
            return None
        if kind == 1:
            return bool(self.byte() & 1)
        if kind == 2:
            return self.integer()
        if kind == 3:
            return float.fromhex("0x1.%sp%d" % (self.raw()[:6].hex() or "0", self.byte() - 128))
        if kind == 4:
            return [float("nan"), float("inf"), -0.0, 1e308 * 10][self.byte() % 4]
        if kind == 5:
            return self.raw()
        if kind == 6 and depth < 3:
            return [self.value(depth + 1) for _ in range(self.byte() % 4)]
        if kind == 7:
            return 1 << (self.byte() % 130)
        return self.text()

    def props(self):
        if self.byte() % 5 == 0:
            return None
        out = {}
        for _ in range(self.byte() % 6):
            key = self.text() if self.byte() % 8 else self.integer()
            out[key] = self.value()
        return out

    def optional_text(self):
        return None if self.byte() % 4 == 0 else self.text()


def _call(repo, r):
    action = r.byte() % 6
    if action == 0:
        tx = repo.transaction(r.text(), r.text())
        tx.add_node(r.text(), r.optional_text(), r.props(), r.raw() if r.byte() & 1 else None)
        if r.byte() % 3 == 0:
            tx.add_embedding_f32(r.text(), [r.value() for _ in range(r.byte() % 5)])
        if r.byte() % 4 == 0:
            tx.commit()
    elif action == 1:
        repo.commit_node(r.text(), r.text(), r.text(), r.optional_text(), r.props(), r.raw())
    elif action == 2:
        repo.delete_node(r.text(), r.text(), r.text())
    elif action == 3:
        repo.update_node(r.text(), r.text(), r.text(), summary=r.optional_text(), props=r.props())
    elif action == 4:
        repo.query(label=r.optional_text(), where_eq=r.props(), limit=r.value())
    else:
        repo.retrieve(
            text=r.optional_text(),
            label=r.optional_text(),
            vector=r.value(),
            model=r.optional_text(),
            token_budget=r.value(),
            limit=r.value(),
            vector_weight=r.value(),
        )


def one(data):
    # A fresh repository per input keeps every finding reproducible from its input.
    repo = _tavo.Repo.init_memory()
    r = _Reader(data)
    for _ in range(8):
        if r.pos >= len(data):
            break
        try:
            _call(repo, r)
        except EXPECTED:
            pass
