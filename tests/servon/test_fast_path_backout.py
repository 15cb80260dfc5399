"""Calls the fast path backs out of (a NaN in the signal, a floating-point flag): each runs the law,
in its own interpreter where a fault would kill it, with other threads alive and sharing controllers."""

import gc
import subprocess
import sys
import textwrap
import threading
import tracemalloc

import numpy as np
import pytest

from tesk.servon import AdaptiveController

runtime = sys.modules["_tesk_runtime"]

# Large enough for the fused loop to run with the interpreter's lock released.
SIZES = "(2000, 3000, 4000, 5000, 2000, 3000)"

SETUPS = {
    "nan_signal_with_a_second_thread": """
        threading.Thread(target=threading.Event().wait, daemon=True).start()
        def call(n):
            c = AdaptiveController(np.ones(n), np.zeros(n), np.zeros(n))
            t = np.ones(n); t[0] = np.nan
            with np.errstate(invalid="ignore"):
                c.compute_control(t, np.zeros(n), 0.01)
    """,
    "underflow_with_a_second_thread": """
        threading.Thread(target=threading.Event().wait, daemon=True).start()
        def call(n):
            c = AdaptiveController(np.ones(n), np.zeros(n), np.zeros(n))
            c.compute_control(np.full(n, 1e-300), np.zeros(n), 1e-300)
    """,
    "history_shared_by_a_copy": """
        def call(n):
            c = AdaptiveController(np.ones(n), np.zeros(n), np.zeros(n))
            keep.append(copy.copy(c))
            t = np.ones(n); t[0] = np.nan
            with np.errstate(invalid="ignore"):
                c.compute_control(t, np.zeros(n), 0.01)
    """,
    "threads_backing_out_together": """
        def backing_out(n):
            c = AdaptiveController(np.ones(n), np.zeros(n), np.zeros(n))
            for _ in range(40):
                c.compute_control(np.full(n, 1e-300), np.zeros(n), 1e-300)
        def call(n):
            workers = [threading.Thread(target=backing_out, args=(n + k,)) for k in range(4)]
            for w in workers: w.start()
            for w in workers: w.join()
    """,
}


@pytest.mark.parametrize("setup", SETUPS.values(), ids=SETUPS.keys())
def test_backed_out_calls_run_the_law_without_fault(setup):
    script = "\n".join([
        "import copy, threading, numpy as np",
        "from tesk.servon import AdaptiveController",
        "keep = []",
        textwrap.dedent(setup),
        f"for n in {SIZES}:",
        "    call(n)",
        "print('done')",
    ])
    done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", script], capture_output=True, text=True,
                          timeout=300)
    assert (done.returncode, done.stdout.strip()) == (0, "done"), done.stderr[-3000:]


# --- the spares a backed-out call leaves --------------------------------------------------------

N = 4096  # ten rows of it run with the lock released
HISTORY_BYTES = 10 * N * 8


@pytest.fixture
def another_thread():
    """With a second thread alive a large call writes a fresh history, which it pools when it backs out."""
    done = threading.Event()
    thread = threading.Thread(target=done.wait)
    thread.start()
    yield
    done.set()
    thread.join()


def backing_out_controllers(count):
    """Controllers whose state holds a NaN, so that every call backs out to the law."""
    controllers = [AdaptiveController(np.ones(N), np.zeros(N), np.zeros(N)) for _ in range(count)]
    target, current = np.ones(N), np.zeros(N)
    target[0] = np.nan
    with np.errstate(invalid="ignore"):
        for controller in controllers:
            for _ in range(3):
                controller.compute_control(target, current, 0.01)
    return controllers


def memory_kept(fast, action):
    """The bytes NumPy and the interpreter still hold after `action()`, with the fast path on or off."""
    previous = runtime.set_fast_path(fast)
    gc.collect()
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        kept = action()  # noqa: F841 - what the action returns stays alive until measured
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
        runtime.set_fast_path(previous)


@pytest.mark.usefixtures("another_thread")
def test_spares_go_with_their_controller():
    def run_and_drop():
        controllers = backing_out_controllers(2)
        del controllers

    kept = {fast: memory_kept(fast, run_and_drop) for fast in (True, False)}
    assert kept[True] < HISTORY_BYTES // 4, kept


@pytest.mark.usefixtures("another_thread")
def test_at_most_two_spares_are_kept():
    kept = {fast: memory_kept(fast, lambda: backing_out_controllers(6)) for fast in (True, False)}
    assert kept[True] - kept[False] <= 2 * HISTORY_BYTES + HISTORY_BYTES // 4, kept
