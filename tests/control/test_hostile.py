"""tesk.control.PID under hostile Python code and threads: buffers of the caller's, re-entrant
finalizers, getters racing setters, a reconstruction whose state is cleared under it, and
concurrent steps of one controller. Each case that once crashed runs in a fresh interpreter."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tesk.control import PID


def run_fresh(code):
    """Runs `code` in a fresh interpreter with warnings as errors; returns its output lines."""
    done = subprocess.run([sys.executable, "-W", "error", "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


# --- the controller keeps private copies ---------------------------------------------------------

def test_a_read_only_page_given_as_state_is_copied_not_written():
    lines = run_fresh("""
        import mmap
        import numpy as np
        from tesk.control import PID
        page = mmap.mmap(-1, mmap.PAGESIZE, prot=mmap.PROT_READ)
        view = memoryview(page).cast("d")
        pid = PID(1.0, 1.0, dt=0.1, shape=(len(view),))
        pid.integral = view
        pid.reset(output=0.5, setpoint=view, measurement=view)
        for _ in range(3):
            pid.step(1.0, 0.0)
        print(bytes(page) == bytes(mmap.PAGESIZE), round(float(pid.integral[0]), 12))
    """)
    assert lines == ["True 0.8"]


def test_buffers_of_the_caller_cannot_change_what_the_controller_holds():
    lines = run_fresh("""
        import math
        import numpy as np
        from tesk.control import PID
        kp, dt, held = np.ones(4), np.full(4, 0.1), np.ones(4)
        immutable = bytes(np.full(4, 2.0))

        class Keeps:
            def __array__(self, dtype=None, copy=None):
                return held

        pid = PID(memoryview(kp), Keeps(), dt=memoryview(dt), shape=(4,))
        kp[0], dt[1], held[2] = math.nan, -1.0, math.inf
        pid.reset(setpoint=memoryview(immutable).cast("d"), measurement=0.0)
        u = pid.step(2.0, 0.0, out=kp)  # kp's memory is the caller's: the controller has its own copy
        print(u is kp, u.tolist(), pid.kp.tolist(), pid.ki.tolist(), pid.dt.tolist(), bytes(np.full(4, 2.0)) == immutable)
    """)
    assert lines == ["True [2.0, 2.0, 2.0, 2.0] [1.0, 1.0, 1.0, 1.0] [1.0, 1.0, 1.0, 1.0] [0.1, 0.1, 0.1, 0.1] True"]


# --- finalizers run only once the controller is consistent ---------------------------------------

@pytest.mark.parametrize("how", ["reinit", "step"])
def test_finalizers_of_replaced_values_see_a_whole_controller(how):
    lines = run_fresh(f"""
        import gc
        import numpy as np
        from tesk.control import PID
        pid = PID(1.0, 1.0, dt=0.1, shape=(8,))

        class Evil(np.ndarray):
            def __del__(self):
                if "{how}" == "reinit":
                    pid.__init__(np.ones(1000), dt=0.1)
                else:
                    pid.step(1.0, 0.0)

        def evil(value):
            return np.full(8, value).view(Evil)

        for change in (lambda: pid.reset(output=evil(0.5), setpoint=evil(1.0), measurement=evil(0.0)),
                       lambda: setattr(pid, "output_limits", (evil(-1.0), evil(1.0))),
                       lambda: setattr(pid, "tracking_time", evil(0.5)),
                       lambda: setattr(pid, "kp", evil(2.0)),
                       lambda: pid.__init__(evil(1.0), dt=evil(0.1))):
            try:
                change()
            except (ValueError, RuntimeError):
                pass  # refused because the shape changed meanwhile: the controller is as it was
            gc.collect()
            n = pid.shape[0]
            u = pid.step(np.ones(n), np.zeros(n))
            assert u.shape == pid.integral.shape == pid.last_setpoint.shape == (n,)
        print("consistent")
    """)
    assert lines == ["consistent"]


# --- threads: reads, writes and steps of one controller are serialised --------------------------

def test_getters_racing_resets_read_whole_arrays():
    lines = run_fresh("""
        import threading
        import numpy as np
        from tesk.control import PID
        n = 2**21
        pid = PID(1.0, 1.0, dt=0.1, shape=(n,))
        pid.reset(output=1.0)
        stop = threading.Event()
        torn = []

        def read():
            while not stop.is_set():
                value = pid.integral
                if value[0] != value[-1]:
                    torn.append(1)
            if pid.terms[1][0] != pid.terms[1][-1]:
                torn.append(1)

        def write():
            for k in range(100):
                pid.reset(output=float(k % 2))
            stop.set()

        threads = [threading.Thread(target=read) for _ in range(3)] + [threading.Thread(target=write)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(len(torn))
    """)
    assert lines == ["0"]


def test_concurrent_steps_of_one_controller_are_serialised():
    lines = run_fresh("""
        import threading
        import numpy as np
        from tesk.control import PID
        n = 2**22
        r, y = np.ones(n), np.zeros(n)
        bad = 0
        for trial in range(5):
            pid = PID(0.0, 1.0, dt=1.0, anti_windup="none", shape=(n,))
            barrier = threading.Barrier(2)

            def one_step():
                barrier.wait()
                pid.step(r, y)

            threads = [threading.Thread(target=one_step) for _ in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            bad += int(not (pid.integral == 2.0).all())
        print(bad)
    """)
    assert lines == ["0"]


# --- reconstruction holds what it reads ----------------------------------------------------------

def test_reconstruction_survives_its_state_being_cleared_under_it():
    lines = run_fresh("""
        import gc
        import numpy as np
        import tesk.control as control
        from tesk.control import PID
        _, version, state = PID(np.ones(2), 1.0, dt=0.5).__reduce__()[1]

        class Clears:
            def __array__(self, dtype=None, copy=None):
                for holder in gc.get_referrers(self):
                    if isinstance(holder, dict):
                        holder.clear()
                gc.collect()
                return np.full(2, 3.0)

        state["kd"] = Clears()
        state["integral"] = np.full(2, 0.25)  # held by the state dict alone
        pid = control._reconstruct(PID, version, state)
        print(pid.kd.tolist(), pid.integral.tolist(), state == {})
    """)
    assert lines == ["[3.0, 3.0] [0.25, 0.25] True"]


def test_indexing_copies_the_loops_without_the_pickled_form_and_keeps_subclass_attributes():
    class Tagged(PID):
        def __reduce__(self):
            raise AssertionError("indexing must not pickle")

    pid = Tagged([1.0, 2.0, 3.0], 0.5, dt=0.1, output_rate_limit=[1.0, 2.0, 3.0], shape=(3,))
    pid.tag = "arm"
    pid.step(1.0, [0.1, 0.2, 0.3])
    part = pid[1:]
    assert type(part) is Tagged and part.tag == "arm" and part.shape == (2,)
    assert part.kp.tolist() == [2.0, 3.0] and part.output_rate_limit.tolist() == [2.0, 3.0]
    assert part.ki == 0.5 and part.integral.tolist() == pid.integral[1:].tolist()
    assert part.last_output.tolist() == pid.last_output[1:].tolist()
    assert np.array_equal(part.step(1.0, 0.0), pid.step(1.0, 0.0)[1:])


def test_the_python_helpers_are_held_once_taken(monkeypatch):
    import importlib
    import sys

    import tesk.control._forms as forms

    pid = PID(1.0, shape=(4,))
    monkeypatch.setitem(sys.modules, "tesk.control._slicing", None)
    monkeypatch.setitem(sys.modules, "tesk.control._forms", None)
    assert pid[2:].shape == (2,) and PID.from_standard(2.0, 4.0).ki == 0.5
    monkeypatch.undo()
    importlib.reload(forms)
    assert PID.from_standard(2.0, 4.0).ki == 0.5
