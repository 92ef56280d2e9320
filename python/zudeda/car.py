"""CARv1 archives of a repository: a DAG-CBOR header {"roots": [CID],
"version": 1}, then one section per block, each a varint length followed by
the binary CID and the block bytes."""

from . import dagcbor
from ._progress import progress_bar

# Blocks read from or put into the repository per call.
BATCH = 1024


def export_car(repo, out, *, progress=False):
    """Writes every block reachable from the repository's current operation
    (a view's own) to the binary stream `out`, the operation as the root.
    Returns (root CID text, blocks written)."""
    cids = repo.reachable_blocks()
    root = cids[0]
    header = dagcbor.encode({"roots": [dagcbor.CID(dagcbor.cid_bytes(root))], "version": 1})
    out.write(dagcbor.varint(len(header)) + header)
    with progress_bar(len(cids), "export", progress) as bar:
        for start in range(0, len(cids), BATCH):
            batch = cids[start : start + BATCH]
            for cid, block in zip(batch, repo.read_blocks(batch)):
                if block is None:  # only when the store changed under the walk
                    raise ValueError(f"block {cid} vanished during the export")
                binary = dagcbor.cid_bytes(cid)
                out.write(dagcbor.varint(len(binary) + len(block)) + binary + block)
            bar.update(len(batch))
    return root, len(cids)


def read_header(stream):
    """The root CID texts of a CAR stream positioned at its start."""
    length = dagcbor.read_varint(stream)
    if length is None:
        raise ValueError("not a CAR file: empty")
    raw = stream.read(length)
    if len(raw) != length:
        raise ValueError("not a CAR file: truncated header")
    try:
        header = dagcbor.decode(raw)
    except (ValueError, UnicodeDecodeError) as e:
        raise ValueError(f"not a CAR file: {e}") from None
    if not isinstance(header, dict) or header.get("version") != 1:
        raise ValueError("not a CARv1 file: the header's version is not 1")
    roots = header.get("roots")
    if not isinstance(roots, list) or not roots or not all(isinstance(r, dagcbor.CID) for r in roots):
        raise ValueError("not a CARv1 file: the header has no roots")
    return [str(r) for r in roots]


def read_sections(stream):
    """Yields (CID text, block bytes) for each section after the header."""
    while True:
        length = dagcbor.read_varint(stream)
        if length is None:
            return
        data = stream.read(length)
        if len(data) != length:
            raise ValueError("truncated CAR section")
        cid, block = dagcbor.read_cid_prefix(data)
        yield dagcbor.cid_text(cid), bytes(block)


def import_car(repo, stream, *, progress=False, total_bytes=None):
    """Stores every block of a CAR stream (each checked against its CID) and
    moves the repository to its roots (merged with what it holds). Returns
    (root CID texts, blocks read)."""
    roots = read_header(stream)
    count = 0
    batch = []
    with progress_bar(total_bytes or 0, "import", progress and bool(total_bytes)) as bar:
        for cid, block in read_sections(stream):
            batch.append((cid, block))
            if len(batch) == BATCH:
                repo.put_blocks(batch)
                bar.update(sum(len(b) + 40 for _, b in batch))
                count += len(batch)
                batch = []
        repo.put_blocks(batch)
        count += len(batch)
    repo.adopt_heads(roots)
    return roots, count
