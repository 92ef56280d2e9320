"""Reads committed blocks through the test hook and decodes them with the
independent `dag-cbor` package (the tests that use it need the `hooks`
fixture)."""

import hashlib

import cbor2
import dag_cbor
from multiformats import CID, multihash


def _decode(raw):
    return None if raw is None else dag_cbor.decode(raw)


def node(repo, node_id):
    """The node block of `node_id` at the head, decoded; None if absent."""
    return _decode(repo._test_hook("node_block", node_id))


def embedding_bucket(repo, node_id):
    """The embedding bucket of the node's current version at the head."""
    return _decode(repo._test_hook("embedding_block", node_id))


def block(repo, cid):
    """Any block by its CID (text or a decoded CID)."""
    return _decode(repo._test_hook("block", bytes(CID.decode(str(cid)))))


def head_commit(repo):
    return block(repo, repo.head_commit_cid())


def operation(repo):
    return block(repo, repo.op_id())


def cid_of(raw):
    """The CID of a block's bytes, computed independently (SHA2-256, DAG-CBOR)."""
    return CID("base32", 1, "dag-cbor", multihash.digest(raw, "sha2-256"))


def cid_text(cid):
    """The text form the module uses (base32), for a CID that dag-cbor decoded."""
    return cid.encode("base32")


def links(value):
    """The binary CIDs linked from a block decoded by cbor2."""
    if isinstance(value, cbor2.CBORTag):
        if value.tag == 42:  # a link: a zero byte, then the binary CID
            assert value.value[:1] == b"\x00"
            yield bytes(value.value[1:])
    elif isinstance(value, dict):
        for v in value.values():
            yield from links(v)
    elif isinstance(value, list):
        for v in value:
            yield from links(v)


def check_reachable(repo, root, verified=None):
    """The number of blocks reachable from `root` (CID text) that are not in
    `verified` (binary CIDs, None for none), each fetched through the module and
    checked against its CID with independent hashing and decoding; fails on a
    missing or damaged one. Adds what it checked to `verified`."""
    verified = set() if verified is None else verified
    root = bytes(CID.decode(str(root)))
    stack = [] if root in verified else [root]
    verified.add(root)
    checked = 0
    while stack:
        cid = stack.pop()
        raw = repo._test_hook("block", cid)
        assert raw is not None, f"missing block {CID.decode(cid)}"
        # Every CID the system mints: version 1, DAG-CBOR, SHA2-256, 32 bytes.
        assert cid[:4] == b"\x01\x71\x12\x20" and len(cid) == 36
        assert cid[4:] == hashlib.sha256(raw).digest(), f"damaged block {CID.decode(cid)}"
        checked += 1
        for link in links(cbor2.loads(raw)):
            if link not in verified:
                verified.add(link)
                stack.append(link)
    return checked
