"""The adaptive law of AdaptiveController: gain adaptation, history, state, failures, re-entry."""

import math

import numpy as np
import pytest

import tesk.servon as servon_module
from .helpers import (
    ADAPTIVE_FIELDS,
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
    state_of,
)

AdaptiveController = servon_module.AdaptiveController

NAMES = ADAPTIVE_FIELDS
NAN = math.nan


class Reference:
    """The adaptive law written out in NumPy, one operation per step, in the module's order."""

    def __init__(self, kp, ki, kd, learning_rate=0.01, max_adjustment=0.1):
        self.kp, self.ki, self.kd = kp.copy(), ki.copy(), kd.copy()
        self.integral = np.zeros_like(kp, dtype=np.float64)
        self.previous_error = np.zeros_like(kp, dtype=np.float64)
        self.error_history = np.zeros((10, len(kp)))
        self.learning_rate = float(learning_rate)
        self.max_adjustment = float(max_adjustment)

    def compute_control(self, target, current, dt):
        dt = float(dt)
        error = target - current
        self.error_history = np.roll(self.error_history, shift=1, axis=0)
        self.error_history[0] = error
        delta_kp = self.learning_rate * np.mean(self.error_history, axis=0) * error
        delta_kp = np.clip(delta_kp, -self.max_adjustment, self.max_adjustment)
        self.kp += delta_kp
        self.integral += error * dt
        if dt > 0:
            derivative = (error - self.previous_error) / dt
        else:
            derivative = np.zeros_like(error)
        control_signal = self.kp * error + self.ki * self.integral + self.kd * derivative
        self.previous_error = error.copy()
        return control_signal


def assert_matches_reference(ctl, ref):
    for name, value in fields(ctl).items():
        wanted = getattr(ref, name)
        if isinstance(wanted, np.ndarray):
            assert bits_equal(value, wanted), name
        else:
            assert type(value) is float and value == wanted, name


def vec(*values):
    return np.array(values, dtype=np.float64)


def running(n=4, calls=12, seed=0, **kw):
    """A controller (and its reference) after enough calls that every history row is distinct."""
    rng = np.random.default_rng(seed)
    gains = [rng.uniform(0.1, 2.0, n) for _ in range(3)]
    ctl, ref = AdaptiveController(*gains, **kw), Reference(*gains, **kw)
    for _ in range(calls):
        target, current = rng.normal(size=n), rng.normal(size=n)
        ctl.compute_control(target, current, 0.05)
        ref.compute_control(target, current, 0.05)
    return ctl, ref


# ---------------------------------------------------------------------------------------------
# The worked example and the adaptation


def test_worked_example():
    ctl = AdaptiveController(vec(1.0), vec(0.0), vec(0.0), 0.01, 0.1)
    ref = Reference(vec(1.0), vec(0.0), vec(0.0), 0.01, 0.1)
    for signal, kp, integral in [(1.001, 1.001, 0.1), (1.003, 1.003, 0.2)]:
        out = ctl.compute_control(vec(1.0), vec(0.0), 0.1)
        assert bits_equal(out, ref.compute_control(vec(1.0), vec(0.0), 0.1))
        assert_matches_reference(ctl, ref)
        state = fields(ctl)
        assert out[0] == pytest.approx(signal, rel=1e-12, abs=0)
        assert state["kp"][0] == pytest.approx(kp, rel=1e-12, abs=0)
        assert state["integral"][0] == pytest.approx(integral, rel=1e-12, abs=0)


def test_delta_is_clipped_to_max_adjustment():
    ctl = AdaptiveController(vec(1.0), vec(0.0), vec(0.0), 1.0)  # default max_adjustment 0.1
    ref = Reference(vec(1.0), vec(0.0), vec(0.0), 1.0)
    out = ctl.compute_control(vec(10.0), vec(0.0), 0.0)
    assert bits_equal(out, ref.compute_control(vec(10.0), vec(0.0), 0.0))
    assert fields(ctl)["kp"][0] == 1.0 + 0.1  # not 1.0 + 10.0
    assert fields(ctl)["max_adjustment"] == 0.1


@pytest.mark.parametrize("calls", [1, 3, 9, 10, 11, 13])
def test_history_rows_hold_the_latest_errors_newest_first(calls):
    n = 3
    ctl = AdaptiveController(*(np.ones(n),) * 3)
    errors = [np.arange(n) + 10.0 * (i + 1) for i in range(calls)]
    for error in errors:
        ctl.compute_control(error, np.zeros(n), 0.1)

    history = fields(ctl)["error_history"]
    assert history.shape == (10, n) and history.dtype == np.float64
    latest = errors[::-1][:10]
    expected = np.zeros((10, n))
    expected[: len(latest)] = latest
    assert bits_equal(history, expected)


def test_zero_max_adjustment_keeps_kp():
    kp = vec(0.5, 1.5, -2.0)
    ctl = AdaptiveController(kp, vec(0.1, 0.2, 0.3), vec(0.0, 0.1, 0.0), 0.5, 0.0)
    ref = Reference(kp, vec(0.1, 0.2, 0.3), vec(0.0, 0.1, 0.0), 0.5, 0.0)
    rng = np.random.default_rng(1)
    for _ in range(15):
        target, current = rng.normal(size=3), rng.normal(size=3)
        assert bits_equal(ctl.compute_control(target, current, 0.1), ref.compute_control(target, current, 0.1))
        assert np.array_equal(fields(ctl)["kp"], kp)
    assert_matches_reference(ctl, ref)


def test_negative_max_adjustment_lowers_kp_every_call():
    kp = vec(1.0, 2.0)
    ctl = AdaptiveController(kp, vec(0.0, 0.0), vec(0.0, 0.0), 0.01, -0.05)
    ref = Reference(kp, vec(0.0, 0.0), vec(0.0, 0.0), 0.01, -0.05)
    rng = np.random.default_rng(2)
    for call in range(1, 8):
        target, current = rng.normal(size=2), rng.normal(size=2)
        assert bits_equal(ctl.compute_control(target, current, 0.1), ref.compute_control(target, current, 0.1))
        assert_matches_reference(ctl, ref)
        assert fields(ctl)["kp"] == pytest.approx(kp - 0.05 * call, rel=1e-12)


@pytest.mark.parametrize(
    "kwargs",
    [{"learning_rate": -1.0}, {"max_adjustment": -1.0}, {"learning_rate": -1.0, "max_adjustment": 0.5}],
    ids=["learning_rate", "max_adjustment", "both"],
)
def test_minus_one_is_a_value_not_a_failure(kwargs):
    gains = (vec(1.0, 1.0), vec(0.2, 0.2), vec(0.0, 0.1))
    ctl, ref = AdaptiveController(*gains, **kwargs), Reference(*gains, **kwargs)
    assert_matches_reference(ctl, ref)
    for _ in range(3):
        assert bits_equal(
            ctl.compute_control(vec(1.0, -3.0), vec(0.0, 0.0), 0.1),
            ref.compute_control(vec(1.0, -3.0), vec(0.0, 0.0), 0.1),
        )
    assert_matches_reference(ctl, ref)


def test_negative_learning_rate_turns_the_adjustment_round():
    ctl = AdaptiveController(vec(1.0), vec(0.0), vec(0.0), -1.0)
    ctl.compute_control(vec(0.5), vec(0.0), 0.1)
    assert fields(ctl)["kp"][0] == 1.0 - 0.025  # -1.0 * (0.5 / 10) * 0.5


DT_SEQUENCES = {
    "positive": [0.01, 0.1, 0.25, 0.5, 1.0],
    "zero": [0.0],
    "negative": [-0.01, -0.1, -1.0],
    "nan": [NAN],
    "mixed": [0.1, 0.0, -0.2, 0.3, 0.3, 0.0, 0.05, NAN, 0.1],
    "int and bool": [1, True, 0, False],
}


@pytest.mark.parametrize("dts", DT_SEQUENCES.values(), ids=DT_SEQUENCES.keys())
def test_law_matches_reference_bit_for_bit(dts):
    n = 6
    rng = np.random.default_rng(len(dts))
    gains = [rng.uniform(-2.0, 2.0, n) for _ in range(3)]
    ctl, ref = AdaptiveController(*gains, 0.3, 0.05), Reference(*gains, 0.3, 0.05)
    returned = []
    for call in range(50):
        dt = dts[call % len(dts)]
        target, current = rng.normal(size=n), rng.normal(size=n)
        out = ctl.compute_control(target, current, dt)
        assert bits_equal(out, ref.compute_control(target, current, dt)), call
        assert_matches_reference(ctl, ref)
        assert all(out is not earlier for earlier, _ in returned)
        returned.append((out, out.copy()))
    for out, value in returned:
        assert bits_equal(out, value)


def test_caller_arrays_are_never_modified_or_aliased():
    rng = np.random.default_rng(4)
    kp, ki, kd = (rng.uniform(0.5, 1.0, 4) for _ in range(3))
    saved = [a.copy() for a in (kp, ki, kd)]
    ctl = AdaptiveController(kp, ki, kd, 0.5, 0.2)
    callers = [kp, ki, kd]
    for _ in range(12):
        target, current = rng.normal(size=4), rng.normal(size=4)
        positions = (target.copy(), current.copy())
        out = ctl.compute_control(target, current, 0.1)
        state = fields(ctl)
        assert bits_equal(target, positions[0]) and bits_equal(current, positions[1])
        assert bits_equal(state["previous_error"], target - current)
        held = [a for a in state.values() if isinstance(a, np.ndarray)]
        for obj in held:
            assert all(obj is not c for c in callers + [target, current, out])
            assert all(not np.shares_memory(obj, c) for c in callers + [target, current, out])
        callers += [target, current, out]
    for array, value in zip((kp, ki, kd), saved):
        assert bits_equal(array, value)
    assert not np.array_equal(fields(ctl)["kp"], kp)  # the private copy did adapt


@pytest.mark.parametrize("gains", [(NAN, 0.0, -NAN), (-NAN, NAN, 1.0), (1.0, -NAN, NAN)])
def test_one_element_arrays_keep_the_nan_bits_of_the_law(gains):
    # NumPy's in-place loop for one element keeps the other operand's NaN.
    kp, ki, kd = (vec(gain) for gain in gains)
    ctl, ref = AdaptiveController(kp, ki, kd, -0.5, 0.25), Reference(kp, ki, kd, -0.5, 0.25)
    for target, dt in ((1.0, 0.5), (NAN, 0.25), (-NAN, 1.0), (2.0, 0.0)):
        assert bits_equal(ctl.compute_control(vec(target), vec(0.0), dt), ref.compute_control(vec(target), vec(0.0), dt))
        assert_matches_reference(ctl, ref)


def test_temporary_watched_by_a_weak_reference_is_freed_not_returned():
    kp, ki, kd = np.full(3, 1.5), np.full(3, 0.25), np.full(3, 0.125)
    ctl, ref = AdaptiveController(kp, ki, kd), Reference(kp, ki, kd)
    watch_sums_of_kp(ctl)
    out = ctl.compute_control(np.full(3, 2.0), np.full(3, 0.5), 0.5)
    [watcher] = WatchedSums.watchers  # kp * error + ki * integral
    assert watcher() is None
    assert bits_equal(out, ref.compute_control(np.full(3, 2.0), np.full(3, 0.5), 0.5))


def test_integral_step_and_division_each_take_a_float_of_dt():
    RecordsFloats.seen.clear()
    ctl = AdaptiveController(np.full(3, 1.5), np.full(3, 0.25), np.full(3, 0.125))
    ctl.compute_control(np.full(3, 2.0).view(RecordsFloats), np.full(3, 0.5), 0.25)
    assert_two_floats_of(0.25)


def test_learning_rate_is_read_before_np_mean_runs(restore_namespace):
    ctl = AdaptiveController(np.ones(3), np.zeros(3), np.zeros(3), learning_rate=0.0)

    class Numpy:
        def __getattr__(self, name):
            return getattr(np, name)

        @staticmethod
        def mean(*args, **kwargs):
            state = list(state_of(ctl))
            state[ADAPTIVE_FIELDS.index("learning_rate")] = 1000.0
            ctl.__setstate__(tuple(state))
            return np.mean(*args, **kwargs)

    restore_namespace["np"] = Numpy()
    ctl.compute_control(np.ones(3), np.zeros(3), 0.1)
    # This call's step used the rate read before the mean ran (0); the next call sees 1000.
    assert fields(ctl)["learning_rate"] == 1000.0
    assert bits_equal(fields(ctl)["kp"], np.ones(3))


def test_error_of_length_one_fills_row_zero_and_broadcasts():
    n = 4
    gains = (np.linspace(0.5, 2.0, n), np.full(n, 0.1), np.full(n, 0.2))
    ctl, ref = AdaptiveController(*gains), Reference(*gains)
    for dt in (0.1, 0.0, 0.2):
        out = ctl.compute_control(vec(2.0), vec(0.5), dt)
        assert out.shape == (n,)
        assert bits_equal(out, ref.compute_control(vec(2.0), vec(0.5), dt))
        assert_matches_reference(ctl, ref)
    assert bits_equal(fields(ctl)["error_history"][0], np.full(n, 1.5))


# ---------------------------------------------------------------------------------------------
# Failures of compute_control leave the steps done before them in place


def _short_error():
    ctl, ref = running()
    return ctl, ref, np.ones(3), np.zeros(3), 0.1  # cannot fill a row of four


def _unequal_gains():
    gains = (np.ones(4), np.ones(2), np.ones(4))
    ctl, ref = AdaptiveController(*gains), Reference(*gains)
    return ctl, ref, np.full(4, 2.0), np.ones(4), 0.1


def _unequal_derivative_gain():
    gains = (np.ones(4), np.ones(4), np.ones(3))
    ctl, ref = AdaptiveController(*gains), Reference(*gains)
    return ctl, ref, np.full(4, 2.0), np.ones(4), 0.0


def _positions_do_not_broadcast():
    ctl, ref = running()
    return ctl, ref, np.ones(4), np.ones(3), 0.1


def _none_target():
    ctl, ref = running()
    return ctl, ref, None, np.ones(4), 0.1


def _none_current():
    ctl, ref = running()
    return ctl, ref, np.ones(4), None, 0.1


def _bare():
    return AdaptiveController.__new__(AdaptiveController), None, np.ones(2), np.ones(2), 0.1


# (build, exception, fields that change)
COMPUTE_FAILURES = {
    "error cannot fill a row": (_short_error, ValueError, {"error_history"}),
    "unequal integral gain": (_unequal_gains, ValueError, {"error_history", "kp", "integral"}),
    "unequal derivative gain": (_unequal_derivative_gain, ValueError, {"error_history", "kp", "integral"}),
    "positions do not broadcast": (_positions_do_not_broadcast, ValueError, set()),
    "target None": (_none_target, TypeError, set()),
    "current None": (_none_current, TypeError, set()),
    "bare instance": (_bare, np.exceptions.AxisError, set()),
}


@pytest.mark.parametrize("case", COMPUTE_FAILURES.values(), ids=COMPUTE_FAILURES.keys())
def test_compute_failure_keeps_earlier_steps(case):
    build, exception, changed = case
    ctl, ref, target, current, dt = build()
    before = snapshot(ctl)

    with pytest.raises(exception):
        ctl.compute_control(target, current, dt)

    assert_fields_kept(ctl, before, [name for name in NAMES if name not in changed])
    if ref is None:
        return
    # The reference fails at the same step and keeps the same partial state.
    with pytest.raises(exception):
        ref.compute_control(target, current, dt)
    assert_matches_reference(ctl, ref)
    state = fields(ctl)
    for name in changed & {"kp", "integral"}:
        assert state[name] is before[name][0]  # changed in place
    if "error_history" in changed:
        assert state["error_history"] is not before["error_history"][0]


def test_row_assignment_failure_leaves_the_rolled_history():
    ctl, _ = running()
    history = fields(ctl)["error_history"].copy()
    assert (history != 0).all()

    with pytest.raises(ValueError):
        ctl.compute_control(np.ones(3), np.zeros(3), 0.1)

    rolled = fields(ctl)["error_history"]
    assert bits_equal(rolled[0], history[9])  # the former oldest row wrapped round
    assert bits_equal(rolled[1:], history[:9])


def _with_state(ctl, **changes):
    state = fields(ctl)
    state.update(changes)
    ctl.__setstate__(tuple(state[name] for name in NAMES))


def test_terms_are_untyped_but_the_derivative_is_validated():
    ctl, ref = running(n=3)
    _with_state(ctl, kd=np.ones(3, dtype=np.complex128))
    ref.kd = np.ones(3, dtype=np.complex128)
    target, current = vec(1.0, 2.0, 3.0), vec(0.0, 0.5, 1.0)
    out = ctl.compute_control(target, current, 0.1)  # a complex signal is handed back as computed
    assert out.dtype == np.complex128
    assert np.array_equal(out, ref.compute_control(target, current, 0.1))

    _with_state(ctl, kd=np.ones(3), previous_error=np.zeros(3, dtype=np.complex128))
    before = snapshot(ctl)
    with pytest.raises(ValueError) as excinfo:
        ctl.compute_control(target, current, 0.1)
    assert str(excinfo.value) == "Buffer dtype mismatch, expected 'float64_t' but got 'complex double'"
    assert_fields_kept(ctl, before, ["kd", "ki", "learning_rate", "max_adjustment", "previous_error"])
    assert fields(ctl)["integral"] is before["integral"][0]
    assert not np.array_equal(fields(ctl)["integral"], before["integral"][1])


def test_deleted_np_fails_compute_at_the_roll(restore_namespace):
    ctl, _ = running()
    before = snapshot(ctl)
    del restore_namespace["np"]
    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        ctl.compute_control(np.ones(4), np.zeros(4), 0.1)
    assert_fields_kept(ctl, before)


# ---------------------------------------------------------------------------------------------
# Failures of __init__


def test_deleted_np_fails_init_after_the_three_copies(restore_namespace):
    ctl, _ = running()
    before = snapshot(ctl)
    kp, ki, kd = vec(1.0, 2.0), vec(3.0, 4.0), vec(5.0, 6.0)
    del restore_namespace["np"]

    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        AdaptiveController.__init__(ctl, kp, ki, kd, 0.2, 0.3)

    state = fields(ctl)
    for name, given in (("kp", kp), ("ki", ki), ("kd", kd)):
        assert state[name] is not given and bits_equal(state[name], given)
    assert_fields_kept(ctl, before, ["error_history", "integral", "learning_rate", "max_adjustment", "previous_error"])


@pytest.mark.parametrize("missing", [0, 1, 2], ids=["initial_kp", "initial_ki", "initial_kd"])
def test_none_gain_fails_at_its_copy_after_the_earlier_ones(missing):
    ctl, _ = running()
    before = snapshot(ctl)
    gains = [vec(1.0, 2.0, 3.0, 4.0), vec(0.5, 0.5, 0.5, 0.5), vec(0.0, 0.1, 0.2, 0.3)]
    gains[missing] = None

    with pytest.raises(AttributeError, match="copy"):
        ctl.__init__(*gains)

    state = fields(ctl)
    replaced = ["kp", "ki", "kd"][:missing]
    for name, given in zip(replaced, gains):
        assert state[name] is not given and bits_equal(state[name], given)
    assert_fields_kept(ctl, before, [name for name in NAMES if name not in replaced])


def test_none_gain_on_a_bare_instance_sets_nothing():
    ctl = AdaptiveController.__new__(AdaptiveController)
    with pytest.raises(AttributeError, match="copy"):
        ctl.__init__(None, vec(1.0), vec(1.0))
    assert fields(ctl) == dict.fromkeys(NAMES)


WRONG_DIMENSIONS = "Buffer has wrong number of dimensions (expected 1, got 2)"
FLOAT32 = "Buffer dtype mismatch, expected 'float64_t' but got 'float'"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.__init__(np.ones((2, 4)), np.ones(4), np.ones(4)), WRONG_DIMENSIONS),
        (lambda c: c.__init__(np.ones(4), np.ones(4), np.ones((1, 4))), WRONG_DIMENSIONS),
        (lambda c: c.__init__(np.ones(4), np.ones(4, np.float32), np.ones(4)), FLOAT32),
        (lambda c: c.__init__(np.ones(4, np.float32), np.ones(4), np.ones(4), 0.5, 0.5), FLOAT32),
        (lambda c: c.compute_control(np.ones((1, 4)), np.ones(4), 0.1), WRONG_DIMENSIONS),
        (lambda c: c.compute_control(np.ones(4), np.ones(4, np.float32), 0.1), FLOAT32),
    ],
    ids=["init 2-D kp", "init 2-D kd", "init float32 ki", "init float32 kp", "compute 2-D", "compute float32"],
)
def test_refused_arrays_change_nothing(call, message):
    ctl, _ = running()
    before = snapshot(ctl)
    with pytest.raises(ValueError) as excinfo:
        call(ctl)
    assert str(excinfo.value) == message
    assert_fields_kept(ctl, before)


def test_init_again_resets_every_field():
    ctl, _ = running()
    old = fields(ctl)
    gains = (vec(1.0, 2.0, 3.0), vec(0.5, 0.5, 0.5), vec(0.1, 0.2, 0.3))
    ctl.__init__(*gains, learning_rate=0.2, max_adjustment=0.05)
    ref = Reference(*gains, 0.2, 0.05)
    assert_matches_reference(ctl, ref)
    state = fields(ctl)
    assert all(state[name] is not old[name] for name in ("error_history", "integral", "kp", "previous_error"))
    assert state["integral"] is not state["previous_error"]
    for target in (vec(1.0, 0.0, -1.0), vec(2.0, 2.0, 2.0)):
        assert bits_equal(ctl.compute_control(target, vec(0.0, 0.0, 0.0), 0.1),
                          ref.compute_control(target, vec(0.0, 0.0, 0.0), 0.1))


# ---------------------------------------------------------------------------------------------
# Reference counts


def _calls():
    kp, ki, kd = vec(1.0, 2.0, 3.0), vec(0.1, 0.1, 0.1), vec(0.0, 0.5, 0.0)
    target, current, short = vec(1.0, 1.0, 1.0), vec(0.0, 0.5, 1.5), vec(1.0, 2.0)
    ctl = AdaptiveController(kp, ki, kd)
    unequal = AdaptiveController(kp, short, kd)
    calls = {
        "compute, dt positive": lambda: ctl.compute_control(target, current, 0.1),
        "compute, dt zero": lambda: ctl.compute_control(target, current, 0.0),
        "compute, short error": lambda: ctl.compute_control(short, short, 0.1),
        "compute, no broadcast": lambda: ctl.compute_control(target, short, 0.1),
        "compute, None position": lambda: ctl.compute_control(target, None, 0.1),
        "compute, unequal gains": lambda: unequal.compute_control(target, current, 0.1),
        "compute, np deleted": lambda: ctl.compute_control(target, current, 0.1),
        "init": lambda: ctl.__init__(kp, ki, kd, 0.2, 0.3),
        "init, None gain": lambda: ctl.__init__(kp, ki, None),
        "init, 2-D gain": lambda: ctl.__init__(kp, ki, np.ones((1, 3))),
        "init, np deleted": lambda: ctl.__init__(kp, ki, kd),
    }
    return calls, (kp, ki, kd, target, current, short)


@pytest.mark.parametrize("name", list(_calls()[0]))
def test_reference_counts_stay_flat(name, flat, restore_namespace):
    calls, watched = _calls()
    if "np deleted" in name:
        del restore_namespace["np"]
    flat(calls[name], *watched)


# ---------------------------------------------------------------------------------------------
# Re-entry: array hooks and a rebound np call back into the controller in the middle of a call


REENTRY_SCRIPT = REENTRY_PROLOGUE + r"""

class Hook(Hook):
    # Also the item assignment and the copy that the adaptive law uses. The prologue's methods look
    # the name Hook up when they run, so the arrays they hand out are of this class as well.

    def __setitem__(self, index, value):
        tick()
        return super().__setitem__(index, value)

    def copy(self, *args, **kwargs):
        tick()
        return super().copy(*args, **kwargs)


ACTIONS = {
    "compute": lambda c: c.compute_control(fresh(5.0), fresh(), 0.1),
    "init": lambda c: c.__init__(fresh(2.0), fresh(3.0), fresh(4.0), 0.5, 0.2),
    "setstate": lambda c: c.__setstate__(
        (fresh(1.0, (10, 3)), fresh(), fresh(2.0), fresh(3.0), fresh(4.0), 0.5, 0.2, fresh(6.0))
    ),
    "setstate none": lambda c: c.__setstate__((None,) * 8),
}

servon.np = Numpy(hook_results=True)
interrupt_every_step(dts=(0.1, 0.0), rates=(0.3, 0.1), new_rates=(0.1, 0.4))
"""


@pytest.mark.parametrize("malloc", ["default", "debug"])
@pytest.mark.parametrize("action", ["compute", "init", "setstate", "setstate none"])
def test_reentry_from_hooks_does_not_crash(action, malloc):
    result = run_reentry(REENTRY_SCRIPT, AdaptiveController, action, malloc)
    assert result.returncode == 0, result.stderr[-3000:]
    assert int(result.stdout.split()[-1]) > 40  # the hooks did interrupt the calls
