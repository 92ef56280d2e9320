"""Type stubs of the native module `zudeda._tavo`."""

from collections.abc import Iterator, Sequence
from types import TracebackType
from typing import Any, Literal, SupportsFloat, SupportsIndex, final

# What a property value may be: None, bool, int, float (or anything with
# __index__ or __float__), or str.
_PropValue = None | bool | int | float | str | SupportsIndex | SupportsFloat

# A hit of Repo.query: {"node_id": str, "ntype": str, "summary": str | None,
# "props": dict of None, bool, int, float and str values}.
_QueryHit = dict[str, Any]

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
    def open_or_init(path: str, *, verify_reads: bool = True) -> Repo: ...
    def op_id(self) -> str: ...
    def head_commit_cid(self) -> str | None: ...
    def transaction(self, author: str, message: str) -> Transaction: ...
    def commit_node(
        self,
        author: str,
        message: str,
        ntype: str,
        summary: str | None = None,
        props: dict[str, _PropValue] | None = None,
        content: bytes | None = None,
    ) -> str: ...
    def delete_node(self, author: str, message: str, id: str) -> bool: ...
    def compact(self) -> None: ...
    def update_node(
        self,
        author: str,
        message: str,
        id: str,
        *,
        summary: str | None = None,
        props: dict[str, _PropValue] | None = None,
    ) -> str: ...
    def retrieve(
        self,
        text: str | None = None,
        label: str | None = None,
        vector: Sequence[SupportsFloat] | None = None,
        model: str | None = None,
        token_budget: int | None = None,
        limit: int | None = None,
        vector_weight: SupportsFloat | None = None,
    ) -> RetrievalResult: ...
    def query(
        self,
        label: str | None = None,
        where_eq: dict[str, _PropValue] | None = None,
        limit: int | None = None,
    ) -> list[_QueryHit]: ...

@final
class Transaction:
    """A write transaction returned by `Repo.transaction(...)`."""

    def add_node(
        self,
        ntype: str,
        summary: str | None = None,
        props: dict[str, _PropValue] | None = None,
        content: bytes | None = None,
    ) -> str: ...
    def add_embedding_f32(self, model: str, values: Sequence[SupportsFloat]) -> None: ...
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
