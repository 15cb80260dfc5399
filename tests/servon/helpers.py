"""Helpers shared by the test modules: the types, working arguments, reading the fields, tracebacks, re-entry.

The servon test modules import this as `.helpers`.
"""

import os
import pickle
import subprocess
import sys
import weakref

import numpy as np

import tesk.servon as servon_module

PID = servon_module.PIDController
PIDXD = servon_module.PIDControllerXd
ADAPTIVE = servon_module.AdaptiveController
TYPES = [PID, PIDXD, ADAPTIVE]

# The fields in pickled-state order.
PID_FIELDS = ("integral", "kd", "ki", "kp", "previous_error")
ADAPTIVE_FIELDS = (
    "error_history", "integral", "kd", "ki", "kp", "learning_rate", "max_adjustment", "previous_error",
)
FIELD_NAMES = {PID: PID_FIELDS, PIDXD: PID_FIELDS, ADAPTIVE: ADAPTIVE_FIELDS}
FIELD_COUNT = {cls: len(names) for cls, names in FIELD_NAMES.items()}

TESTS_DIR = os.path.dirname(__file__)


# Parameter names of the entry points, as binding knows them.
INIT_PARAMETERS = {
    PID: ("kp", "ki", "kd"),
    PIDXD: ("kp", "ki", "kd"),
    ADAPTIVE: ("initial_kp", "initial_ki", "initial_kd", "learning_rate", "max_adjustment"),
}
COMPUTE_PARAMETERS = ("target_position", "current_position", "dt")
UNPICKLE_PARAMETERS = ("__pyx_type", "__pyx_checksum", "__pyx_state")

# What any entry point may raise for bad input: the documented errors (NumPy's subclass them) and
# NumPy's floating-point, casting and deprecation warnings, which this suite raises as errors.
DOCUMENTED_ERRORS = (
    TypeError,
    ValueError,
    AttributeError,
    IndexError,
    OverflowError,
    NameError,
    pickle.PickleError,
    RuntimeWarning,
    DeprecationWarning,
)


def controller_type(controller):
    """The controller type an object is, or derives from (a Python subclass counts as its base)."""
    return type(controller).__mro__[-2]


# --- working arguments ------------------------------------------------------------------------


def shape_of(cls, n=3):
    return (2, n) if cls is PIDXD else (n,)


def gains(cls, shape=None):
    """Constructor arguments of a working controller; the three gains differ so a swap would show."""
    shape = shape_of(cls) if shape is None else shape
    kp, ki, kd = (np.full(shape, value) for value in (1.5, 0.25, 0.125))
    return (kp, ki, kd, 0.01, 0.1) if cls is ADAPTIVE else (kp, ki, kd)


def working(cls):
    return cls(*gains(cls))


# --- the fields, read through __reduce__ (the only window onto them) --------------------------


def state_of(controller):
    """The pickled state tuple: the fields, and the instance dict last for a subclass that has one."""
    recipe = controller.__reduce__()
    return recipe[2] if len(recipe) == 3 else recipe[1][2]


def fields_of(controller):
    """The fields in pickled-state order, as a tuple."""
    return state_of(controller)[: FIELD_COUNT[controller_type(controller)]]


def fields(controller):
    """The fields by name."""
    return dict(zip(FIELD_NAMES[controller_type(controller)], state_of(controller)))


def bits_equal(actual, expected):
    """Same class, dtype, shape and the very same bits (NaN positions and signed zeros included)."""
    return (
        type(actual) is np.ndarray
        and actual.dtype == expected.dtype
        and actual.shape == expected.shape
        and np.array_equal(
            np.ascontiguousarray(actual).view(np.uint64), np.ascontiguousarray(expected).view(np.uint64)
        )
    )


def snapshot(controller):
    """Each field's object and a copy of its value at this moment, by name."""
    return {
        name: (obj, obj.copy() if isinstance(obj, np.ndarray) else obj) for name, obj in fields(controller).items()
    }


def assert_fields_kept(controller, before, names=None):
    """The named fields (all by default) still hold the objects of `before` with the same values."""
    now = fields(controller)
    for name in FIELD_NAMES[controller_type(controller)] if names is None else names:
        obj, value = before[name]
        assert now[name] is obj, name
        if isinstance(value, np.ndarray):
            assert bits_equal(now[name], value), name


# --- operands that watch the law --------------------------------------------------------------


class WatchedSums(np.ndarray):
    """Its sums are plain arrays that only a weak reference (kept in `watchers`) watches."""

    watchers = []

    def __add__(self, other):
        total = np.add(np.asarray(self), other)
        WatchedSums.watchers.append(weakref.ref(total))
        return total


class RecordsFloats(np.ndarray):
    """Records in `seen` each Python float it is multiplied or divided by."""

    seen = []

    def __mul__(self, other):
        if type(other) is float:
            RecordsFloats.seen.append(other)
        return super().__mul__(other)

    def __truediv__(self, other):
        if type(other) is float:
            RecordsFloats.seen.append(other)
        return super().__truediv__(other)


def watch_sums_of_kp(controller):
    """Makes the controller's kp a WatchedSums view, so that kp * error + ... is a watched sum."""
    names = FIELD_NAMES[controller_type(controller)]
    state = list(state_of(controller))
    state[names.index("kp")] = state[names.index("kp")].view(WatchedSums)
    controller.__setstate__(tuple(state))
    WatchedSums.watchers.clear()


def assert_two_floats_of(dt):
    """The law made one float of dt for the integral step and another for the division."""
    product, quotient = RecordsFloats.seen
    assert product == quotient == dt
    assert product is not quotient


# --- tracebacks -------------------------------------------------------------------------------


def added_entries(exc):
    """Names of the traceback entries that do not belong to frames of the test files."""
    names = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if os.path.dirname(code.co_filename) != TESTS_DIR:
            names.append(code.co_name)
        tb = tb.tb_next
    return names


# --- re-entry ---------------------------------------------------------------------------------

# The start of a script for `python -c SCRIPT <type name> <action>`. Array hooks (Hook) and a
# stand-in for np (Numpy) count down and then run ACTIONS[action] on the controller in the middle of
# its call; the script goes on to define ACTIONS (and may rebind `shape`, the shape fresh() gives),
# binds servon.np and calls interrupt_every_step, which prints how often an action was run.
REENTRY_PROLOGUE = r"""
import gc
import sys

import numpy
import tesk.servon as servon

cls = getattr(servon, sys.argv[1])
action = sys.argv[2]
shape = (3,)
countdown = None
fired = 0
current = None


def tick():
    global countdown, fired
    if countdown is None:
        return
    if countdown > 0:
        countdown -= 1
        return
    countdown = None
    fired += 1
    try:
        ACTIONS[action](current)
    except Exception:
        pass


class Hook(numpy.ndarray):
    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        tick()
        inputs = tuple(numpy.asarray(x) if isinstance(x, Hook) else x for x in inputs)
        out = kwargs.get("out")
        if out is not None:
            kwargs["out"] = tuple(numpy.asarray(o) if isinstance(o, Hook) else o for o in out)
        result = getattr(ufunc, method)(*inputs, **kwargs)
        if out is not None:
            return out[0]
        return result.view(Hook) if isinstance(result, numpy.ndarray) else result

    def __sub__(self, other):
        tick()
        return super().__sub__(other)

    def __mul__(self, other):
        tick()
        return super().__mul__(other)

    def __rmul__(self, other):
        tick()
        return super().__rmul__(other)

    def __iadd__(self, other):
        tick()
        return super().__iadd__(other)


class Numpy:
    def __init__(self, hook_results=False):
        self.hook_results = hook_results  # hand the arrays the functions return back as Hook arrays

    def __getattr__(self, name):
        tick()
        value = getattr(numpy, name)
        if callable(value) and not isinstance(value, type):
            def call(*args, **kwargs):
                tick()
                result = value(*args, **kwargs)
                if self.hook_results and isinstance(result, numpy.ndarray):
                    return result.view(Hook)
                return result
            return call
        return value


def fresh(offset=1.0, dims=None):
    dims = shape if dims is None else dims
    return (numpy.arange(float(numpy.prod(dims))).reshape(dims) + offset).view(Hook)


def interrupt_every_step(dts, rates=(), new_rates=()):
    # For each dt, __init__ (with new_rates) and compute_control on a controller made with `rates`:
    # the action runs at the first hook the call passes, then the second, and so on to the last.
    global countdown, current
    for dt in dts:
        for outer in ("init", "compute"):
            k = 0
            while True:
                current = cls(fresh(), fresh(), fresh(), *rates)
                before = fired
                countdown = k
                try:
                    if outer == "init":
                        current.__init__(fresh(7.0), fresh(8.0), fresh(9.0), *new_rates)
                    else:
                        current.compute_control(fresh(6.0), fresh(), dt)
                except Exception:
                    pass
                countdown = None
                try:
                    current.compute_control(fresh(6.0), fresh(), dt)
                except Exception:
                    pass
                current.__reduce__()
                current = None
                gc.collect()
                if fired == before:
                    break  # k is past the last hook of the call: every step was interrupted once
                k += 1
                assert k < 500
    print(fired)
"""


def run_reentry(script, cls, action, malloc):
    """Runs a script that starts with REENTRY_PROLOGUE in a fresh interpreter, on `cls`.

    With malloc == "debug" the interpreter's debug allocator catches freed memory being touched.
    """
    env = dict(os.environ)
    env.pop("PYTHONMALLOC", None)
    if malloc == "debug":
        env["PYTHONMALLOC"] = "debug"
    return subprocess.run(
        [sys.executable, "-c", script, cls.__name__, action], env=env, capture_output=True, text=True, timeout=300,
    )
