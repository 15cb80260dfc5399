"""Fuzzing tesk.control.PID: any value for any option, sample or state raises only the documented
exception types, never crashes, and a failing call leaves the controller as it was. Re-entrant
Python code run by a conversion cannot break a step."""

import math
import pickle

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tesk.control as control
from tesk.control import PID

DOCUMENTED = (TypeError, ValueError, OverflowError)

ARRAYS = st.sampled_from([
    np.ones(3), np.zeros((2, 3)), np.ones(4), np.array([]), np.ones(3, np.float32), np.arange(3),
    np.array([1.0, math.nan, 2.0]), np.array([math.inf, 0.0, 1.0]), np.ones(6)[::2], np.array(["a", "b", "c"]),
    np.array([1 + 1j, 2, 3]), np.array([None, 1.0, 2.0], dtype=object), np.ones((3, 1)), np.array(2.0),
    np.ones(3).astype(">f8"), np.ones((0, 3)), np.array([True, False, True]),
])
SCALARS = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True), st.integers(-(2**70), 2**70), st.booleans(), st.none(),
    st.text(max_size=3), st.binary(max_size=3), st.complex_numbers(max_magnitude=10),
    st.sampled_from([object(), [], (), [[1.0], [1.0, 2.0]], (1.0, 2.0), [1.0, 2.0, 3.0], {}, -0.0]),
)
ANY = st.one_of(SCALARS, ARRAYS, st.tuples(st.one_of(SCALARS, ARRAYS), st.one_of(SCALARS, ARRAYS)))
OPTIONS = ["ki", "kd", "dt", "output_limits", "setpoint_weight", "derivative_weight", "derivative_filter",
           "anti_windup", "tracking_time", "integral_limits", "integrator", "first_derivative", "shape",
           "output_rate_limit", "setpoint_rate_limit", "deadband", "on_invalid", "bumpless"]
CHOICES = st.sampled_from(["forward", "backward", "trapezoidal", "back_calculation", "clamping", "none",
                           "skip", "from_zero", "nan", "hold", True, False])
SETTABLE = ["kp", "ki", "kd", "setpoint_weight", "derivative_weight", "derivative_filter", "tracking_time",
            "output_limits", "integral_limits", "dt", "integrator", "anti_windup", "first_derivative",
            "integral", "derivative", "last_setpoint", "last_measurement", "output_rate_limit",
            "setpoint_rate_limit", "deadband", "on_invalid", "bumpless", "last_output"]


def state_of(pid):
    return pickle.dumps(pid)


@settings(max_examples=400, deadline=None)
@given(st.one_of(SCALARS, ARRAYS), st.dictionaries(st.sampled_from(OPTIONS), st.one_of(ANY, CHOICES), max_size=5))
def test_construction_raises_only_documented_errors(kp, options):
    try:
        pid = PID(kp, **options)
    except DOCUMENTED:
        return
    repr(pid)
    pickle.loads(pickle.dumps(pid))


@settings(max_examples=400, deadline=None)
@given(ANY, ANY, st.one_of(st.none(), ANY),
       st.dictionaries(st.sampled_from(["feedforward", "track", "out", "where"]),
                       st.one_of(ANY, st.just(np.empty(3)), st.just(np.array([True, False, True]))), max_size=3))
def test_step_raises_only_documented_errors_and_fails_cleanly(setpoint, measurement, dt, keywords):
    pid = PID([1.0, 2.0, 3.0], 1.0, 0.1, dt=0.01, output_limits=(-1, 1), derivative_filter=0.01)
    pid.step(0.5, 0.0)
    before = state_of(pid)
    try:
        u = pid.step(setpoint, measurement, dt, **keywords)
    except DOCUMENTED:
        assert state_of(pid) == before
        return
    assert u.shape == (3,) and u.dtype == np.float64


@settings(max_examples=400, deadline=None)
@given(st.sampled_from(SETTABLE), st.one_of(ANY, CHOICES))
def test_setters_raise_only_documented_errors_and_are_atomic(name, value):
    pid = PID([1.0, 2.0, 3.0], 1.0, 0.1, dt=0.01, integral_limits=(-1, 1))
    pid.step(0.5, 0.0)
    before = state_of(pid)
    try:
        setattr(pid, name, value)
    except DOCUMENTED:
        assert state_of(pid) == before
        return
    pid.step(0.5, 0.0, 0.01)  # whatever was accepted, the loop runs on it


@settings(max_examples=300, deadline=None)
@given(st.dictionaries(st.sampled_from(list(PID(1.0).__reduce__()[1][2])), st.one_of(ANY, CHOICES), max_size=4),
       st.one_of(st.just(1), st.integers(), SCALARS))
def test_reconstruction_of_tampered_states_raises_only_documented_errors(changes, version):
    state = dict(PID([1.0, 2.0, 3.0], 1.0).__reduce__()[1][2], **changes)
    try:
        pid = control._reconstruct(PID, version, state)
    except DOCUMENTED:
        return
    pid.step(0.0, 0.0, 0.1)


class Reentrant:
    """An array-like whose conversion re-initialises, resets or reconfigures the controller."""

    def __init__(self, pid, action):
        self.pid, self.action = pid, action

    def __array__(self, dtype=None, copy=None):
        self.action(self.pid)
        return np.ones(3)


ACTIONS = {
    "reinit-other-shape": lambda pid: pid.__init__(np.ones(5)),
    "reinit-same-shape": lambda pid: pid.__init__(np.ones(3), dt=0.5),
    "reset": lambda pid: pid.reset(),
    "set-state": lambda pid: setattr(pid, "integral", [9.0, 9.0, 9.0]),
    "set-gain": lambda pid: setattr(pid, "kp", np.full(3, 7.0)),
}


@pytest.mark.parametrize("action", ACTIONS)
def test_reentrant_conversion_cannot_break_a_call(action):
    for call in ("step", "reset", "setter"):
        pid = PID(np.ones(3), 1.0, dt=0.1)
        value = Reentrant(pid, ACTIONS[action])
        try:
            if call == "step":
                pid.step(value, 0.0)
            elif call == "reset":
                pid.reset(output=value)
            else:
                pid.integral = value
        except RuntimeError as error:
            assert "re-initialised with another shape" in str(error)
        pid.step(1.0, 0.0, 0.1)
        assert pid.integral.shape == pid.shape
