#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into tests/fuzz/corpus/<target>/.

Block and chunk seeds come from the encoding fixtures in tests/fixtures (made by
independent encoders); each block seed is the decoder's selector byte followed by
the block. The lode file seeds are written by lode_file_fuzz itself: run with
LODE_FUZZ_DUMP, it saves the file it leaves behind, so each seed is a real file a
few commits old. Run after building the fuzz targets (./run fuzz does both):
  python3 tests/fuzz/make_corpus.py BUILD_DIR
"""

import hashlib
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
FIXTURES = HERE.parent / "fixtures"
CORPUS = HERE / "corpus"

# Selector byte of each decoder in block_fuzz.cc.
BLOCK_SELECTORS = {
    "node": 1,
    "edge": 2,
    "commit": 3,
    "operation": 4,
    "view": 5,
    "embedding_bucket": 6,
    "adjacency_bucket": 7,
    "incoming_adjacency_bucket": 8,
    "index_set": 9,
}


def fixture_rows(path):
    for line in path.read_text().splitlines():
        if line and not line.startswith("#"):
            yield line.split()


def save(target, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)


def selector(name):
    for prefix, sel in sorted(BLOCK_SELECTORS.items(), key=lambda kv: -len(kv[0])):
        if name.startswith(prefix):
            return sel
    raise SystemExit(f"no decoder for fixture {name}")


def block_seeds():
    for path in (FIXTURES / "model_blocks.txt", FIXTURES / "index" / "blocks.txt"):
        for name, block_hex, _cid in fixture_rows(path):
            save("block", bytes([selector(name)]) + bytes.fromhex(block_hex))
    for row in fixture_rows(FIXTURES / "cbor_values.txt"):
        save("block", b"\x00" + bytes.fromhex(row[1]))
    for row in fixture_rows(FIXTURES / "cids.txt"):
        save("block", b"\x0a" + bytes.fromhex(row[2]))
    save("block", b"\x0a" + b"0189d7c0-3e5b-7cc1-a9f2-0123456789ab")


def chunk_seeds():
    for _name, block_hex, _cid in fixture_rows(FIXTURES / "prolly" / "chunks.txt"):
        save("chunk", bytes.fromhex(block_hex))


def lode_seeds(build_dir):
    fuzzer = pathlib.Path(build_dir) / "tests" / "fuzz" / "lode_file_fuzz"
    with tempfile.TemporaryDirectory() as tmp:
        image = b""
        # Mode bits: 4 durable commit; the first file is new, each next one grows it.
        for mode in (4, 0, 4, 4):
            src = pathlib.Path(tmp) / "in"
            src.write_bytes(bytes([mode]) + image)
            out = pathlib.Path(tmp) / "out"
            env = dict(os.environ, LODE_FUZZ_DUMP=str(out))
            subprocess.run([str(fuzzer), str(src)], env=env, check=True, capture_output=True)
            image = out.read_bytes()
            save("lode_file", bytes([mode]) + image)
            save("lode_file", bytes([mode | 1]) + image)  # as if not closed cleanly
    # Page seeds: the header and the first pages of the last file, under each reader.
    page = 512
    save("lode_page", bytes([2, 0, 0]) + image[:320])
    for at in range(page, min(len(image), 8 * page), page):
        for sel, widths in ((0, (0x80, 0x80)), (1, (0x80, 0)), (1, (16, 0))):
            save("lode_page", bytes([sel, *widths]) + image[at : at + page])


def pyargs_seeds():
    # Action byte, then length-prefixed fields (see pyargs_harness.py).
    def field(b):
        return bytes([len(b)]) + b

    add = bytes([0]) + field(b"agent") + field(b"note") + field(b"Memory") + bytes([1])
    add += field(b"The user is vegetarian.") + bytes([1, 1]) + field(b"topic") + bytes([9])
    add += field(b"food") + bytes([1]) + field(b"content")
    save("pyargs", add)
    node_id = b"0189d7c0-3e5b-7cc1-a9f2-0123456789ab"
    save("pyargs", bytes([2]) + field(b"a") + field(b"m") + field(node_id))
    query = bytes([4, 1]) + field(b"Memory") + bytes([1, 1]) + field(b"k")
    save("pyargs", query + bytes([2]) + field(b"\x05"))
    save("pyargs", bytes([5, 1]) + field(b"vegetarian food") + bytes([0, 6, 2]))
    # Two nodes with zero-dimensional embeddings, then a vector retrieval over them.
    node = bytes([0]) + field(b"a") + field(b"m") + field(b"T") + bytes([1]) + field(b"s")
    node += bytes([0, 0, 0]) + field(b"m") + bytes([0, 0])
    ret = bytes([5, 1]) + field(b"x") + bytes([0, 6, 0, 1]) + field(b"m") + bytes([0, 0, 0])
    save("pyargs", node + node + ret)


def main():
    build_dir = sys.argv[1] if len(sys.argv) > 1 else "build-fuzz"
    block_seeds()
    chunk_seeds()
    lode_seeds(build_dir)
    pyargs_seeds()


if __name__ == "__main__":
    main()
