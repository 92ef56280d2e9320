"""zudeda: an embedded, versioned, content-addressed memory store for AI agents."""

from ._tavo import *  # noqa: F401,F403
from ._tavo import __all__ as _native_all
from ._tavo import __version__  # noqa: F401
from .memory import Memory  # noqa: F401

__all__ = [*_native_all, "Memory"]
