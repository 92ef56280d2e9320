"""Reads committed blocks through the test hook and decodes them with the
independent `dag-cbor` package (the tests that use it need the `hooks`
fixture)."""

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
