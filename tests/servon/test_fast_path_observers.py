"""What a caller could use to tell the fast path from the law's NumPy steps, each checked both ways.

Every check runs one situation with the fast path on and forced off (_tesk_runtime.set_fast_path)
and compares what a caller sees: results, exceptions, the state afterwards, and what hooks saw.
"""

import cProfile
import gc
import json
import os
import subprocess
import sys
import threading
import weakref

import numpy as np
import pytest

from .helpers import ADAPTIVE, FIELD_NAMES, PID, PIDXD, TYPES, fields, gains, shape_of
from .test_fast_path import DT, Finalized, positions, restored, run_both, same_value, working_values

runtime = sys.modules["_tesk_runtime"]


def with_fast_path(fast, action):
    """`action()` with the fast path on or off, and how many calls took it."""
    previous = runtime.set_fast_path(fast)
    before = runtime.fast_path_calls()
    try:
        return action(), runtime.fast_path_calls() - before
    finally:
        runtime.set_fast_path(previous)


def attempt(call):
    try:
        return call(), None
    except Exception as exc:  # noqa: BLE001 - the exception is what is compared
        return None, (type(exc), str(exc))


def assert_same_states(a, b):
    for name in a:
        assert same_value(a[name], b[name]), name


# --- the old history is released where the law releases it -------------------------------------


def weakly_watched(controller, history, inner):
    """A weak reference to the history whose callback runs the controller once more."""
    return weakref.ref(history, lambda _ref: inner.append(controller.compute_control(*positions(ADAPTIVE), DT)))


def finalized_base(controller, history, inner):
    """The history becomes a plain view of an array whose finalizer runs the controller once more."""
    owner = np.ndarray.__new__(Finalized, history.shape)
    owner[...] = history
    Finalized.action = lambda: inner.append(controller.compute_control(*positions(ADAPTIVE), DT))
    return np.asarray(owner)


@pytest.mark.parametrize("hook", [weakly_watched, finalized_base], ids=["weak reference", "finalizer of its base"])
def test_code_run_by_releasing_the_old_history_sees_the_laws_state(hook):
    """The law drops the old history right after np.roll, before kp, the integral and the previous
    error change; re-entrant code run by that release must see the same state on both paths."""
    values = working_values(ADAPTIVE, kp=np.array([1.5, -2.0, 0.75]))
    seen = {}
    for fast in (True, False):
        controller = restored(ADAPTIVE, values)
        inner = []
        history = fields(controller)["error_history"]
        keep = hook(controller, history, inner)
        if isinstance(keep, np.ndarray):  # the view replaces the history
            state = fields(controller) | {"error_history": keep}
            controller.__setstate__(tuple(state[name] for name in FIELD_NAMES[ADAPTIVE]))
            del state
            keep = None
        del history
        outer, taken = with_fast_path(fast, lambda: controller.compute_control(*positions(ADAPTIVE), DT))
        assert len(inner) == 1
        seen[fast] = (outer, inner[0], fields(controller), taken)
        del keep
    assert seen[False][3] == 0
    assert same_value(seen[True][0], seen[False][0]) and same_value(seen[True][1], seen[False][1])
    assert_same_states(seen[True][2], seen[False][2])


def test_a_history_released_without_running_code_keeps_the_fast_path():
    """A history someone else keeps alive, or a plain one, is released without running code."""
    values = working_values(ADAPTIVE)
    held = values["error_history"]
    assert run_both(ADAPTIVE, values | {"error_history": held[...]}, *positions(ADAPTIVE), DT) == 1


# --- the recursion limit -------------------------------------------------------------------------


def frame_depth():
    frame, depth = sys._getframe(), 0
    while frame is not None:
        frame, depth = frame.f_back, depth + 1
    return depth


def at_recursion_headroom(headroom, call):
    """`call()` with the recursion limit `headroom` frames above the current depth, or None when the
    interpreter refuses a limit that low."""
    old = sys.getrecursionlimit()
    try:
        sys.setrecursionlimit(frame_depth() + headroom)
    except RecursionError:
        return None
    try:
        return attempt(call)
    finally:
        sys.setrecursionlimit(old)


@pytest.mark.parametrize("cls", TYPES, ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("dt", [DT, 0.0], ids=["dt>0", "dt=0"])
def test_near_the_recursion_limit_the_law_runs(cls, dt):
    values = working_values(cls)
    target, current = positions(cls)
    taken_far_from_the_limit = 0
    for headroom in range(0, 100):
        runs = {}
        for fast in (True, False):
            controller = restored(cls, values)
            result, taken = with_fast_path(
                fast, lambda: at_recursion_headroom(headroom, lambda: controller.compute_control(target, current, dt)))
            runs[fast] = (result, fields(controller), taken)
        if runs[True][0] is None:
            continue
        (fast_result, fast_error), (law_result, law_error) = runs[True][0], runs[False][0]
        assert fast_error == law_error, headroom
        assert same_value(fast_result, law_result) if law_result is not None else fast_result is None
        assert_same_states(runs[True][1], runs[False][1])
        taken_far_from_the_limit = runs[True][2]
    assert taken_far_from_the_limit == 1  # far from the limit the fast path is taken again


# --- dtype metadata --------------------------------------------------------------------------------

WITH_UNIT = np.dtype(np.float64, metadata={"unit": "N*m"})


def metadata_cases(cls):
    names = ["target", "current", "kp", "ki", "kd", "integral", "previous_error"]
    return names + (["error_history"] if cls is ADAPTIVE else [])


@pytest.mark.parametrize(
    "cls, name", [(cls, name) for cls in TYPES for name in metadata_cases(cls)],
    ids=lambda value: getattr(value, "__name__", value))
def test_operands_with_dtype_metadata_get_the_laws_dtypes(cls, name):
    values = working_values(cls)
    target, current = positions(cls)
    if name == "target":
        target = target.astype(WITH_UNIT)
    elif name == "current":
        current = current.astype(WITH_UNIT)
    else:
        values = values | {name: values[name].astype(WITH_UNIT)}
    assert run_both(cls, values, target, current, DT) == 0


def test_an_equal_float64_descriptor_without_metadata_keeps_the_fast_path():
    """Arrays loaded from a pickle carry their own float64 descriptor object, equal to NumPy's."""
    import pickle

    values = {name: pickle.loads(pickle.dumps(value)) for name, value in working_values(PID).items()}
    assert values["kp"].dtype is not np.dtype(np.float64)
    assert run_both(PID, values, *positions(PID), DT) == 1


# --- tracing, profiling and monitoring -------------------------------------------------------------


def numpy_frames(events):
    return [name for name in events if name in ("roll", "mean", "clip", "zeros_like", "_mean", "_clip")]


class Tracer:
    """Records the names of the Python functions called; raises on `fail_on` when given."""

    def __init__(self, fail_on=None):
        self.names, self.fail_on = [], fail_on

    def __call__(self, frame, event, arg):
        if event == "call":
            self.names.append(frame.f_code.co_name)
            if frame.f_code.co_name == self.fail_on:
                raise KeyError(f"hook refused {self.fail_on}")
        return None


def traced(install, uninstall):
    def run(call, tracer):
        install(tracer)
        try:
            return attempt(call)
        finally:
            uninstall()

    return run


def monitored(call, tracer):
    tool = sys.monitoring.PROFILER_ID
    sys.monitoring.use_tool_id(tool, "tesk-test")
    events = sys.monitoring.events

    def on_start(code, offset):
        tracer.names.append(code.co_name)
        if code.co_name == tracer.fail_on:
            raise KeyError(f"hook refused {tracer.fail_on}")

    sys.monitoring.register_callback(tool, events.PY_START, on_start)
    sys.monitoring.set_events(tool, events.PY_START)
    try:
        return attempt(call)
    finally:
        sys.monitoring.set_events(tool, events.NO_EVENTS)
        sys.monitoring.register_callback(tool, events.PY_START, None)
        sys.monitoring.free_tool_id(tool)


def profiled(call, tracer):
    profile = cProfile.Profile()
    profile.enable()
    try:
        result = attempt(call)
    finally:
        profile.disable()
    profile.create_stats()
    tracer.names.extend(name for (_file, _line, name) in profile.stats)
    return result


HOOKS = {
    "settrace": traced(sys.settrace, lambda: sys.settrace(None)),
    "setprofile": traced(sys.setprofile, lambda: sys.setprofile(None)),
    "cProfile": profiled,
    "sys.monitoring": monitored,
}


@pytest.mark.parametrize("hook", HOOKS)
@pytest.mark.parametrize("cls", TYPES, ids=lambda cls: cls.__name__)
def test_hooks_see_the_laws_numpy_calls(cls, hook):
    values = working_values(cls)
    target, current = positions(cls)
    seen = {}
    for fast in (True, False):
        controller, tracer = restored(cls, values), Tracer()
        (result, taken) = with_fast_path(
            fast, lambda: HOOKS[hook](lambda: controller.compute_control(target, current, 0.0), tracer))
        seen[fast] = (result, numpy_frames(tracer.names), fields(controller), taken)
    assert seen[True][3] == 0 and seen[False][3] == 0
    assert "zeros_like" in seen[False][1] and seen[True][1] == seen[False][1]
    assert same_value(seen[True][0][0], seen[False][0][0])
    assert_same_states(seen[True][2], seen[False][2])


@pytest.mark.parametrize("hook", ["settrace", "sys.monitoring"])
def test_a_hook_that_raises_turns_the_call_into_its_exception(hook):
    values = working_values(ADAPTIVE)
    outcomes = {}
    for fast in (True, False):
        controller = restored(ADAPTIVE, values)
        (result, taken) = with_fast_path(
            fast, lambda: HOOKS[hook](lambda: controller.compute_control(*positions(ADAPTIVE), DT), Tracer("roll")))
        outcomes[fast] = (result[1], fields(controller))
    assert outcomes[True][0] == outcomes[False][0] == (KeyError, "'hook refused roll'")
    assert_same_states(outcomes[True][1], outcomes[False][1])


def test_the_fast_path_returns_once_the_hooks_are_gone():
    controller = PID(*gains(PID))
    for hook in HOOKS.values():
        hook(lambda: controller.compute_control(*positions(PID), DT), Tracer())
    assert with_fast_path(True, lambda: controller.compute_control(*positions(PID), DT))[1] == 1


def local_events_seen(code, call):
    """The PY_START and LINE events a breakpoint-like tool with local events on `code` sees."""
    tool, events, seen = sys.monitoring.DEBUGGER_ID, sys.monitoring.events, []
    sys.monitoring.use_tool_id(tool, "tesk-test-breakpoint")
    for event in (events.PY_START, events.LINE):
        sys.monitoring.register_callback(tool, event, lambda *args, event=event: seen.append(event))
    sys.monitoring.set_local_events(tool, code, events.PY_START | events.LINE)
    try:
        result = call()
    finally:
        sys.monitoring.set_local_events(tool, code, events.NO_EVENTS)
        for event in (events.PY_START, events.LINE):
            sys.monitoring.register_callback(tool, event, None)
        sys.monitoring.free_tool_id(tool)
    return result, len(seen)


LOCALLY_WATCHED = {  # a function the law calls, and one NumPy calls on the law's behalf
    "roll": lambda: np.roll._implementation.__code__,
    "zeros_like": lambda: np.zeros_like._implementation.__code__,
    "_mean": lambda: sys.modules["numpy._core._methods"]._mean.__code__,
    "_clip": lambda: sys.modules["numpy._core._methods"]._clip.__code__,
}


@pytest.mark.parametrize("cls", TYPES, ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("watched", LOCALLY_WATCHED)
def test_local_events_on_numpy_code_see_the_laws_calls(cls, watched):
    values = working_values(cls)
    target, current = positions(cls)
    seen = {}
    for fast in (True, False):
        controller = restored(cls, values)

        def calls():
            return [controller.compute_control(target, current, dt) for dt in (DT, 0.0)]

        (results, events), taken = with_fast_path(fast, lambda: local_events_seen(LOCALLY_WATCHED[watched](), calls))
        seen[fast] = (events, results, fields(controller), taken)
    assert seen[True][0] == seen[False][0]
    assert all(same_value(a, b) for a, b in zip(seen[True][1], seen[False][1]))
    assert_same_states(seen[True][2], seen[False][2])
    if cls is ADAPTIVE or watched == "zeros_like":
        assert seen[False][0] > 0
    else:  # the PID law runs none of that code: its calls keep the fast path
        assert seen[True][3] == 2


# --- NumPy functions replaced before the module is imported -----------------------------------------

REPLACED_BEFORE_IMPORT = """
import json, sys
import numpy as np
import numpy._core.fromnumeric, numpy._core.numeric

name, where = sys.argv[1:]
original = getattr(np, name)
calls = []

def counting(*args, **kwargs):
    calls.append(name)
    return original(*args, **kwargs)

def different(*args, **kwargs):
    calls.append(name)
    return original(*args, **kwargs) + 0.5

if where == "np":
    setattr(np, name, counting)
else:  # a function that computes something else, in NumPy's own module as well
    home = numpy._core.numeric if name in ("roll", "zeros_like") else numpy._core.fromnumeric
    setattr(home, name, different)
    setattr(np, name, different)

from tesk.servon import AdaptiveController
runtime = sys.modules["_tesk_runtime"]
runs = []
for fast in (True, False):
    runtime.set_fast_path(fast)
    calls.clear()
    c = AdaptiveController(np.ones(3), np.full(3, 0.25), np.full(3, 0.125))
    out = [c.compute_control(np.array([1.0, -2.0, 3.0]), np.zeros(3), dt).tolist() for dt in (0.01, 0.0, 0.01)]
    runs.append([len(calls), out, [getattr(f, "tolist", lambda: f)() for f in c.__reduce__()[2][:8]]])
print(json.dumps(runs))
"""


@pytest.mark.parametrize("where", ["np", "numpy"], ids=["counting wrapper on np", "other result in numpy"])
@pytest.mark.parametrize("name", ["roll", "mean", "clip", "zeros_like"])
def test_a_numpy_function_replaced_before_import_is_called_as_the_law_calls_it(name, where):
    """Patched before tesk.servon is imported: the replacement sees every call the law makes, and
    the results and state are the law's."""
    done = subprocess.run([sys.executable, "-c", REPLACED_BEFORE_IMPORT, name, where], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    fast, law = json.loads(done.stdout)
    assert law[0] > 0
    assert fast == law


# --- the history rolled in place only under the interpreter's lock ---------------------------------

SMALL, LARGE = 8, 1 << 14  # the large one runs with the lock released


@pytest.fixture
def another_thread():
    """A second thread of the interpreter, alive (and waiting) while the test runs."""
    done = threading.Event()
    thread = threading.Thread(target=done.wait)
    thread.start()
    yield
    done.set()
    thread.join()


def rolled_in_place(n):
    """The object's id tells whether a history nobody else holds was rolled in place: a new history
    is made while the old one is still alive, so its id differs."""
    controller = ADAPTIVE(*gains(ADAPTIVE, (n,)))
    target, current = np.ones(n), np.zeros(n)
    seen = set()
    for _ in range(3):
        before = id(fields(controller)["error_history"])
        assert with_fast_path(True, lambda: controller.compute_control(target, current, DT))[1] == 1
        seen.add(id(fields(controller)["error_history"]) == before)
    assert len(seen) == 1
    return seen.pop()


def test_a_small_history_is_rolled_in_place_with_other_threads_alive(another_thread):
    assert rolled_in_place(SMALL)


def test_a_large_call_rolls_in_place_only_when_it_keeps_the_lock_for_want_of_other_threads():
    """Alone, a large call keeps the lock and rolls in place; with another thread alive it releases
    the lock and writes a new history, which no thread can watch change. In a fresh interpreter:
    other tests leave threads behind (a progress bar's monitor, a cluster's workers)."""
    script = (
        "import threading\n"
        "from tests.servon.test_fast_path_observers import LARGE, rolled_in_place\n"
        "assert threading.active_count() == 1\n"
        "assert rolled_in_place(LARGE)\n"
        "done = threading.Event()\n"
        "thread = threading.Thread(target=done.wait)\n"
        "thread.start()\n"
        "try:\n"
        "    assert not rolled_in_place(LARGE)\n"
        "finally:\n"
        "    done.set()\n"
        "    thread.join()\n"
    )
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    result = subprocess.run([sys.executable, "-c", script], cwd=root, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_history_taken_by_another_thread_never_changes():
    controller = ADAPTIVE(*gains(ADAPTIVE, (LARGE,)))
    target, current = np.linspace(-1.0, 1.0, LARGE), np.zeros(LARGE)
    stop = threading.Event()
    changed = []

    def watch():
        while not stop.is_set():
            history = fields(controller)["error_history"]
            copy = history.copy()
            for _ in range(3):
                threading.Event().wait(0.0005)
                if not np.array_equal(history, copy):
                    changed.append(True)
                    return

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        for _ in range(60):
            controller.compute_control(target, current * np.float64(len(changed)), DT)
    finally:
        stop.set()
        watcher.join()
    gc.collect()
    assert changed == []


# --- the order of updates a reader thread sees -------------------------------------------------------

# The law replaces the history, then adds to kp, then to the integral, then replaces the previous
# error: a reader sees a prefix of those changes, never a later one without the earlier ones.
LAW_ORDER_STATES = {"oooo", "oono", "onno", "nnno", "nnnn"}


def states_a_reader_sees(controller, target, current, calls=12):
    """What a thread polling (integral[0], kp[-1], history, previous error) sees, each marked new or
    old against the state before the call under way. It reads them in the reverse of the law's
    order, so whatever it finds new was written before everything it reads after it."""
    before = [None]
    seen = set()
    stop = threading.Event()

    def old_state():
        state = fields(controller)
        return state["integral"][0], state["kp"][-1], state["error_history"], state["previous_error"]

    def poll():
        while not stop.is_set():
            integral, kp, history, previous = before[0]
            state = fields(controller)
            previous_old = state["previous_error"] is previous
            integral_old = state["integral"][0] == integral
            kp_old = state["kp"][-1] == kp
            history_old = fields(controller)["error_history"] is history
            seen.add("".join("o" if old else "n" for old in (integral_old, kp_old, history_old, previous_old)))

    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    before[0] = old_state()
    reader = threading.Thread(target=poll)
    reader.start()
    try:
        for _ in range(calls):
            controller.compute_control(target, current, DT)
            before[0] = old_state()
    finally:
        stop.set()
        reader.join()
        sys.setswitchinterval(switch)
    return seen


@pytest.mark.parametrize("fast", [True, False], ids=["fast path", "law"])
def test_a_reader_thread_sees_the_laws_order_of_updates(fast):
    n = 1_000_000
    controller = ADAPTIVE(np.ones(n), np.zeros(n), np.zeros(n))
    seen, taken = with_fast_path(fast, lambda: states_a_reader_sees(controller, np.ones(n), np.zeros(n)))
    assert taken == (12 if fast else 0)
    assert seen <= LAW_ORDER_STATES, seen - LAW_ORDER_STATES


# --- state that only the controller holds -----------------------------------------------------------

# Small calls reuse the old previous error (and roll the history in place); the adaptive call of 2,048
# runs with the lock released and takes spare histories; the PID call of 2**17 + 3 streams its outputs.
SEQUENCE_SIZES = [(PID, 3), (PID, (1 << 17) + 3), (PIDXD, 5), (ADAPTIVE, 3), (ADAPTIVE, 2048)]


@pytest.mark.parametrize("cls, n", SEQUENCE_SIZES, ids=lambda value: getattr(value, "__name__", value))
def test_state_only_the_controller_holds_ends_as_the_law_leaves_it(cls, n):
    """A run of calls on controllers whose state nobody else holds, a call sent back to the law by an
    overflow among them: the same results and the same state at the end."""
    rng = np.random.default_rng(n)
    shape = shape_of(cls, n)
    kp = rng.normal(size=shape)
    calls = [(rng.normal(size=shape), rng.normal(size=shape), dt) for dt in (DT, 0.0, DT, -0.5, DT)]
    overflow = np.full(shape, 1e308)  # the error overflows
    calls.insert(3, (overflow, -overflow, DT))
    runs = {}
    for fast in (True, False):
        controller = cls(kp, *gains(cls, shape)[1:])

        def run_all():
            with np.errstate(all="ignore"):
                return [controller.compute_control(t, c, dt) for t, c, dt in calls]

        outputs, taken = with_fast_path(fast, run_all)
        runs[fast] = (outputs, fields(controller), taken)
    assert runs[True][2] == len(calls) - 1 and runs[False][2] == 0
    assert all(same_value(a, b) for a, b in zip(runs[True][0], runs[False][0]))
    assert_same_states(runs[True][1], runs[False][1])
