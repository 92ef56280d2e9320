"""The committed cross-check fixtures of the C++ tests are what the reference
packages produce today (tests/fixtures/generate.py), so the C++ tests compare
against independent implementations rather than against a stale copy."""

import importlib.util
import pathlib

import pytest

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"


def load_generator():
    found = importlib.util.spec_from_file_location("fixture_generator", FIXTURES / "generate.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


GENERATOR = load_generator()


@pytest.mark.parametrize("name", sorted(GENERATOR.FILES))
def test_committed_fixture_matches_reference_output(name):
    committed = (FIXTURES / name).read_text(encoding="utf-8")
    assert committed == GENERATOR.render(name), f"regenerate with python3 {FIXTURES}/generate.py"


def test_blake3_fixture_holds_the_published_vectors():
    # Two digests quoted from the published test vectors themselves.
    rows = {
        int(line.split()[0]): line.split()[1:]
        for line in (FIXTURES / "blake3_vectors.txt").read_text().splitlines()
        if line and not line.startswith("#")
    }
    assert rows[0][0].startswith("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262")
    assert rows[0][1].startswith("92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26")
    assert sorted(rows) == GENERATOR.BLAKE3_LENGTHS
