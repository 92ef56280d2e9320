"""Engine calls without the interpreter lock, and waiting for a busy repo cell."""

import threading
import time

from zudeda import Repo

HOLD = 0.6


def _main_thread_delay(start_background):
    """How long a tiny piece of Python work takes in this thread while the
    background call runs."""
    entered = threading.Event()
    thread = start_background(entered)
    entered.wait()
    time.sleep(0.05)  # let the background thread get into the engine call
    t0 = time.monotonic()
    sum(range(1000))
    delay = time.monotonic() - t0
    thread.join()
    return delay


def _background(fn):
    def start(entered):
        def run():
            entered.set()
            fn()

        t = threading.Thread(target=run)
        t.start()
        return t

    return start


def test_engine_call_releases_the_gil(hooks):
    repo = Repo.init_memory()
    delay = _main_thread_delay(_background(lambda: repo._test_hook("sleep_without_gil", HOLD)))
    assert delay < HOLD / 2


def test_waiting_for_the_repo_cell_releases_the_gil(hooks):
    repo = Repo.init_memory()
    expected = repo.op_id()
    results = []

    def holder_and_waiter(entered):
        holder = threading.Thread(target=lambda: repo._test_hook("hold_lock_without_gil", HOLD))
        holder.start()
        time.sleep(0.05)
        waiter = threading.Thread(target=lambda: results.append(repo.op_id()))
        waiter.start()
        entered.set()

        class Both:
            def join(self):
                holder.join()
                waiter.join()

        return Both()

    delay = _main_thread_delay(holder_and_waiter)
    assert delay < HOLD / 2
    assert results == [expected]
