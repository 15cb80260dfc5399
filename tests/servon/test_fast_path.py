"""The fused fast path: for every call it takes it leaves what the law's NumPy steps leave.

Each check runs one call twice, on two controllers restored from the same state: once with the
fast path on and once with it switched off through _tesk_runtime.set_fast_path, which forces the
law's NumPy steps. The two runs must give the same bits, the same warnings or exception (NumPy's
error state in every mode, warnings as errors or recorded) and the same state afterwards, field by
field, bits and object identities. _tesk_runtime.fast_path_calls() tells which path ran.
"""

import copy
import gc
import math
import sys
import threading
import warnings

import numpy as np
import pytest
from hypothesis import event, given, settings, HealthCheck, strategies as st

import tesk.servon  # noqa: F401  (binds _tesk_runtime)
from .helpers import ADAPTIVE, FIELD_NAMES, PID, PIDXD, TYPES, fields, gains, shape_of, state_of

runtime = sys.modules["_tesk_runtime"]

DT = 0.01
CATEGORIES = ("divide", "over", "under", "invalid")
MODES = ("ignore", "warn", "raise", "call", "log")


# --- running one call both ways -------------------------------------------------------------------


def restored(cls, values):
    """A controller whose fields are deep copies of `values` (by name): one copy of the whole state,
    so fields that are one object stay one object, and read-only arrays stay read-only."""
    originals = tuple(values[name] for name in FIELD_NAMES[cls])
    copies = copy.deepcopy(originals)
    for original, duplicate in zip(originals, copies):
        if isinstance(original, np.ndarray) and not original.flags.writeable:
            duplicate.flags.writeable = False
    controller = cls.__new__(cls)
    controller.__setstate__(copies)
    return controller


class Recorder:
    """Collects what NumPy's error state hands to 'call' and 'log'."""

    def __init__(self):
        self.seen = []

    def __call__(self, kind, flag):
        self.seen.append((kind, flag))

    def write(self, message):
        self.seen.append(message)


def identity_map(after, before, others):
    """For each field after the call: the name of the object it is among those known, else 'new'."""
    known = [(f"before.{name}", obj) for name, obj in before.items()] + list(others.items())
    return {
        name: next((label for label, known_obj in known if known_obj is obj), "new") for name, obj in after.items()
    }


def outcome(controller, target, current, dt, errstate, warning_action, fast):
    """Everything one call shows: result bits, warnings, exception, fields and their identities."""
    before = fields(controller)
    recorder = Recorder()
    previous = runtime.set_fast_path(fast)
    taken = runtime.fast_path_calls()
    old_call = np.seterrcall(recorder)
    try:
        with warnings.catch_warnings(record=True) as caught, np.errstate(**errstate):
            warnings.simplefilter(warning_action)
            try:
                result, error = controller.compute_control(target, current, dt), None
            except Exception as exc:  # noqa: BLE001 - the exception is what is compared
                result, error = None, (type(exc), str(exc))
    finally:
        np.seterrcall(old_call)
        runtime.set_fast_path(previous)
    took = runtime.fast_path_calls() - taken
    after = fields(controller)
    return {
        "took": took,
        "result": result,
        "error": error,
        "warnings": [(w.category, str(w.message)) for w in caught],
        "recorded": recorder.seen,
        "fields": after,
        "identities": identity_map(after, before, {"target": target, "current": current, "result": result}),
    }


def same_value(a, b):
    """Bits and dtype metadata equal for arrays, NaNs included (a call that makes a NaN belongs to the
    law); equality for anything else."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        if type(a) is not type(b) or a.dtype != b.dtype or a.shape != b.shape:
            return False
        if a.dtype.metadata != b.dtype.metadata:  # dtype equality ignores metadata
            return False
        unsigned = np.dtype(f"u{a.dtype.itemsize}")
        bits_a = np.ascontiguousarray(a).view(unsigned)
        bits_b = np.ascontiguousarray(b).view(unsigned)
        return bool(np.array_equal(bits_a, bits_b))
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


def assert_same_outcome(fast, law):
    assert law["took"] == 0
    assert fast["error"] == law["error"]
    assert fast["warnings"] == law["warnings"]
    assert fast["recorded"] == law["recorded"]
    assert same_value(fast["result"], law["result"]) if law["result"] is not None else fast["result"] is None
    if fast["took"]:
        assert type(fast["result"]) is np.ndarray and fast["result"].flags.c_contiguous and fast["result"].flags.owndata
        assert fast["result"].flags.writeable
    for name, value in law["fields"].items():
        assert same_value(fast["fields"][name], value), name
    assert fast["identities"] == law["identities"]


def run_both(cls, values, target, current, dt, errstate=None, warning_action="always"):
    """The call on two controllers restored from `values`: fast path on, then forced off."""
    errstate = errstate or {}
    fast = outcome(restored(cls, values), target, current, dt, errstate, warning_action, True)
    law = outcome(restored(cls, values), target, current, dt, errstate, warning_action, False)
    assert_same_outcome(fast, law)
    return fast["took"]


def working_values(cls, shape=None, **replaced):
    """The fields of a controller that has run two calls, by name, with some replaced."""
    controller = cls(*gains(cls, shape))
    target = np.linspace(1.0, 2.0, int(np.prod(shape_of(cls) if shape is None else shape)))
    target = target.reshape(shape_of(cls) if shape is None else shape)
    for _ in range(2):
        controller.compute_control(target, np.zeros_like(target), DT)
    return fields(controller) | replaced


def positions(cls, shape=None):
    shape = shape_of(cls) if shape is None else shape
    return np.full(shape, 1.0), np.full(shape, 0.25)


# --- the differential test ------------------------------------------------------------------------

SPECIAL = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, -1e-310, math.inf, -math.inf, math.nan,
           1e308, -1e308, 1e-300, 1e300, 1.0, -1.0, 0.5, 3.0]
ELEMENTS = st.one_of(
    st.sampled_from(SPECIAL),
    st.floats(-10.0, 10.0),
    st.floats(allow_nan=True, allow_infinity=True, width=64),
)
DTS = st.one_of(st.sampled_from([DT, 1.0, 0.0, -0.0, -0.5, math.nan, 1e-310, math.inf, 1e300]), st.floats(width=64))
ERRSTATES = st.fixed_dictionaries({category: st.sampled_from(MODES) for category in CATEGORIES})
# Mostly benign arrays, so that many calls qualify; the rest are drawn from every kind of value.
BENIGN = st.floats(-4.0, 4.0)


@st.composite
def cases(draw):
    cls = draw(st.sampled_from(TYPES))
    if cls is PIDXD:
        shape = (draw(st.integers(0, 4)), draw(st.integers(0, 5)))
    else:
        shape = (draw(st.integers(0, 12)),)
    elements = draw(st.sampled_from([BENIGN, ELEMENTS]))

    def array(dims):
        count = int(np.prod(dims))
        return np.array(draw(st.lists(elements, min_size=count, max_size=count)), dtype=np.float64).reshape(dims)

    values = {name: array(shape) for name in ("kp", "ki", "kd", "integral", "previous_error")}
    if cls is ADAPTIVE:
        values["error_history"] = array((10, *shape))
        values["learning_rate"] = draw(st.one_of(st.sampled_from([0.01, 1.0, -0.5, 0.0]), ELEMENTS))
        values["max_adjustment"] = draw(st.one_of(st.sampled_from([0.1, 0.0, -0.1, math.inf]), ELEMENTS))
    return cls, values, array(shape), array(shape), draw(DTS), draw(ERRSTATES), draw(st.sampled_from(["always", "error"]))


@settings(max_examples=2000, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
@given(cases())
def test_fast_path_leaves_what_the_law_leaves(case):
    cls, values, target, current, dt, errstate, warning_action = case
    took = run_both(cls, values, target, current, dt, errstate, warning_action)
    event(f"{cls.__name__}: {'fast path' if took else 'law'}")


def test_plain_calls_take_the_fast_path():
    """The fast path is not a dead branch: ordinary calls of every type, both dt branches, take it."""
    for cls in TYPES:
        for dt in (DT, 0.0):
            assert run_both(cls, working_values(cls), *positions(cls), dt) == 1, (cls.__name__, dt)


def test_empty_and_single_element_calls_take_the_fast_path():
    for cls in TYPES:
        for shape in ([(0,), (1,)] if cls is not PIDXD else [(0, 3), (1, 1)]):
            assert run_both(cls, working_values(cls, shape), *positions(cls, shape), DT) == 1


@pytest.mark.parametrize("n", [1, 4, 7])
def test_a_negative_zero_dt_keeps_its_sign_in_every_lane(n):
    """e * dt with dt = -0.0 is +0.0 for a negative error: summed with a -0.0 integral and a -0.0
    derivative term it gives +0.0, which the vector lanes must give too."""
    shape = (n,)
    values = {"kp": np.zeros(shape), "ki": np.ones(shape), "kd": np.full(shape, -0.0),
              "integral": np.full(shape, -0.0), "previous_error": np.zeros(shape)}
    assert run_both(PID, values, np.full(shape, -1.0), np.zeros(shape), -0.0) == 1


def test_a_floating_point_flag_hands_the_call_to_the_law():
    """Overflow in the control signal: NumPy's own warning under 'warn', its error under 'raise'."""
    for cls in TYPES:
        values = working_values(cls, kp=np.full(shape_of(cls), 1e308))
        for mode in ("warn", "raise", "ignore"):
            assert run_both(cls, values, np.full(shape_of(cls), 1e10), np.zeros(shape_of(cls)), DT, {"over": mode}) == 0


# --- the calls that must go to the law ------------------------------------------------------------


class Sub(np.ndarray):
    pass


def fallbacks(cls):
    shape = shape_of(cls)
    target, current = positions(cls)
    base = working_values(cls)
    integral = base["integral"]
    readonly = integral.copy()
    readonly.flags.writeable = False
    wide = np.zeros((shape[0], shape[-1] * 2)) if cls is PIDXD else np.zeros(shape[0] * 2)
    strided = wide[..., ::2]
    cases = {
        "subclass argument": (base, target.view(Sub), current, DT),
        "float32 field after a state restore": (base | {"integral": integral.astype(np.float32)}, target, current, DT),
        "broadcasting shapes": (base, target, current[..., :1], DT),
        "integral aliases kp": (base | {"integral": base["kp"]}, target, current, DT),
        "previous error is the integral": (base | {"previous_error": integral}, target, current, DT),
        "non-contiguous view": (base, strided, current, DT),
        "read-only integral": (base | {"integral": readonly}, target, current, DT),
        "byte-swapped gain": (base | {"kd": base["kd"].astype(">f8")}, target, current, DT),
        "None gain": (base | {"ki": None}, target, current, DT),
    }
    if cls is PIDXD:
        cases["Fortran-ordered gain"] = (base | {"kp": np.asfortranarray(np.ones(shape))}, target, current, DT)
    if cls is ADAPTIVE:
        cases["float-subclass learning_rate"] = (base | {"learning_rate": FloatSub(0.01)}, target, current, DT)
        cases["integer max_adjustment"] = (base | {"max_adjustment": 1}, target, current, DT)
        cases["history of five rows"] = (base | {"error_history": np.ones((5, 3))}, target, current, DT)
        cases["kp overlaps ki"] = (base | {"ki": base["kp"]}, target, current, DT)
    return cases


class FloatSub(float):
    pass


FALLBACKS = [pytest.param(cls, name, id=f"{cls.__name__}-{name}") for cls in TYPES for name in fallbacks(cls)]


@pytest.mark.parametrize("cls, name", FALLBACKS)
def test_calls_outside_the_conditions_run_the_law(cls, name):
    values, target, current, dt = fallbacks(cls)[name]
    assert run_both(cls, values, target, current, dt) == 0


@pytest.fixture
def rebind_np(restore_namespace):
    """Rebinds the module's np, when called, to a recorder of every attribute the law reads."""
    seen = []

    class Recording:
        def __getattr__(self, name):
            seen.append(name)
            return getattr(np, name)

    def rebind():
        restore_namespace["np"] = Recording()
        return seen

    return rebind


@pytest.mark.parametrize("cls", TYPES, ids=lambda cls: cls.__name__)
def test_a_rebound_np_sees_every_call_it_sees_today(cls, rebind_np):
    values = working_values(cls)
    seen = rebind_np()
    dt = 0.0  # every law looks np up in this branch
    assert run_both(cls, values, *positions(cls), dt) == 0
    expected = ["roll", "mean", "clip", "zeros_like"] if cls is ADAPTIVE else ["zeros_like"]
    assert seen == expected * 2


def test_the_pid_laws_take_the_fast_path_with_np_rebound_when_they_do_not_use_it(rebind_np):
    values = {cls: working_values(cls) for cls in (PID, PIDXD)}
    seen = rebind_np()
    for cls in (PID, PIDXD):
        assert run_both(cls, values[cls], *positions(cls), DT) == 1
    assert seen == []


@pytest.mark.parametrize("cls", TYPES, ids=lambda cls: cls.__name__)
def test_a_deleted_np_gives_its_name_error(cls, restore_namespace):
    values = working_values(cls)
    del restore_namespace["np"]
    assert run_both(cls, values, *positions(cls), 0.0) == 0


def test_a_patched_np_function_sees_the_call(monkeypatch):
    values = working_values(ADAPTIVE)
    calls = []
    real_clip = np.clip

    def clip(*args, **kwargs):
        calls.append(args[1:])
        return real_clip(*args, **kwargs)

    monkeypatch.setattr(np, "clip", clip)
    assert run_both(ADAPTIVE, values, *positions(ADAPTIVE), DT) == 0
    assert calls == [(-0.1, 0.1)] * 2


# --- re-entrancy ----------------------------------------------------------------------------------


class Reentrant:
    """In a cycle with itself; when collected it replaces every field of `controller`."""

    fired = 0

    def __init__(self, controller, cls):
        self.me, self.controller, self.cls = self, controller, cls

    def __del__(self):
        Reentrant.fired += 1
        replacement = fields(self.cls(*gains(self.cls)))
        self.controller.__setstate__(tuple(replacement[name] for name in FIELD_NAMES[self.cls]))


@pytest.mark.parametrize("cls", TYPES, ids=lambda cls: cls.__name__)
def test_finalizers_that_replace_every_field_mid_call(cls):
    controller = cls(*gains(cls))
    target, current = positions(cls)
    threshold = gc.get_threshold()
    Reentrant.fired = 0
    gc.set_threshold(1)
    try:
        for dt in (DT, 0.0) * 50:
            Reentrant(controller, cls)
            result = controller.compute_control(target, current, dt)
            assert type(result) is np.ndarray and result.shape == target.shape
    finally:
        gc.set_threshold(*threshold)
    gc.collect()
    assert Reentrant.fired > 0
    now = fields(controller)
    assert now["integral"].shape == target.shape and now["previous_error"].shape == target.shape


class Finalized(np.ndarray):
    """An array subclass whose collection calls `action` (it is the base of a plain view)."""

    action = None

    def __del__(self):
        if Finalized.action is not None:
            action, Finalized.action = Finalized.action, None
            action()


@pytest.mark.parametrize("cls", TYPES, ids=lambda cls: cls.__name__)
def test_releasing_the_old_previous_error_may_reenter(cls):
    """The fast path drops the old previous error last; its finalizer calls the controller again."""
    values = working_values(cls)
    target, current = positions(cls)
    controller = restored(cls, values)
    owner = np.ndarray.__new__(Finalized, target.shape)  # owns its data, so a view's base stays it
    owner[...] = values["previous_error"]
    plain_view = np.asarray(owner)  # an exact ndarray whose base is the Finalized array
    state = fields(controller) | {"previous_error": plain_view}
    controller.__setstate__(tuple(state[name] for name in FIELD_NAMES[cls]))
    del plain_view, state, owner
    inner = []
    Finalized.action = lambda: inner.append(controller.compute_control(target, current, DT))
    before = runtime.fast_path_calls()
    outer = controller.compute_control(target, current, DT)
    assert len(inner) == 1 and runtime.fast_path_calls() - before == 2
    assert type(outer) is np.ndarray and outer.shape == target.shape


# --- threads --------------------------------------------------------------------------------------

LARGE = 1 << 16


def test_threads_on_different_controllers_match_serial_calls():
    targets = [np.linspace(-1.0, 1.0, LARGE) * (k + 1) for k in range(4)]
    current = np.full(LARGE, 0.125)

    def run(cls, target, results, index):
        controller = cls(*gains(cls, (LARGE,)))
        out = [controller.compute_control(target, current, DT) for _ in range(5)]
        results[index] = (out, state_of(controller))

    for cls in (PID, ADAPTIVE):
        serial = [None] * 4
        for k, target in enumerate(targets):
            run(cls, target, serial, k)
        parallel = [None] * 4
        threads = [threading.Thread(target=run, args=(cls, t, parallel, k)) for k, t in enumerate(targets)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for (out_a, state_a), (out_b, state_b) in zip(serial, parallel):
            assert all(same_value(a, b) for a, b in zip(out_a, out_b))
            assert all(same_value(a, b) for a, b in zip(state_a, state_b))


def test_threads_sharing_one_controller_do_not_crash():
    for cls in (PID, ADAPTIVE):
        controller = cls(*gains(cls, (LARGE,)))
        target, current = np.ones(LARGE), np.zeros(LARGE)
        before = runtime.fast_path_calls()

        def drive():
            for _ in range(10):
                assert controller.compute_control(target, current, DT).shape == (LARGE,)

        threads = [threading.Thread(target=drive) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert runtime.fast_path_calls() - before == 40
        assert fields(controller)["integral"].shape == (LARGE,)


# --- the history rolled in place ------------------------------------------------------------------


@pytest.mark.parametrize("kp, expected_taken", [(1.5, 3), (1e308, 0)], ids=["clean", "overflowing"])
def test_a_history_only_the_controller_holds_is_rolled_in_place_as_the_law_rolls_it(kp, expected_taken):
    """Nothing outside holds the history, so the fast path may roll it in place (and must put it back
    when the flags send the call to the law); the state read afterwards is what the law leaves."""
    values = working_values(ADAPTIVE, kp=np.full(3, kp))
    target, current = np.array([1e10, -2.0, 0.5]), np.zeros(3)
    results = {}
    for fast in (True, False):
        controller = restored(ADAPTIVE, values)
        previous = runtime.set_fast_path(fast)
        before = runtime.fast_path_calls()
        try:
            with np.errstate(all="ignore"):
                outputs = [controller.compute_control(target, current, DT) for _ in range(3)]
        finally:
            runtime.set_fast_path(previous)
        results[fast] = (runtime.fast_path_calls() - before, outputs, fields(controller))
    assert results[True][0] == expected_taken and results[False][0] == 0
    assert all(same_value(a, b) for a, b in zip(results[True][1], results[False][1]))
    for name, value in results[False][2].items():
        assert same_value(results[True][2][name], value), name
