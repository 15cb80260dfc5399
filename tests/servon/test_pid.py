"""The PID law of PIDController (1-D) and PIDControllerXd (2-D): results, state, failures, re-entry."""

import math
from dataclasses import dataclass

import numpy as np
import pytest

import tesk.servon as servon_module
from .helpers import (
    PID_FIELDS,
    REENTRY_PROLOGUE,
    RecordsFloats,
    WatchedSums,
    assert_fields_kept,
    assert_two_floats_of,
    bits_equal,
    fields,
    run_reentry,
    snapshot,
    watch_sums_of_kp,
)

PIDController = servon_module.PIDController
PIDControllerXd = servon_module.PIDControllerXd

NAMES = PID_FIELDS
NAN = math.nan


@dataclass(frozen=True)
class Kind:
    cls: type
    ndim: int
    law_shape: tuple

    def shape(self, n):
        return (n,) * self.ndim

    def full(self, n, value):
        return np.full(self.shape(n), value, dtype=np.float64)


KINDS = [Kind(PIDController, 1, (5,)), Kind(PIDControllerXd, 2, (3, 4))]


@pytest.fixture(params=KINDS, ids=lambda k: k.cls.__name__)
def kind(request):
    return request.param


class Reference:
    """The law written out in NumPy, one operation per step, in the module's order."""

    def __init__(self, kp, ki, kd):
        self.kp, self.ki, self.kd = kp, ki, kd
        self.integral = np.zeros_like(kp, dtype=np.float64)
        self.previous_error = np.zeros_like(kp, dtype=np.float64)

    def compute_control(self, target, current, dt):
        dt = float(dt)
        error = target - current
        p_term = self.kp * error
        self.integral += error * dt
        i_term = self.ki * self.integral
        if dt > 0:
            derivative = (error - self.previous_error) / dt
        else:
            derivative = np.zeros_like(error)
        d_term = self.kd * derivative
        self.previous_error = error
        return (p_term + i_term) + d_term


def random_gains(rng, shape):
    return tuple(rng.uniform(-2.0, 2.0, shape) for _ in range(3))


# ---------------------------------------------------------------------------------------------
# The law


DT_SEQUENCES = {
    "positive": [0.1, 0.25, 0.01, 0.5],
    "zero": [0.0] * 4,
    "negative": [-0.1, -0.5, -0.01, -1.0],
    "nan": [NAN] * 4,
    "mixed": [0.1, 0.0, -0.2, NAN, 0.3, 0.3, 0.0, 0.05],
    "int and bool": [1, True, 0, False, 2],
}


@pytest.mark.parametrize("dts", DT_SEQUENCES.values(), ids=DT_SEQUENCES.keys())
def test_law_matches_reference_bit_for_bit(kind, dts):
    rng = np.random.default_rng(sum(map(ord, kind.cls.__name__)) + len(dts))
    kp, ki, kd = random_gains(rng, kind.law_shape)
    ctl = kind.cls(kp, ki, kd)
    ref = Reference(kp, ki, kd)
    integral = fields(ctl)["integral"]
    returned = []

    for dt in dts:
        target = rng.normal(size=kind.law_shape)
        current = rng.normal(size=kind.law_shape)
        kept = (target.copy(), current.copy())
        previous = fields(ctl)["previous_error"]

        out = ctl.compute_control(target, current, dt)
        expected = ref.compute_control(target, current, dt)

        assert bits_equal(out, expected)
        state = fields(ctl)
        assert state["kp"] is kp and state["ki"] is ki and state["kd"] is kd
        assert state["integral"] is integral  # accumulated in place
        assert bits_equal(state["integral"], ref.integral)
        error = state["previous_error"]
        assert bits_equal(error, target - current)
        assert error is not previous and error is not target and error is not current
        assert out is not error and out is not integral
        assert all(out is not earlier for earlier, _ in returned)
        assert bits_equal(target, kept[0]) and bits_equal(current, kept[1])
        returned.append((out, out.copy()))

    # Results already handed out are never touched by later calls.
    for out, value in returned:
        assert bits_equal(out, value)


def test_first_call_derivative_is_error_over_dt_and_repeated_call_gives_none(kind):
    zeros = kind.full(3, 0.0)
    ctl = kind.cls(zeros, zeros, kind.full(3, 1.0))
    target, current = kind.full(3, 2.5), kind.full(3, 0.5)

    assert bits_equal(ctl.compute_control(target, current, 0.5), kind.full(3, 2.0 / 0.5))
    assert bits_equal(ctl.compute_control(target, current, 0.5), kind.full(3, 0.0))


def test_gains_are_held_by_reference(kind):
    rng = np.random.default_rng(3)
    kp, ki, kd = random_gains(rng, kind.law_shape)
    ctl = kind.cls(kp, ki, kd)
    ref = Reference(kp, ki, kd)
    target, current = rng.normal(size=kind.law_shape), rng.normal(size=kind.law_shape)
    before = ctl.compute_control(target, current, 0.1)
    ref.compute_control(target, current, 0.1)

    kp *= 3.0
    kd[...] = 0.0
    out = ctl.compute_control(target, current, 0.1)

    assert fields(ctl)["kp"] is kp
    assert bits_equal(out, ref.compute_control(target, current, 0.1))
    assert not np.array_equal(out, before)


def test_init_again_resets_state_and_takes_new_gains(kind):
    rng = np.random.default_rng(11)
    ctl = kind.cls(*random_gains(rng, kind.law_shape))
    for _ in range(3):
        ctl.compute_control(rng.normal(size=kind.law_shape), rng.normal(size=kind.law_shape), 0.2)
    old = fields(ctl)

    kp, ki, kd = random_gains(rng, kind.law_shape)
    assert ctl.__init__(kp, ki, kd) is None

    state = fields(ctl)
    assert state["kp"] is kp and state["ki"] is ki and state["kd"] is kd
    assert state["integral"] is not old["integral"] and state["previous_error"] is not old["previous_error"]
    assert state["integral"] is not state["previous_error"]
    for name in ("integral", "previous_error"):
        assert bits_equal(state[name], np.zeros(kind.law_shape))
    ref = Reference(kp, ki, kd)
    for dt in (0.1, 0.0, 0.3):
        target, current = rng.normal(size=kind.law_shape), rng.normal(size=kind.law_shape)
        assert bits_equal(ctl.compute_control(target, current, dt), ref.compute_control(target, current, dt))


def test_zeros_are_shaped_after_kp(kind):
    kp = kind.full(2, 1.0)
    ctl = kind.cls(kp, kind.full(3, 1.0), kind.full(1, 1.0))  # no shape check between the gains
    state = fields(ctl)
    for name in ("integral", "previous_error"):
        assert bits_equal(state[name], np.zeros_like(kp))


def test_none_kp_gives_zero_dimensional_zeros(kind):
    ctl = kind.cls(None, kind.full(2, 1.0), kind.full(2, 1.0))
    state = fields(ctl)
    assert state["kp"] is None
    for name in ("integral", "previous_error"):
        assert bits_equal(state[name], np.zeros((), dtype=np.float64))
    assert state["integral"] is not state["previous_error"]


def test_python_subclass_computes_the_same_law(kind):
    class Tuned(kind.cls):
        def __init__(self, kp, ki, kd, label):
            super().__init__(kp, ki, kd)
            self.label = label

    rng = np.random.default_rng(5)
    kp, ki, kd = random_gains(rng, kind.law_shape)
    ctl = Tuned(kp, ki, kd, "axis")
    ref = Reference(kp, ki, kd)
    for dt in (0.1, -0.1, 0.0, 0.4):
        target, current = rng.normal(size=kind.law_shape), rng.normal(size=kind.law_shape)
        assert bits_equal(ctl.compute_control(target, current, dt), ref.compute_control(target, current, dt))
    assert ctl.label == "axis"
    assert fields(ctl)["kp"] is kp
    assert bits_equal(fields(ctl)["integral"], ref.integral)


# ---------------------------------------------------------------------------------------------
# The law's own temporaries and floats: written in place only where nothing can tell

SIGNED_NANS = {
    "nan kp, -nan kd": (NAN, 0.0, -NAN),
    "-nan kp, nan kd": (-NAN, 0.0, NAN),
    "-nan ki, nan kd": (0.0, -NAN, NAN),
    "nan kp, -nan ki": (NAN, -NAN, 1.0),
}


@pytest.mark.parametrize("gains", SIGNED_NANS.values(), ids=SIGNED_NANS.keys())
def test_one_element_arrays_keep_the_nan_bits_of_the_law(kind, gains):
    # NumPy's in-place loop for one element keeps the other operand's NaN.
    kp, ki, kd = (kind.full(1, gain) for gain in gains)
    ctl, ref = kind.cls(kp, ki, kd), Reference(kp, ki, kd)
    for dt in (1.0, 0.5, 0.0):
        target, current = kind.full(1, 1.0), kind.full(1, 0.0)
        assert bits_equal(ctl.compute_control(target, current, dt), ref.compute_control(target, current, dt))


def test_temporary_watched_by_a_weak_reference_is_freed_not_returned(kind):
    kp, ki, kd = kind.full(3, 1.5), kind.full(3, 0.25), kind.full(3, 0.125)
    ctl, ref = kind.cls(kp, ki, kd), Reference(kp, ki, kd)
    watch_sums_of_kp(ctl)
    target, current = kind.full(3, 2.0), kind.full(3, 0.5)
    out = ctl.compute_control(target, current, 0.5)
    [watcher] = WatchedSums.watchers  # p_term + i_term
    assert watcher() is None
    assert bits_equal(out, ref.compute_control(target, current, 0.5))


def test_integral_step_and_division_each_take_a_float_of_dt(kind):
    RecordsFloats.seen.clear()
    ctl = kind.cls(kind.full(3, 1.5), kind.full(3, 0.25), kind.full(3, 0.125))
    ctl.compute_control(kind.full(3, 2.0).view(RecordsFloats), kind.full(3, 0.5), 0.25)
    assert_two_floats_of(0.25)


# ---------------------------------------------------------------------------------------------
# Failures leave the steps done before them in place


def _kp_none(kind):
    return kind.cls(None, kind.full(3, 1.0), kind.full(3, 1.0)), kind.full(3, 2.0), kind.full(3, 1.0), 0.1


def _ki_none(kind):
    return kind.cls(kind.full(3, 1.0), None, kind.full(3, 1.0)), kind.full(3, 2.0), kind.full(3, 0.5), 0.1


def _kd_none(kind):
    return kind.cls(kind.full(3, 1.0), kind.full(3, 1.0), None), kind.full(3, 2.0), kind.full(3, 0.5), 0.1


def _bare(kind):
    return kind.cls.__new__(kind.cls), kind.full(3, 2.0), kind.full(3, 1.0), 0.1


def _positions_do_not_broadcast(kind):
    return kind.cls(*(kind.full(3, 1.0),) * 3), kind.full(3, 2.0), kind.full(2, 1.0), 0.1


def _gains_of_length_one(kind):
    return kind.cls(*(kind.full(1, 1.0),) * 3), kind.full(3, 2.0), kind.full(3, 1.0), 0.1


def _terms_do_not_add(kind):
    # Restored state: p_term is shaped like kp (3), i_term like integral and ki (2).
    ctl = kind.cls.__new__(kind.cls)
    ctl.__setstate__((kind.full(2, 0.5), kind.full(1, 1.0), kind.full(2, 1.0), kind.full(3, 1.0), kind.full(1, 0.0)))
    return ctl, kind.full(1, 2.0), kind.full(1, 0.5), 0.1


def _np_deleted(dt):
    def build(kind):
        return kind.cls(*(kind.full(3, 1.0),) * 3), kind.full(3, 2.0), kind.full(3, 0.5), dt

    return build


class Opaque:
    """A gain whose product is not an array."""

    def __mul__(self, other):
        return 3


def _restored(**changes):
    """A controller whose state was restored with some fields no __init__ would give."""

    def build(kind):
        state = dict(zip(NAMES, (kind.full(3, 0.0), kind.full(3, 1.0), kind.full(3, 1.0), kind.full(3, 1.0),
                                 kind.full(3, 0.0))))
        state.update({name: change(kind) for name, change in changes.items()})
        ctl = kind.cls.__new__(kind.cls)
        ctl.__setstate__(tuple(state[name] for name in NAMES))
        return ctl, kind.full(3, 2.0), kind.full(3, 0.5), 0.1

    return build


def _complex(kind):
    return np.ones(kind.shape(3), dtype=np.complex128)


def _one_more_dimension(kind):
    return np.ones((1,) + kind.shape(3))


DTYPE_MISMATCH = "Buffer dtype mismatch, expected 'float64_t' but got 'complex double'"
NOT_AN_ARRAY = "Cannot convert int to numpy.ndarray"
NAME_ERROR = "name 'np' is not defined"

# (build, exception, message or None for NumPy's own, integral updated, previous_error replaced,
#  delete np)
FAILURES = {
    "kp None": (_kp_none, TypeError, None, False, False, False),
    "ki None": (_ki_none, TypeError, None, True, False, False),
    "kd None": (_kd_none, TypeError, None, True, False, False),
    "bare instance": (_bare, TypeError, None, False, False, False),
    "positions do not broadcast": (_positions_do_not_broadcast, ValueError, None, False, False, False),
    "gains of length one": (_gains_of_length_one, ValueError, None, False, False, False),
    "proportional term complex": (_restored(kp=_complex), ValueError, DTYPE_MISMATCH, False, False, False),
    "proportional term not an array": (_restored(kp=lambda k: Opaque()), TypeError, NOT_AN_ARRAY, False, False,
                                       False),
    "integral term of more dimensions": (_restored(ki=_one_more_dimension), ValueError, "dimensions", True,
                                         False, False),
    "derivative complex": (_restored(previous_error=_complex), ValueError, DTYPE_MISMATCH, True, False, False),
    "derivative term not an array": (_restored(kd=lambda k: Opaque()), TypeError, NOT_AN_ARRAY, True, False,
                                     False),
    "terms do not add": (_terms_do_not_add, ValueError, None, True, True, False),
    "np deleted, dt zero": (_np_deleted(0.0), NameError, NAME_ERROR, True, False, True),
    "np deleted, dt negative": (_np_deleted(-0.5), NameError, NAME_ERROR, True, False, True),
}


@pytest.mark.parametrize("case", FAILURES.values(), ids=FAILURES.keys())
def test_failure_keeps_earlier_steps(kind, case, restore_namespace):
    build, exception, message, integral_updated, previous_replaced, delete_np = case
    ctl, target, current, dt = build(kind)
    before = snapshot(ctl)
    if delete_np:
        del restore_namespace["np"]

    with pytest.raises(exception) as excinfo:
        ctl.compute_control(target, current, dt)

    if message == "dimensions":
        message = f"Buffer has wrong number of dimensions (expected {kind.ndim}, got {kind.ndim + 1})"
    if message is not None:
        assert str(excinfo.value) == message
    changed = {"integral"} if integral_updated else set()
    if previous_replaced:
        changed.add("previous_error")
    assert_fields_kept(ctl, before, [name for name in NAMES if name not in changed])
    state = fields(ctl)
    if integral_updated:
        integral, value = before["integral"]
        assert state["integral"] is integral
        expected = value.copy()
        expected += (target - current) * float(dt)
        assert bits_equal(state["integral"], expected)
    if previous_replaced:
        assert state["previous_error"] is not before["previous_error"][0]
        assert bits_equal(state["previous_error"], target - current)


def test_deleted_np_fails_init_after_storing_the_gains(kind, restore_namespace):
    ctl = kind.cls(*(kind.full(2, 1.0),) * 3)
    before = snapshot(ctl)
    kp, ki, kd = kind.full(2, 2.0), kind.full(2, 3.0), kind.full(2, 4.0)
    del restore_namespace["np"]

    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        ctl.__init__(kp, ki, kd)

    state = fields(ctl)
    assert state["kp"] is kp and state["ki"] is ki and state["kd"] is kd
    assert_fields_kept(ctl, before, ["integral", "previous_error"])
    # A positive dt never looks up np.
    out = ctl.compute_control(kind.full(2, 1.0), kind.full(2, 0.0), 0.5)
    assert bits_equal(out, kind.full(2, 2.0 * 1.0 + 3.0 * 0.5 + 4.0 * 2.0))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda k, c: c.__init__(k.full(2, 1.0), np.ones(k.shape(2), np.float32), k.full(2, 1.0)),
         "Buffer dtype mismatch, expected 'float64_t' but got 'float'"),
        (lambda k, c: c.__init__(k.full(2, 1.0), k.full(2, 1.0), np.ones((2,) * (3 - k.ndim))),
         "wrong"),
        (lambda k, c: c.compute_control(k.full(2, 1.0), np.ones(k.shape(2), np.float32), 0.1),
         "Buffer dtype mismatch, expected 'float64_t' but got 'float'"),
        (lambda k, c: c.compute_control(np.ones((2,) * (3 - k.ndim)), k.full(2, 1.0), 0.1),
         "wrong"),
    ],
    ids=["init float32", "init wrong dimensions", "compute float32", "compute wrong dimensions"],
)
def test_refused_arrays_change_nothing(kind, call, message):
    ctl = kind.cls(*(kind.full(2, 1.0),) * 3)
    ctl.compute_control(kind.full(2, 1.0), kind.full(2, 0.0), 0.1)
    before = snapshot(ctl)
    if message == "wrong":
        message = f"Buffer has wrong number of dimensions (expected {kind.ndim}, got {3 - kind.ndim})"

    with pytest.raises(ValueError) as excinfo:
        call(kind, ctl)

    assert str(excinfo.value) == message
    assert_fields_kept(ctl, before)


# ---------------------------------------------------------------------------------------------
# Reference counts


def _calls(kind):
    kp, ki, kd = (kind.full(3, v) for v in (1.0, 0.5, 0.25))
    target, current, short = kind.full(3, 2.0), kind.full(3, 1.0), kind.full(2, 1.0)
    f32 = np.ones(kind.shape(3), np.float32)
    ctl = kind.cls(kp, ki, kd)
    missing_ki = kind.cls(kp, None, kd)
    narrow = kind.cls(*(kind.full(1, 1.0),) * 3)
    calls = {
        "compute, dt positive": lambda: ctl.compute_control(target, current, 0.1),
        "compute, dt zero": lambda: ctl.compute_control(target, current, 0.0),
        "compute, ki None": lambda: missing_ki.compute_control(target, current, 0.1),
        "compute, no broadcast": lambda: ctl.compute_control(target, short, 0.1),
        "compute, in-place add refused": lambda: narrow.compute_control(target, current, 0.1),
        "compute, float32": lambda: ctl.compute_control(target, f32, 0.1),
        "compute, np deleted": lambda: ctl.compute_control(target, current, -1.0),
        "init": lambda: ctl.__init__(kp, ki, kd),
        "init, float32": lambda: ctl.__init__(kp, ki, f32),
        "init, np deleted": lambda: ctl.__init__(kp, ki, kd),
    }
    return calls, (kp, ki, kd, target, current, short, f32)


CALL_NAMES = list(_calls(KINDS[0])[0])


@pytest.mark.parametrize("name", CALL_NAMES)
def test_reference_counts_stay_flat(kind, name, flat, restore_namespace):
    calls, watched = _calls(kind)
    if "np deleted" in name:
        del restore_namespace["np"]
    flat(calls[name], *watched)


# ---------------------------------------------------------------------------------------------
# Re-entry: array hooks and a rebound np call back into the controller in the middle of a call


REENTRY_SCRIPT = REENTRY_PROLOGUE + r"""
shape = (3,) if cls is servon.PIDController else (3, 2)
ACTIONS = {
    "compute": lambda c: c.compute_control(fresh(5.0), fresh(), 0.1),
    "init": lambda c: c.__init__(fresh(2.0), fresh(3.0), fresh(4.0)),
    "setstate": lambda c: c.__setstate__(tuple(fresh(float(i)) for i in range(5))),
    "setstate none": lambda c: c.__setstate__((None,) * 5),
}

servon.np = Numpy()
interrupt_every_step(dts=(0.1, 0.0, -0.1))
"""


@pytest.mark.parametrize("malloc", ["default", "debug"])
@pytest.mark.parametrize("action", ["compute", "init", "setstate", "setstate none"])
def test_reentry_from_hooks_does_not_crash(kind, action, malloc):
    result = run_reentry(REENTRY_SCRIPT, kind.cls, action, malloc)
    assert result.returncode == 0, result.stderr[-3000:]
    assert int(result.stdout.split()[-1]) > 30  # the hooks did interrupt the calls
