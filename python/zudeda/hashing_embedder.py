"""A small deterministic text embedder for demos and tests: no model, no download.

Words and their first five letters are hashed into a fixed number of signed
buckets and the vector is scaled to unit length, so texts that share words or
word pieces point in similar directions. The same text gives the same vector in
every process and on every machine.
"""

import hashlib
import math
import re

MODEL = "hashing-embedder-256"
DIM = 256

_WORD = re.compile(r"[a-z0-9]+")
_STOP = frozenset(
    "a an and are at be by did do does for from has have i in is it me my of on or "
    "our should the their to user was we what when where which who with you your".split()
)


def _features(text):
    for word in _WORD.findall(text.lower()):
        if word in _STOP:
            continue
        yield word, 1.0
        if len(word) > 5:  # e.g. "allergic" and "allergy" share the stem "aller~"
            yield word[:5] + "~", 0.5


def embed(text: str, dim: int = DIM) -> list[float]:
    """The unit-length embedding of `text` (all zeros when it has no words)."""
    vector = [0.0] * dim
    for feature, weight in _features(text):
        h = int.from_bytes(hashlib.blake2b(feature.encode(), digest_size=8).digest(), "little")
        vector[h % dim] += weight if (h >> 63) & 1 else -weight
    norm = math.sqrt(sum(v * v for v in vector))
    return [v / norm for v in vector] if norm else vector
