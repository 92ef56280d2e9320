"""Progress bars for long work: shown only on a terminal, and only when tqdm
is installed; otherwise a bar that does nothing."""

import contextlib
import sys


class _NoBar:
    def update(self, n=1):
        pass


@contextlib.contextmanager
def progress_bar(total, description, enabled=True, stream=None):
    """A bar over `total` units when `enabled` and `stream` (standard error by
    default) is a terminal."""
    stream = stream or sys.stderr
    if not enabled or not getattr(stream, "isatty", lambda: False)():
        yield _NoBar()
        return
    try:
        from tqdm import tqdm
    except ImportError:
        yield _NoBar()
        return
    with tqdm(total=total, desc=description, file=stream, leave=False) as bar:
        yield bar
