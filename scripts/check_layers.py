#!/usr/bin/env python3
"""Checks that every #include follows the layer order of README.md (Layout).

Each source file belongs to one layer, by its path; a file may include headers
of its own layer and of the layers below it, never of one above. Test helpers
under tests/cpp/testing belong to no layer: what they include counts for the
file that includes them. Prints each offending include and exits 1 if any.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]

# Each layer with the layers it may use directly; the rest follows by
# transitivity. The file-backed stores are a store library of their own and
# the only code that uses the storage engine; the PostgreSQL-backed stores
# are another.
USES = {
    "lode": [],
    "base": [],
    "model": ["base"],
    "store": ["model"],
    "store_lode": ["store", "lode"],
    "store_pg": ["store"],
    "prolly": ["store"],
    "index": ["prolly"],
    "repo": ["index"],
    "query": ["repo"],
    "retrieve": ["query"],
    "session": ["retrieve", "store_lode", "store_pg"],
    "pymodule": ["session"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def allowed(layer, seen=None):
    """The layers `layer` may use: itself and everything below it."""
    seen = set() if seen is None else seen
    if layer not in seen:
        seen.add(layer)
        for lower in USES[layer]:
            allowed(lower, seen)
    return seen


def layer_of_header(include):
    """The layer of a project header named as it is included, or None."""
    parts = include.split("/")
    if parts[0] == "lode":
        return "lode"
    if parts[0] == "pymodule":
        return "pymodule"
    if parts[0] == "tavo" and len(parts) > 2:
        if parts[1] == "store" and parts[2].startswith("lode_"):
            return "store_lode"
        if parts[1] == "store" and parts[2].startswith("pg_"):
            return "store_pg"
        return parts[1] if parts[1] in USES else None
    return None


def layer_of_file(path):
    """The layer of a source file by its path relative to the root, or None."""
    rel = path.relative_to(ROOT).as_posix()
    for prefix in ("src/", "tests/cpp/", "bench/", "tests/fuzz/"):
        if rel.startswith(prefix):
            rest = rel[len(prefix):]
            break
    else:
        return None
    parts = rest.split("/")
    if rel.startswith("src/") and parts[0] == "tavo":
        parts = parts[1:]
    if len(parts) < 2:
        return None
    if parts[0] == "store" and parts[1].startswith("lode_"):
        return "store_lode"
    if parts[0] == "store" and parts[1].startswith("pg_"):
        return "store_pg"
    return parts[0] if parts[0] in USES else None


def resolve(include, including_file):
    """The project file an include names, or None for a system header."""
    for base in (ROOT / "src", ROOT / "tests" / "cpp", including_file.parent):
        candidate = base / include
        if candidate.is_file():
            return candidate
    return None


def reached_layers(path, cache, stack=()):
    """(layer, include chain) for every project header reached from `path`
    through test helpers, which are transparent."""
    if path in cache:
        return cache[path]
    found = []
    for include in INCLUDE.findall(path.read_text(errors="replace")):
        layer = layer_of_header(include)
        if layer is not None:
            found.append((layer, [include]))
            continue
        target = resolve(include, path)
        if target is None or target in stack:
            continue
        if target.relative_to(ROOT).as_posix().startswith("tests/cpp/testing/"):
            for lower, chain in reached_layers(target, cache, stack + (path,)):
                found.append((lower, [include] + chain))
    cache[path] = found
    return found


def main():
    sources = [
        p
        for d in ("src", "tests/cpp", "bench", "tests/fuzz")
        for p in sorted((ROOT / d).rglob("*"))
        if p.suffix in (".cc", ".h")
    ]
    cache = {}
    problems = []
    for path in sources:
        layer = layer_of_file(path)
        if layer is None:
            continue
        ok = allowed(layer)
        # Tests and benchmarks may also run their layer over the file-backed
        # and the PostgreSQL-backed stores.
        if not path.relative_to(ROOT).as_posix().startswith("src/") and layer not in (
            "base", "model", "lode"
        ):
            ok = ok | allowed("store_lode") | allowed("store_pg")
        for used, chain in reached_layers(path, cache):
            if used not in ok:
                problems.append(
                    f"{path.relative_to(ROOT)} ({layer}) includes {' -> '.join(chain)} ({used})"
                )
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) break the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
