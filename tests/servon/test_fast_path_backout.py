"""Calls the fast path backs out of (a NaN in the signal, a floating-point flag): each runs the law,
in its own interpreter where a fault would kill it, with other threads alive and sharing controllers."""

import subprocess
import sys
import textwrap

import pytest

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
