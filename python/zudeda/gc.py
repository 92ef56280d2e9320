"""Garbage collection of a repository file: keep the blocks reachable from
the retained operations and drop the rest.

History older than what is kept is squashed: the oldest kept operation
becomes a root operation (no parents) of the same state, and the commits its
views name lose their parents outside the kept history. Operations, views and
commits above it are written anew with the changed links, so their ids change;
trees and nodes are copied as they are.

The retained state is built in a new file beside the old one, made durable,
then renamed over it in one step: a crash leaves either the old file or the
new one, never a mix (a leftover "<file>.gc-tmp" is removed by the next run).
"""

import os

from . import Repo, dagcbor
from ._progress import progress_bar

# Blocks read and put per call.
BATCH = 1024


def _retained(log, keep, keep_since_us):
    """The operation ids kept, newest first (the head always)."""
    if keep is not None:
        if keep < 1:
            raise ValueError("--keep must be at least 1")
        return [e["op_id"] for e in log[:keep]]
    if keep_since_us is not None:
        return [log[0]["op_id"]] + [e["op_id"] for e in log[1:] if e["time"] >= keep_since_us]
    return [e["op_id"] for e in log]


class _Rewriter:
    """Writes kept operations, their views and the views' commits anew
    without links into dropped history."""

    def __init__(self, repo, kept_ops):
        self.repo = repo
        self.kept_ops = set(kept_ops)
        self.blocks = {}  # new CID text -> bytes
        self.mapped = {}  # old CID text -> new CID text

    def _load(self, cid):
        block = self.repo.read_blocks([cid])[0]
        if block is None:
            raise ValueError(f"missing block {cid}")
        value = dagcbor.decode(block)
        try:
            canonical = dagcbor.encode(value) == block
        except TypeError:
            canonical = False
        if not canonical:
            raise ValueError(f"block {cid} holds values this rewrite cannot keep exactly")
        if "signature" in value:
            raise ValueError(f"{value.get('_kind')} {cid} is signed; squashing it would void the signature")
        return value

    def _store(self, old, value):
        block = dagcbor.encode(value)
        new = dagcbor.cid_text(dagcbor.sha256_cid(block))
        self.blocks[new] = block
        self.mapped[old] = new
        return new

    def _link(self, cid):
        return dagcbor.CID(dagcbor.cid_bytes(cid))

    def _rewrite_all(self, start, parents_of, rewrite):
        """Rewrites `start` and the blocks below it that `parents_of` names,
        parents first, without recursion (histories are long)."""
        stack = [(start, False)]
        while stack:
            cid, ready = stack.pop()
            if cid in self.mapped:
                continue
            value = self._load(cid)
            if not ready:
                stack.append((cid, True))
                stack.extend((p, False) for p in parents_of(value) if p not in self.mapped)
                continue
            rewrite(cid, value)
        return self.mapped[start]

    def commit(self, cid, kept_commits):
        def parents_of(value):
            return [str(p) for p in value["parents"] if str(p) in kept_commits]

        def rewrite(old, value):
            value["parents"] = [self._link(self.mapped[p]) for p in parents_of(value)]
            self._store(old, value)

        return self._rewrite_all(cid, parents_of, rewrite)

    def view(self, cid):
        """Rewrites a view whose links name commits (heads, ref targets)."""
        if cid in self.mapped:
            return self.mapped[cid]
        value = self._load(cid)
        return self._store(cid, self._map_links(value))

    def _map_links(self, value):
        if isinstance(value, dagcbor.CID):
            return self._link(self.mapped.get(str(value), str(value)))
        if isinstance(value, list):
            return [self._map_links(v) for v in value]
        if isinstance(value, dict):
            return {k: self._map_links(v) for k, v in value.items()}
        return value

    def operation(self, head):
        def parents_of(value):
            return [str(p) for p in value["parents"] if str(p) in self.kept_ops]

        def rewrite(old, value):
            value["parents"] = [self._link(self.mapped[p]) for p in parents_of(value)]
            value["view"] = self._link(self._views[str(value["view"])])
            self._store(old, value)

        # Views first: every commit any kept view names is kept.
        views = {}
        for op in self.kept_ops:
            views[op] = str(self._load(op)["view"])
        kept_commits = set()
        for view in set(views.values()):
            kept_commits |= {str(c) for c in _links(self._load(view))}
        kept_commits = {c for c in kept_commits if self._is_commit(c)}
        for c in kept_commits:
            self.commit(c, kept_commits)
        self._views = {v: self.view(v) for v in set(views.values())}
        return self._rewrite_all(head, parents_of, rewrite)

    def _is_commit(self, cid):
        block = self.repo.read_blocks([cid])[0]
        return block is not None and dagcbor.decode(block).get("_kind") == "commit"


def _links(value):
    if isinstance(value, dagcbor.CID):
        yield value
    elif isinstance(value, list):
        for v in value:
            yield from _links(v)
    elif isinstance(value, dict):
        for v in value.values():
            yield from _links(v)


def _fsync_dir(path):
    fd = os.open(os.path.dirname(os.path.abspath(path)) or ".", os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def collect(path, *, keep=None, keep_since_us=None, progress=False):
    """Rewrites the repository file at `path` to hold only what the retained
    operations reach. Returns a report: bytes before and after, bytes freed,
    operations kept and dropped, blocks kept."""
    tmp = path + ".gc-tmp"
    if os.path.exists(tmp):
        os.unlink(tmp)
    before = os.path.getsize(path)
    with Repo.open(path) as src:
        log = src.log()
        kept = _retained(log, keep, keep_since_us)
        head = src.op_id()
        if len(kept) == len(log):
            new_head, rewritten = head, {}
            roots = [head]
        else:
            rewriter = _Rewriter(src, kept)
            new_head = rewriter.operation(head)
            rewritten = rewriter.blocks
            # What the new history links to beyond itself: trees and nodes.
            roots = sorted(
                {str(link) for block in rewritten.values() for link in _links(dagcbor.decode(block))}
                - set(rewritten)
            )
        try:
            with Repo.open_or_init(tmp) as dst:
                dst.put_blocks(list(rewritten.items()))
                cids = src.reachable_blocks(roots) if roots else []
                with progress_bar(len(cids), "gc", progress) as bar:
                    for start in range(0, len(cids), BATCH):
                        batch = cids[start : start + BATCH]
                        dst.put_blocks(list(zip(batch, src.read_blocks(batch))))
                        bar.update(len(batch))
                dst.adopt_heads([new_head])
                blocks = len(cids) + len(rewritten)
            _fsync_dir(tmp)
            # The old file stays open and locked until the new one is in place.
            os.replace(tmp, path)
            _fsync_dir(path)
        finally:
            if os.path.exists(tmp):
                os.unlink(tmp)
    after = os.path.getsize(path)
    return {
        "bytes_before": before,
        "bytes_after": after,
        "bytes_freed": before - after,
        "operations_kept": len(kept),
        "operations_dropped": len(log) - len(kept),
        "blocks": blocks,
        "op_id": new_head,
    }
