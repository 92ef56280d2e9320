"""Type stubs of the native module `zudeda._tavo`."""

from collections.abc import Iterator, Mapping, Sequence
from types import TracebackType
from typing import Any, Literal, SupportsFloat, SupportsIndex, final

from typing_extensions import Buffer, Self

# What a property value may be: None, bool, int, float (or anything with
# __index__ or __float__), or str.
_PropValue = None | bool | int | float | str | SupportsIndex | SupportsFloat

# A hit of Repo.query: {"node_id": str, "ntype": str, "summary": str | None,
# "props": dict of None, bool, int, float and str values}.
_QueryHit = dict[str, Any]

# A vector: a sequence of numbers or a 1-D buffer of numbers (numpy,
# array.array, memoryview); float32 buffers are read without conversion.
_Vector = Sequence[SupportsFloat] | Buffer
# Rows of vectors: a 2-D buffer (rows = nodes) or a sequence of vectors.
_Matrix = Sequence[_Vector] | Buffer

# A `where` filter: {key: value | {"$eq"|"$ne"|"$gt"|"$gte"|"$lt"|"$lte": value,
# "$in": [values]}, ..., "$or": [where, ...]}.
_Where = Mapping[str, Any]

# A sparse vector: {term: weight}, a term an int index or a str token.
_Sparse = Mapping[int | str, SupportsFloat]

# Graph expansion: {"hops": int, "max_added": int, "direction": "out"|"in"|"both",
# "etypes": [str], "ppr": bool | {"damping": float, "iterations": int,
# "tolerance": float}}.
_Expand = Mapping[str, Any]

__all__ = [
    "Repo",
    "Transaction",
    "RetrievedItem",
    "RetrievalResult",
    "TavoError",
    "__version__",
]

__version__: str

class TavoError(RuntimeError):
    """Base class for all tavo-originated exceptions raised from Python."""

@final
class Repo:
    """A tavo repository pinned at the current head operation."""

    @staticmethod
    def init_memory() -> Repo: ...
    @staticmethod
    def open_or_init(
        path: str, *, timeout: SupportsFloat = 0.0, verify_reads: bool = True
    ) -> Repo: ...
    @staticmethod
    def open(
        path: str, *, timeout: SupportsFloat = 0.0, verify_reads: bool = True
    ) -> Repo: ...
    def close(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None = None,
        exc_value: BaseException | None = None,
        traceback: TracebackType | None = None,
    ) -> Literal[False]: ...
    def op_id(self) -> str: ...
    def head_commit_cid(self) -> str | None: ...
    def refresh(self) -> bool: ...
    def transaction(
        self,
        author: str,
        message: str,
        *,
        agent_id: str | None = None,
        task_id: str | None = None,
    ) -> Transaction: ...
    def commit_node(
        self,
        author: str,
        message: str,
        ntype: str,
        summary: str | None = None,
        props: dict[str, _PropValue] | None = None,
        content: bytes | None = None,
        *,
        sparse: _Sparse | None = None,
        agent_id: str | None = None,
        task_id: str | None = None,
    ) -> str: ...
    def delete_node(
        self,
        author: str,
        message: str,
        id: str,
        *,
        with_edges: bool = False,
        agent_id: str | None = None,
        task_id: str | None = None,
    ) -> bool: ...
    def compact(self) -> None: ...
    def update_node(
        self,
        author: str,
        message: str,
        id: str,
        *,
        summary: str | None = None,
        props: dict[str, _PropValue] | None = None,
        embedding: tuple[str, _Vector] | None = None,
        keep_embeddings: bool = False,
        props_merge: bool = False,
        agent_id: str | None = None,
        task_id: str | None = None,
    ) -> str: ...
    def add_edge(
        self,
        author: str,
        message: str,
        src: str,
        dst: str,
        etype: str,
        *,
        props: dict[str, _PropValue] | None = None,
        agent_id: str | None = None,
        task_id: str | None = None,
    ) -> str: ...
    def retrieve(
        self,
        text: str | None = None,
        label: str | None = None,
        vector: _Vector | None = None,
        model: str | None = None,
        token_budget: int | None = None,
        limit: int | None = None,
        vector_weight: SupportsFloat | None = None,
        *,
        where: _Where | None = None,
        sparse: _Sparse | None = None,
        fusion: Literal["score", "rrf"] | None = None,
        sparse_weight: SupportsFloat | None = None,
        candidates: int | None = None,
        since: int | None = None,
        until: int | None = None,
        include_deleted: bool = False,
        expand: _Expand | None = None,
    ) -> RetrievalResult: ...
    def query(
        self,
        label: str | None = None,
        where_eq: dict[str, _PropValue] | None = None,
        limit: int | None = None,
        *,
        where: _Where | None = None,
    ) -> list[_QueryHit]: ...
    def get(
        self, id: str, *, content: bool = False, embeddings: bool = False
    ) -> dict[str, Any] | None: ...
    def edges(
        self,
        id: str,
        *,
        direction: Literal["out", "in", "both"] = "out",
        etype: str | None = None,
        limit: int | None = None,
    ) -> list[dict[str, Any]]: ...
    def log(self, *, limit: int | None = None) -> list[dict[str, Any]]: ...
    def at(self, ref: str) -> Repo: ...
    def diff(self, a: str, b: str | None = None) -> dict[str, list[str]]: ...
    def node_history(self, id: str, *, limit: int | None = None) -> list[dict[str, Any]]: ...
    def reachable_blocks(self, roots: Sequence[str] | None = None) -> list[str]: ...
    def read_blocks(self, cids: Sequence[str]) -> list[bytes | None]: ...
    def put_blocks(self, blocks: Sequence[tuple[str, bytes]]) -> None: ...
    def adopt_heads(self, op_ids: Sequence[str]) -> None: ...
    def verify(self, *, deep: bool = False) -> dict[str, Any]: ...

@final
class Transaction:
    """A write transaction returned by `Repo.transaction(...)`."""

    def add_node(
        self,
        ntype: str,
        summary: str | None = None,
        props: dict[str, _PropValue] | None = None,
        content: bytes | None = None,
        *,
        sparse: _Sparse | None = None,
    ) -> str: ...
    def add_nodes(
        self,
        ntype: str,
        summaries: Sequence[str | None],
        *,
        props: Sequence[dict[str, _PropValue] | None] | None = None,
        model: str | None = None,
        embeddings: _Matrix | None = None,
        content: Sequence[bytes | None] | None = None,
    ) -> list[str]: ...
    def add_embedding_f32(self, model: str, values: _Vector) -> None: ...
    def update_node(
        self,
        id: str,
        *,
        summary: str | None = None,
        props: dict[str, _PropValue] | None = None,
        embedding: tuple[str, _Vector] | None = None,
        keep_embeddings: bool = False,
        props_merge: bool = False,
    ) -> None: ...
    def delete_node(self, id: str, *, with_edges: bool = False) -> None: ...
    def add_edge(
        self, src: str, dst: str, etype: str, *, props: dict[str, _PropValue] | None = None
    ) -> str: ...
    def remove_edge(self, id: str) -> None: ...
    def commit(self) -> str: ...
    def __enter__(self) -> Transaction: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None = None,
        exc_value: BaseException | None = None,
        traceback: TracebackType | None = None,
    ) -> Literal[False]: ...
    def pending_count(self) -> int: ...

@final
class RetrievedItem:
    """One packed retrieval hit. All fields are plain Python types."""

    @property
    def node_id(self) -> str: ...
    @property
    def ntype(self) -> str: ...
    @property
    def summary(self) -> str | None: ...
    @property
    def rendered(self) -> str: ...
    @property
    def tokens(self) -> int: ...
    @property
    def score(self) -> float: ...
    @property
    def props(self) -> dict[str, Any]: ...
    @property
    def cid(self) -> str: ...
    def __repr__(self, /) -> str: ...

@final
class RetrievalResult:
    """A complete retrieval result plus cost metadata."""

    @property
    def items(self) -> list[RetrievedItem]: ...
    @property
    def tokens_used(self) -> int: ...
    @property
    def tokens_budget(self) -> int: ...
    @property
    def dropped(self) -> int: ...
    @property
    def candidates_seen(self) -> int: ...
    def __len__(self, /) -> int: ...
    def __iter__(self, /) -> Iterator[RetrievedItem]: ...
    def __repr__(self, /) -> str: ...
