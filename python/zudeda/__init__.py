"""zudeda: an embedded, versioned, content-addressed memory store for AI agents."""

from ._tavo import *  # noqa: F401,F403
from ._tavo import __all__, __version__  # noqa: F401
