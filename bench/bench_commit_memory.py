"""Peak memory of one commit carrying a large content, as a multiple of the
content's size: the growth of the process's peak RSS over what it held just
before the commit (the content itself included), in memory and on a file.

Usage: python3 bench/bench_commit_memory.py [MiB] (default 256)
"""

import os
import subprocess
import sys
import tempfile
import textwrap

CHILD = textwrap.dedent(
    """
    import resource, sys
    from zudeda import Repo
    size, path = int(sys.argv[1]) << 20, sys.argv[2]
    repo = Repo.init_memory() if path == "-" else Repo.open_or_init(path)
    repo.commit_node("a", "m", "Memory", summary="warm up")
    content = bytes(size)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    repo.commit_node("a", "m", "Memory", summary="big", content=content)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print((after - before) * 1024 / size)
    """
)


def growth(mib, path):
    done = subprocess.run(
        [sys.executable, "-c", CHILD, str(mib), path], capture_output=True, text=True, check=True
    )
    return float(done.stdout)


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    print(f"peak RSS growth of one commit with a {mib} MiB content, in multiples of it")
    print(f"  in memory: {growth(mib, '-'):.2f}x")
    with tempfile.TemporaryDirectory() as d:
        print(f"  on a file: {growth(mib, os.path.join(d, 'repo.lode')):.2f}x")


if __name__ == "__main__":
    main()
