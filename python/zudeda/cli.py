"""The `zudeda` command line (also `python -m zudeda`): inspect, search,
archive, check and serve a repository from a shell. Human output by default,
`--json` for scripts; exit status 0 on success, 1 on failure, 2 on bad usage."""

import argparse
import datetime
import json
import os
import sys

from . import Repo, TavoError, car, dagcbor
from .memory import Memory


class CommandError(Exception):
    """A failure the command reports in one line."""


def _open(path, **options):
    try:
        return Repo.open(path, **options)
    except FileNotFoundError:
        raise CommandError(f"no repository at {path}") from None


def _time(us):
    return datetime.datetime.fromtimestamp(us / 1e6, datetime.timezone.utc).strftime(
        "%Y-%m-%d %H:%M:%S UTC"
    )


def _emit(args, data, text):
    """Prints `data` as JSON with --json, else the lines of `text(data)`."""
    if args.json:
        print(json.dumps(data, indent=2, sort_keys=True))
    else:
        out = text(data)
        if out:
            print(out)


def _progress(args):
    return not getattr(args, "json", False) and sys.stderr.isatty()


def _value(text):
    """A --where value: JSON when it parses (numbers, true, false, null,
    quoted strings), else the text itself."""
    try:
        return json.loads(text)
    except ValueError:
        return text


def cmd_init(args):
    if "://" not in args.path and os.path.exists(args.path):
        raise CommandError(f"{args.path} already exists")
    with Repo.open_or_init(args.path) as repo:
        data = {"path": args.path, "op_id": repo.op_id()}
    _emit(args, data, lambda d: f"initialised {d['path']} at operation {d['op_id']}")


def cmd_log(args):
    with _open(args.path) as repo:
        entries = repo.log(limit=args.n)

    def text(entries):
        lines = []
        for e in entries:
            what = e.get("message") or e["description"]
            lines.append(f"{e['op_id']}  {_time(e['time'])}  {e['author']}: {what}")
        return "\n".join(lines)

    _emit(args, entries, text)


def cmd_show(args):
    with _open(args.path) as repo:
        if len(args.ref) == 36 and args.ref.count("-") == 4:
            node = repo.get(args.ref)
            if node is None:
                raise CommandError(f"no node {args.ref}")
            data = {"kind": "node", **node}
        else:
            try:
                block = repo.read_blocks([args.ref])[0]
            except ValueError:
                raise CommandError(f"{args.ref} is neither a node id nor a CID") from None
            if block is None:
                raise CommandError(f"no block {args.ref}")
            try:
                decoded = dagcbor.to_json(dagcbor.decode(block))
            except (ValueError, UnicodeDecodeError) as e:
                raise CommandError(f"block {args.ref} does not decode: {e}") from None
            data = {"kind": "block", "cid": args.ref, "size": len(block), "value": decoded}
    _emit(args, data, lambda d: json.dumps(d, indent=2, sort_keys=True))


def _hit_line(hit):
    return f"{hit['node_id']}  {hit.get('summary') or ''}  {json.dumps(hit['props'], sort_keys=True)}"


def cmd_query(args):
    where = {}
    for clause in args.where or ():
        key, sep, value = clause.partition("=")
        if not sep or not key:
            raise CommandError(f"--where wants KEY=VALUE, got {clause!r}")
        where[key] = _value(value)
    with _open(args.path) as repo:
        hits = repo.query(where=where or None, limit=args.n)
    _emit(args, hits, lambda hits: "\n".join(_hit_line(h) for h in hits))


def cmd_search(args):
    with _open(args.path) as repo:
        try:
            memory = Memory(embedder=args.embedder, _repo=repo)
        except ImportError as e:
            raise CommandError(str(e)) from None
        if args.budget is not None:
            text = memory.context(args.text, user=args.user, token_budget=args.budget)
            _emit(args, {"context": text}, lambda d: d["context"])
            return
        hits = memory.search(args.text, user=args.user, limit=args.n)

    def text(hits):
        return "\n".join(f"{h['score']:.3f}  {h['id']}  {h['text']}" for h in hits)

    _emit(args, hits, text)


def cmd_diff(args):
    with _open(args.path) as repo:
        changes = repo.diff(args.a, args.b)

    def text(changes):
        marks = {"added": "+", "removed": "-", "changed": "~"}
        return "\n".join(f"{marks[k]} {i}" for k in marks for i in changes[k])

    _emit(args, changes, text)


def cmd_stats(args):
    with _open(args.path) as repo:
        log = repo.log()
        data = {
            "op_id": repo.op_id(),
            "head_commit": repo.head_commit_cid(),
            "operations": len(log),
            "nodes": len(repo.query()) if repo.head_commit_cid() else 0,
            "blocks": len(repo.reachable_blocks()),
        }
    if os.path.isfile(args.path):
        data["file_bytes"] = os.path.getsize(args.path)

    def text(d):
        return "\n".join(f"{k}: {d[k]}" for k in sorted(d))

    _emit(args, data, text)


def cmd_demo(args):
    from . import demo

    demo.demo(args.path)


def cmd_export(args):
    with _open(args.path) as repo:
        source = repo.at(args.at) if args.at else repo
        tmp = args.out + ".partial"
        try:
            with open(tmp, "wb") as out:
                root, count = car.export_car(source, out, progress=_progress(args))
                out.flush()
                os.fsync(out.fileno())
            os.replace(tmp, args.out)
        finally:
            if os.path.exists(tmp):
                os.unlink(tmp)
    data = {"root": root, "blocks": count, "bytes": os.path.getsize(args.out), "out": args.out}
    _emit(args, data, lambda d: f"exported {d['blocks']} blocks ({d['bytes']} bytes) rooted at {d['root']} to {d['out']}")


def cmd_import(args):
    if not os.path.isfile(args.car):
        raise CommandError(f"no file {args.car}")
    with open(args.car, "rb") as stream, Repo.open_or_init(args.path) as repo:
        roots, count = car.import_car(
            repo, stream, progress=_progress(args), total_bytes=os.path.getsize(args.car)
        )
        data = {"roots": roots, "blocks": count, "op_id": repo.op_id()}
    _emit(args, data, lambda d: f"imported {d['blocks']} blocks; now at operation {d['op_id']}")


def cmd_verify(args):
    # Blocks are read unchecked here: verify recomputes every CID itself and
    # reports what each damaged block hashes to.
    with _open(args.path, verify_reads=False) as repo:
        report = repo.verify(deep=args.deep)
    report["clean"] = not report["problems"]

    def text(r):
        checked = [f"{r['blocks']} blocks", f"{r['chunks']} tree chunks"]
        if r["index_checked"]:
            checked.append("the index set")
        if r["storage_checked"]:
            checked.append("the storage checksums")
        lines = [f"checked {', '.join(checked)}"]
        lines += [f"damaged: {p}" for p in r["problems"]]
        lines.append("clean" if r["clean"] else f"{len(r['problems'])} problems")
        return "\n".join(lines)

    _emit(args, report, text)
    return 0 if report["clean"] else 1


_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800}


def _since_us(text):
    """A --keep-since TIME in microseconds: an ISO 8601 date or time (UTC
    unless it names a zone), or an age such as 30m, 12h, 7d, 2w."""
    if text[:-1].isdigit() and text[-1:] in _UNITS:
        age = int(text[:-1]) * _UNITS[text[-1]]
        return int((datetime.datetime.now(datetime.timezone.utc).timestamp() - age) * 1e6)
    try:
        when = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        raise CommandError(f"--keep-since wants an ISO 8601 time or an age like 7d, got {text!r}") from None
    if when.tzinfo is None:
        when = when.replace(tzinfo=datetime.timezone.utc)
    return int(when.timestamp() * 1e6)


def cmd_gc(args):
    from . import gc

    if "://" in args.path or not os.path.isfile(args.path):
        raise CommandError(f"no repository file at {args.path}")
    since = _since_us(args.keep_since) if args.keep_since else None
    report = gc.collect(args.path, keep=args.keep, keep_since_us=since, progress=_progress(args))

    def text(r):
        return (
            f"kept {r['operations_kept']} operations ({r['operations_dropped']} squashed) and"
            f" {r['blocks']} blocks; freed {r['bytes_freed']} bytes"
            f" ({r['bytes_before']} -> {r['bytes_after']}); now at operation {r['op_id']}"
        )

    _emit(args, report, text)


def cmd_mcp(args):
    from . import mcp_server

    try:
        memory = Memory(embedder=args.embedder, _repo=Repo.open_or_init(args.path))
    except ImportError as e:
        raise CommandError(str(e)) from None
    with memory:
        try:
            mcp_server.serve(memory, http_port=args.http)
        except ImportError as e:
            raise CommandError(str(e)) from None


def _command(sub, name, func, help, parents):
    p = sub.add_parser(name, help=help, description=help, parents=parents)
    p.set_defaults(func=func)
    return p


def build_parser():
    json_flag = argparse.ArgumentParser(add_help=False)
    json_flag.add_argument("--json", action="store_true", help="print JSON for scripts")
    parser = argparse.ArgumentParser(
        prog="zudeda", description="Inspect, search, archive, check and serve a zudeda repository."
    )
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    j = [json_flag]

    p = _command(sub, "init", cmd_init, "create a new, empty repository", j)
    p.add_argument("path", help="repository file to create")

    p = _command(sub, "log", cmd_log, "list the operations, newest first", j)
    p.add_argument("path")
    p.add_argument("-n", type=int, metavar="N", help="show at most N operations")

    p = _command(sub, "show", cmd_show, "show a node (by id) or any block (by CID), decoded", j)
    p.add_argument("path")
    p.add_argument("ref", metavar="ID|CID")

    p = _command(sub, "query", cmd_query, "list the nodes whose properties match", j)
    p.add_argument("path")
    p.add_argument("--where", action="append", metavar="KEY=VALUE",
                   help="property equality; repeat for several (values are JSON when they parse)")
    p.add_argument("-n", type=int, metavar="N", help="at most N nodes")

    p = _command(sub, "search", cmd_search, "find the memories closest to a text", j)
    p.add_argument("path")
    p.add_argument("text")
    p.add_argument("--user", help="only this user's memories")
    p.add_argument("--budget", type=int, metavar="N",
                   help="print the packed prompt context within N tokens instead of hits")
    p.add_argument("-n", type=int, default=10, metavar="N", help="at most N hits (default 10)")
    p.add_argument("--embedder", default="default", choices=["default", "hashing"],
                   help="the embedder the memories were stored with (default: default)")

    p = _command(sub, "diff", cmd_diff, "nodes added, removed and changed between two states", j)
    p.add_argument("path")
    p.add_argument("a", help="operation id or commit CID")
    p.add_argument("b", nargs="?", help="operation id or commit CID (default: the current state)")

    p = _command(sub, "stats", cmd_stats, "counts and sizes of a repository", j)
    p.add_argument("path")

    p = _command(sub, "demo", cmd_demo, "run the demo over a repository file", [])
    p.add_argument("path", nargs="?", default="demo-data/memories.lode")

    p = _command(sub, "export", cmd_export, "write a CARv1 archive of the current (or a past) state", j)
    p.add_argument("path")
    p.add_argument("out", metavar="OUT.car")
    p.add_argument("--at", metavar="REF", help="operation id or commit CID to export instead")

    p = _command(sub, "import", cmd_import, "read a CARv1 archive into a repository (created when missing)", j)
    p.add_argument("car", metavar="FILE.car")
    p.add_argument("path")

    p = _command(sub, "verify", cmd_verify,
                 "check every reachable block, tree and the file; exit 1 when anything is damaged", j)
    p.add_argument("path")
    p.add_argument("--deep", action="store_true", help="also compare the index set with a fresh build")

    p = _command(sub, "gc", cmd_gc,
                 "drop what the retained operations do not reach, squashing older history", j)
    p.add_argument("path")
    keep = p.add_mutually_exclusive_group()
    keep.add_argument("--keep", type=int, metavar="N", help="keep the newest N operations")
    keep.add_argument("--keep-since", metavar="TIME",
                      help="keep the operations since TIME (ISO 8601, or an age like 7d)")

    p = _command(sub, "mcp", cmd_mcp, "serve the repository's memory over the Model Context Protocol", [])
    p.add_argument("path", help="repository file (created when missing)")
    p.add_argument("--http", type=int, metavar="PORT",
                   help="serve streamable HTTP on 127.0.0.1:PORT instead of stdio")
    p.add_argument("--embedder", default="default", choices=["default", "hashing"],
                   help="the embedder for the memories' texts (default: default)")

    return parser


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        return args.func(args) or 0
    except CommandError as e:
        print(f"zudeda: {e}", file=sys.stderr)
        return 1
    except (TavoError, ValueError, KeyError, OSError) as e:
        print(f"zudeda: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
