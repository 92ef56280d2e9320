"""Command line of the package: `python -m zudeda demo`."""

import sys


def main(argv: list[str]) -> int:
    if not argv or argv[0] != "demo":
        print("usage: python -m zudeda demo", file=sys.stderr)
        return 2
    print("zudeda demo: the repository engine is not built yet.")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
