"""Type stubs of the native module `zudeda._tavo`."""

from typing import final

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
    def op_id(self) -> str: ...
    def head_commit_cid(self) -> str | None: ...

@final
class Transaction:
    """A write transaction returned by `Repo.transaction(...)`."""

@final
class RetrievedItem:
    """One packed retrieval hit. All fields are plain Python types."""

@final
class RetrievalResult:
    """A complete retrieval result plus cost metadata."""
