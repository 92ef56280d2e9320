"""`Memory`: text in, context out, over a `Repo`.

Each memory is a node whose summary is the text. Its properties are the
caller's metadata plus "user" (when the memory belongs to one user) and
"tavo:created_at" (microseconds, for time windows). Its embedding is stored
under the embedder's model name, so one repository can hold the vectors of
several embedders side by side.
"""

import time

from . import embedders
from ._progress import progress_bar
from ._tavo import Repo

# The type asked for; outside bench mode the module stores its default instead.
NTYPE = "Memory"
USER_KEY = "user"
CREATED_KEY = "tavo:created_at"
AUTHOR = "memory"
# Texts embedded per call in add_many: bounds memory and drives the progress bar.
BATCH = 256


def _now_us():
    return time.time_ns() // 1000


def _metadata(props):
    return {k: v for k, v in props.items() if k != USER_KEY and not k.startswith("tavo:")}


def _check_metadata(metadata):
    if metadata is None:
        return {}
    if not isinstance(metadata, dict):
        raise TypeError(f"metadata must be a dict, not {type(metadata).__name__}")
    for key in metadata:
        if key == USER_KEY or (isinstance(key, str) and key.startswith("tavo:")):
            raise ValueError(f"metadata key {key!r} is reserved; pass user=... instead")
    return dict(metadata)


def _check_text(text):
    if not isinstance(text, str):
        raise TypeError(f"text must be a str, not {type(text).__name__}")
    if not text.strip():
        raise ValueError("text must not be empty")
    return text


def scoped_where(where, user):
    """`where` narrowed to one user's memories (None when nothing narrows)."""
    if user is None:
        return dict(where) if where else None
    if not isinstance(user, str):
        raise TypeError(f"user must be a str, not {type(user).__name__}")
    where = dict(where or {})
    alternatives = where.pop("$or", None)
    if USER_KEY in where or any(USER_KEY in alt for alt in alternatives or ()):
        raise ValueError("pass the user either as user=... or in where, not both")
    where[USER_KEY] = user
    if alternatives is None:
        return where
    return {"$or": [{**alt, **where} for alt in alternatives]}


def _entry(node_id, summary, props, **extra):
    entry = {
        "id": node_id,
        "text": summary,
        "metadata": _metadata(props),
        "user": props.get(USER_KEY),
        "created_at": props.get(CREATED_KEY),
    }
    entry.update(extra)
    return entry


class Memory:
    """A text-first memory store: `add` texts, `search` them, get a packed
    `context` for a prompt. In memory when `path` is None, else in the
    repository at `path` (created when missing), or any location `Repo.open`
    accepts."""

    def __init__(self, path=None, *, embedder="default", _repo=None):
        self.embedder = embedders.resolve(embedder)
        if _repo is not None:
            self.repo = _repo
        elif path is None:
            self.repo = Repo.init_memory()
        else:
            self.repo = Repo.open_or_init(str(path))

    def close(self):
        self.repo.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _embed(self, texts):
        rows = self.embedder(list(texts))
        if len(rows) != len(texts):
            raise ValueError(f"embedder returned {len(rows)} vectors for {len(texts)} texts")
        return rows

    def add(self, text, *, user=None, metadata=None):
        """Stores one memory and returns its id."""
        return self.add_many([text], user=user, metadata=[metadata])[0]

    def add_many(self, texts, *, user=None, metadata=None, progress=None):
        """Stores many memories in one commit, embedded in batches; returns
        their ids in order. `metadata` is None or one dict (or None) per text.
        `progress` shows a bar (None: only on a terminal, for large inputs)."""
        texts = [_check_text(t) for t in texts]
        if metadata is None:
            metadata = [None] * len(texts)
        metadata = list(metadata)
        if len(metadata) != len(texts):
            raise ValueError(f"{len(metadata)} metadata entries for {len(texts)} texts")
        if user is not None and not isinstance(user, str):
            raise TypeError(f"user must be a str, not {type(user).__name__}")
        created = _now_us()
        props = []
        for meta in metadata:
            p = _check_metadata(meta)
            if user is not None:
                p[USER_KEY] = user
            p[CREATED_KEY] = created
            props.append(p)
        if not texts:
            return []
        ids = []
        show = progress if progress is not None else len(texts) >= 1000
        with progress_bar(len(texts), "embedding", show) as bar:
            with self.repo.transaction(AUTHOR, f"add {len(texts)} memories") as tx:
                for start in range(0, len(texts), BATCH):
                    chunk = texts[start : start + BATCH]
                    vectors = self._embed(chunk)
                    ids += tx.add_nodes(
                        NTYPE,
                        chunk,
                        props=props[start : start + BATCH],
                        model=self.embedder.model,
                        embeddings=vectors,
                    )
                    bar.update(len(chunk))
        return ids

    def get(self, id):
        """The memory with this id, or None."""
        node = self.repo.get(id)
        if node is None:
            return None
        return _entry(node["node_id"], node["summary"], node["props"])

    def update(self, id, text=None, *, metadata=None):
        """Changes a memory's text (re-embedded) and/or replaces its metadata;
        its user and creation time stay. Returns the memory's id."""
        node = self.repo.get(id)
        if node is None:
            raise KeyError(id)
        props = node["props"]
        kept = {k: v for k, v in props.items() if k == USER_KEY or k.startswith("tavo:")}
        props = {**(_metadata(props) if metadata is None else _check_metadata(metadata)), **kept}
        props["tavo:updated_at"] = _now_us()
        kwargs = {"props": props}
        if text is not None and _check_text(text) != node["summary"]:
            kwargs["summary"] = text
            kwargs["embedding"] = (self.embedder.model, self._embed([text])[0])
        else:
            kwargs["keep_embeddings"] = True
        return self.repo.update_node(AUTHOR, "update memory", id, **kwargs)

    def delete(self, id):
        """Deletes a memory; False when there was none with this id."""
        if self.get(id) is None:
            return False
        return self.repo.delete_node(AUTHOR, "delete memory", id)

    def _retrieve(self, query, user, where, **options):
        vector = self._embed([_check_text(query)])[0]
        return self.repo.retrieve(
            vector=vector,
            model=self.embedder.model,
            where=scoped_where(where, user),
            **options,
        )

    def search(self, query, *, user=None, where=None, limit=10):
        """The memories closest to `query`, best first: dicts of id, text,
        metadata, user, created_at and score."""
        result = self._retrieve(query, user, where, limit=limit)
        return [
            _entry(item.node_id, item.summary, item.props, score=item.score)
            for item in result
        ]

    def context(self, query, *, user=None, token_budget=2000):
        """The memories closest to `query` rendered as prompt text, packed
        best first into `token_budget` tokens."""
        result = self._retrieve(query, user, None, token_budget=token_budget)
        return "\n".join(item.rendered for item in result)

    def history(self, id):
        """Every version of a memory, newest first (a deletion has text None
        and deleted True)."""
        return [
            {
                "text": v["summary"],
                "metadata": _metadata(v["props"]),
                "deleted": v["deleted"],
                "time": v["time"],
                "author": v["author"],
                "message": v["message"],
                "commit": v["commit"],
            }
            for v in self.repo.node_history(id)
        ]

    def log(self, limit=None):
        """The repository's operations, newest first."""
        return self.repo.log(limit=limit)

    def at(self, ref):
        """A read-only `Memory` of the state at an operation id or commit CID."""
        return Memory(embedder=self.embedder, _repo=self.repo.at(ref))
