"""Text embedders for `Memory`: the default offline model and the hashing fallback.

An embedder is any callable from a list of texts to a 2-D array of float32
(one row per text; a numpy array or a list of rows), with two attributes:
`model` (the name its vectors are stored under) and `dim` (the row length).
"""

import os

from . import hashing_embedder

INSTALL_HINT = (
    "the default embedder needs the optional package: pip install 'zudeda[embed]'"
    " (or pass embedder=zudeda.embedders.HashingEmbedder() or an embedder of your own)"
)


class HashingEmbedder:
    """The dependency-free fallback: `hashing_embedder` over a batch."""

    model = hashing_embedder.MODEL
    dim = hashing_embedder.DIM

    def __call__(self, texts):
        return [hashing_embedder.embed(text) for text in texts]


class WordLlamaEmbedder:
    """A small static-embedding model whose weights ship inside its wheel: it
    loads from the installed package and never reaches the network."""

    model = "wordllama-l2-supercat-256"
    dim = 256

    def __init__(self):
        try:
            import wordllama
        except ImportError as e:
            raise ImportError(INSTALL_HINT) from e
        # Pointed at its own package folder, which holds the weights and the
        # tokenizer file, the loader finds everything and downloads nothing.
        self._model = wordllama.WordLlama.load(
            cache_dir=os.path.dirname(wordllama.__file__), disable_download=True, dim=self.dim
        )

    def __call__(self, texts):
        return self._model.embed(list(texts), norm=True)


_default = None


def default_embedder():
    """The process's shared instance of the default embedder (loaded once)."""
    global _default
    if _default is None:
        _default = WordLlamaEmbedder()
    return _default


def resolve(embedder):
    """An embedder from what `Memory` accepts: "default", "hashing" or an
    embedder object."""
    if embedder == "default":
        return default_embedder()
    if embedder == "hashing":
        return HashingEmbedder()
    if isinstance(embedder, str) or not callable(embedder):
        raise ValueError(
            f"embedder must be 'default', 'hashing' or a callable with model and dim, got {embedder!r}"
        )
    for attr in ("model", "dim"):
        if not hasattr(embedder, attr):
            raise ValueError(f"embedder {embedder!r} has no attribute {attr!r}")
    return embedder
