"""Engine errors as Python exceptions, internal faults and the poisoned repo cell."""

import pytest
from multiformats import CID, multihash

from zudeda import Repo, TavoError

# The CID the test hook puts into its sample errors.
SAMPLE_CID = str(CID("base32", 1, "dag-cbor", multihash.digest(b"sample", "sha2-256")))

RETRIEVAL_NOT_CONFIGURED = (
    "retrieve: no filters or rankers configured. A text query requires an embedder: "
    "`tavo config set embed.provider ollama && tavo config set embed.model nomic-embed-text` "
    "(or pass `--where K=V` / `--label L` for a pure filter query)."
)

# One engine error of each category and kind: the class it is raised as and
# its full message.
ENGINE_ERRORS = [
    ("stable_id_length", ValueError, "id: stable id: expected 16 bytes, got 3"),
    ("stable_id_not_uuid", ValueError, "id: stable id: not a valid uuid: bad"),
    ("multihash", ValueError, "id: multihash: bad"),
    ("cid", ValueError, "id: cid: bad"),
    ("link_codec", ValueError, "id: link: expected codec 0x71, got 0x55"),
    ("encode", ValueError, "codec: encode: bad"),
    ("decode", ValueError, "codec: decode: bad"),
    ("non_canonical", ValueError, "codec: non-canonical form: bad"),
    ("cid_mismatch", TavoError, f"store: cid mismatch: claimed {SAMPLE_CID}, computed {SAMPLE_CID}"),
    ("not_found", TavoError, f"store: not found: {SAMPLE_CID}"),
    ("io", TavoError, "store: io: bad"),
    ("wrong_kind", ValueError, "object: wrong kind: expected 'node', got 'edge'"),
    ("embedding_size_mismatch", ValueError, "object: embedding size mismatch: expected 8 bytes, got 4"),
    ("not_initialized", TavoError, "repo: repository not initialized (op-heads store is empty)"),
    ("stale", TavoError, "repo: stale: observed state is no longer current"),
    ("no_common_ancestor", TavoError, "repo: op-DAG has no common ancestor across the current heads"),
    ("no_match", KeyError, "repo: query found zero matches"),
    (
        "ambiguous_match",
        ValueError,
        "repo: query found multiple matches where exactly one was required",
    ),
    ("index_corruption", TavoError, f"repo: index corruption: bad (cid = {SAMPLE_CID})"),
    ("vector_dim_mismatch", ValueError, "repo: vector dim mismatch: index dim is 3, query dim is 2"),
    ("retrieval_not_configured", ValueError, "repo: " + RETRIEVAL_NOT_CONFIGURED),
    ("sign_missing", TavoError, "sign: no signature attached"),
    ("sign_unsupported_algorithm", TavoError, "sign: unsupported signature algorithm: rsa"),
    ("sign_malformed_public_key", TavoError, "sign: malformed public key"),
    ("sign_malformed_signature", TavoError, "sign: malformed signature"),
    ("sign_verification_failed", TavoError, "sign: signature verification failed"),
    ("sign_encoding", TavoError, "sign: encoding: bad"),
    ("sign_key_revoked", TavoError, "sign: key revoked at 2 \u00b5s (object time: 1 \u00b5s)"),
]

POISONED = "internal repo mutex was poisoned by a previous panic"


@pytest.mark.parametrize("name, cls, message", ENGINE_ERRORS, ids=[e[0] for e in ENGINE_ERRORS])
def test_engine_error_mapping(hooks, name, cls, message):
    repo = Repo.init_memory()
    with pytest.raises(Exception) as info:
        repo._test_hook("error", name)
    assert type(info.value) is cls
    assert info.value.args == (message,)


def _fault_class(repo, action="fault_unlocked"):
    try:
        repo._test_hook(action)
    except BaseException as e:  # noqa: B036 - the class under test is not an Exception
        return e
    raise AssertionError("no internal fault")


def test_internal_fault_class(hooks):
    fault = _fault_class(Repo.init_memory())
    cls = type(fault)
    assert cls.__bases__ == (BaseException,)
    assert not isinstance(fault, Exception)
    assert fault.args == ("test hook: fault without the repo cell",)
    import zudeda

    assert cls not in vars(zudeda).values()
    # One class for every fault.
    assert type(_fault_class(Repo.init_memory(), "fault")) is cls


def test_except_exception_does_not_catch_a_fault(hooks):
    repo = Repo.init_memory()
    with pytest.raises(BaseException) as info:
        try:
            repo._test_hook("fault_unlocked")
        except Exception:
            pytest.fail("an internal fault was caught as an Exception")
    assert not isinstance(info.value, Exception)


def test_fault_under_the_mutex_poisons_the_cell(hooks):
    repo = Repo.init_memory()
    other = Repo.init_memory()
    op_id = repo.op_id()
    fault = _fault_class(repo, "fault")
    assert fault.args == ("test hook: fault while the repo cell is locked",)

    for call in [repo.op_id, repo.head_commit_cid, lambda: repo._test_hook("fault")]:
        with pytest.raises(TavoError) as info:
            call()
        assert info.value.args == (POISONED,)
    # Other repositories are not affected.
    assert other.op_id() != op_id
    assert other.head_commit_cid() is None


def test_fault_outside_the_mutex_does_not_poison(hooks):
    repo = Repo.init_memory()
    op_id = repo.op_id()
    _fault_class(repo, "fault_unlocked")
    _fault_class(repo, "fault_without_gil")
    assert repo.op_id() == op_id


@pytest.mark.skipif(not hasattr(Repo, "_test_hook"), reason="needs the test build's hooks")
def test_hooks_are_inert_without_the_variable(monkeypatch):
    monkeypatch.delenv("TAVO_TEST_HOOKS", raising=False)
    repo = Repo.init_memory()
    with pytest.raises(RuntimeError, match="test hooks are disabled"):
        repo._test_hook("fault")
    assert repo.op_id()
    monkeypatch.setenv("TAVO_TEST_HOOKS", "1")
    with pytest.raises(TavoError):
        repo._test_hook("error", "io")
