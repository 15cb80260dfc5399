"""Pickling and copying tesk.control.PID: a versioned state of plain data, validated on load."""

import copy
import math
import pickle

import numpy as np
import pytest

import tesk.control as control
from tesk.control import PID


def same(a, b):
    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


def running():
    pid = PID(np.array([1.0, 2.0, 3.0]), 4.0, 0.2, dt=0.01, output_limits=(-1.0, [1.0, 2.0, 3.0]),
              derivative_filter=0.02, integral_limits=(-0.5, 0.5), integrator="trapezoidal",
              anti_windup="clamping", tracking_time=[0.1, 0.2, 0.3], first_derivative="from_zero")
    for k in range(20):
        pid.step(1.0, [0.1 * k, 0.0, -0.1 * k])
    return pid


class Tagged(PID):
    pass


# Version 1 of the pickled form, written out as plain data: what pickles made today hold.
VERSION_1_STATE = {
    "shape": (2,), "kp": 2.0, "ki": np.array([1.0, 3.0]), "kd": 0.0, "dt": 0.5,
    "output_limits": (-math.inf, 10.0), "setpoint_weight": 1.0, "derivative_weight": 0.0,
    "derivative_filter": 0.0, "anti_windup": "back_calculation", "tracking_time": None,
    "integral_limits": None, "integrator": "forward", "first_derivative": "skip",
    "integral": np.array([0.25, -0.25]), "derivative": np.zeros(2),
    "last_setpoint": np.array([1.0, math.nan]), "last_measurement": np.array([0.0, math.nan]),
}


def test_a_pickled_controller_continues_bit_for_bit():
    pid = running()
    restored = pickle.loads(pickle.dumps(pid))
    assert type(restored) is PID and repr(restored) == repr(pid)
    for k in range(10):
        assert same(restored.step(0.5, 0.1 * k), pid.step(0.5, 0.1 * k))
    assert same(restored.integral, pid.integral) and same(restored.derivative, pid.derivative)


def test_the_pickled_form_is_a_reconstructor_a_version_and_plain_data():
    function, (cls, version, state) = running().__reduce__()
    assert function is control._reconstruct and cls is PID and version == 3
    assert set(state) == set(VERSION_1_STATE) | VERSION_2_KEYS | VERSION_3_KEYS
    assert isinstance(state["kp"], np.ndarray) and state["ki"] == 4.0 and state["integrator"] == "trapezoidal"


VERSION_2_KEYS = {"output_rate_limit", "setpoint_rate_limit", "deadband", "on_invalid", "bumpless",
                  "records_output", "last_output"}
VERSION_3_KEYS = {"action", "form", "manual", "manual_output"}


def test_version_3_keeps_the_modes():
    pid = PID([1.0, 2.0, 3.0], 1.0, dt=0.1, action="direct", form="velocity", manual=[True, False, True],
              manual_output=[0.5, 1.0, math.nan], output_limits=(-1, 1))
    pid.step(1.0, 0.25)
    state = pid.__reduce__()[1][2]
    assert (state["action"], state["form"], state["manual"].dtype) == ("direct", "velocity", np.bool_)
    for restored in (pickle.loads(pickle.dumps(pid)), copy.deepcopy(pid)):
        assert repr(restored) == repr(pid) and same(restored.manual, pid.manual)
        twin = copy.deepcopy(pid)
        for k in range(5):
            assert same(restored.step(0.5, 0.1 * k), twin.step(0.5, 0.1 * k))


def test_version_2_state_loads_with_the_modes_at_their_defaults():
    pid = PID(np.array([1.0, 2.0]), 1.0, dt=0.1, deadband=0.01)
    pid.step(1.0, 0.5)
    state = {key: value for key, value in pid.__reduce__()[1][2].items() if key not in VERSION_3_KEYS}
    restored = control._reconstruct(PID, 2, state)
    assert (restored.action, restored.form, restored.manual, restored.manual_output) == (
        "reverse", "position", False, None)
    assert same(restored.step(1.0, 0.25), pid.step(1.0, 0.25))


def test_version_2_keeps_the_new_options_and_the_recorded_outputs():
    pid = PID(np.array([1.0, 2.0]), 1.0, dt=0.1, output_rate_limit=[5.0, 10.0], setpoint_rate_limit=2.0,
              deadband=0.01, on_invalid="hold", bumpless=False, output_limits=(-1, 1))
    pid.step(1.0, [0.0, 0.5])
    pid.step([math.nan, 1.0], 0.2)
    state = pid.__reduce__()[1][2]
    assert state["on_invalid"] == "hold" and state["bumpless"] is False and state["records_output"] is True
    restored = pickle.loads(pickle.dumps(pid))
    assert repr(restored) == repr(pid) and same(restored.last_output, pid.last_output)
    assert same(restored.last_measurement, pid.last_measurement)
    for k in range(5):
        assert same(restored.step(0.5, 0.1 * k), pid.step(0.5, 0.1 * k))


def test_a_masked_plain_controller_keeps_recording_after_a_round_trip():
    pid = PID(1.0, 1.0, dt=0.1, shape=(3,))
    pid.step(1.0, 0.0, where=[True, False, True])
    restored = copy.deepcopy(pid)
    for state in (pid, restored):
        state.step(1.0, 0.5, where=[False, True, True])
    assert same(restored.last_output, pid.last_output) and not np.isnan(pid.last_output).any()


def test_every_reachable_state_pickles():
    """A finite sample that overflows the terms leaves the state as it was, so it still loads."""
    pid = PID(10.0, 1.0, dt=0.1, output_limits=(-1, 1))
    assert math.isnan(pid.step(0.0, 1e308))
    assert pid.integral == 0.0 and pid.step(0.0, 0.5) == -1.0
    for restored in (pickle.loads(pickle.dumps(pid)), copy.deepcopy(pid)):
        assert same(restored.step(0.0, 0.25), copy.deepcopy(pid).step(0.0, 0.25))


def test_version_1_state_loads():
    pid = control._reconstruct(PID, 1, VERSION_1_STATE)
    assert pid.shape == (2,) and list(pid.ki) == [1.0, 3.0] and pid.output_limits == (-math.inf, 10.0)
    # P = 2 in both loops, plus the integral each loop was pickled with (forward integrator).
    assert list(pid.step(1.0, 0.0)) == [2.0 + 0.25, 2.0 - 0.25]
    assert list(pid.integral) == [0.75, 1.25]
    assert (pid.output_rate_limit, pid.setpoint_rate_limit, pid.deadband, pid.on_invalid, pid.bumpless) == (
        None, None, 0.0, "nan", True)
    # A version 1 state has no last output; the step records one.
    assert list(pid.last_output) == [2.25, 1.75]


def test_a_version_1_integral_outside_its_limits_is_taken_into_them():
    """Version 1 let integral_limits change after the integral had been reached."""
    state = dict(VERSION_1_STATE, integral_limits=(-0.1, 0.1))
    assert list(control._reconstruct(PID, 1, state).integral) == [0.1, -0.1]
    newer = PID(2.0, 1.0, dt=0.5, shape=(2,)).__reduce__()[1][2]
    newer.update(integral_limits=(-0.1, 0.1), integral=np.array([0.25, 0.0]))
    with pytest.raises(ValueError, match="integral lies outside integral_limits"):
        control._reconstruct(PID, 3, newer)


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
def test_copies_are_independent(copier):
    pid = running()
    twin = copier(pid)
    twin.step(5.0, 0.0)
    twin.kp = 0.0
    assert list(twin.last_setpoint) == [5.0] * 3 and list(pid.last_setpoint) == [1.0] * 3
    assert isinstance(pid.kp, np.ndarray)
    assert same(running().step(1.0, 0.0), pid.step(1.0, 0.0))


def test_subclasses_keep_their_class_and_attributes():
    pid = Tagged(1.0, 2.0, dt=0.1)
    pid.label = ["axis", 3]
    pid.step(1.0, 0.0)
    for restored in (pickle.loads(pickle.dumps(pid)), copy.deepcopy(pid)):
        assert type(restored) is Tagged and restored.label == ["axis", 3]
        assert same(restored.integral, pid.integral)
    assert copy.copy(pid).label is pid.label


def with_key(key, value):
    state = dict(VERSION_1_STATE)
    state[key] = value
    return state


def without_key(key):
    state = dict(VERSION_1_STATE)
    del state[key]
    return state


HOSTILE = [
    ((int, 1, VERSION_1_STATE), TypeError, "must be PID or a subclass"),
    (("PID", 1, VERSION_1_STATE), TypeError, "must be PID or a subclass"),
    ((PID, 4, VERSION_1_STATE), ValueError, "format version 4: this module reads versions 1 to 3"),
    ((PID, 0, VERSION_1_STATE), ValueError, "format version 0"),
    ((PID, 2, VERSION_1_STATE), ValueError, "has no 'output_rate_limit'"),
    ((PID, 2**80, VERSION_1_STATE), ValueError, "format version"),
    ((PID, "1", VERSION_1_STATE), TypeError, "version must be an int"),
    ((PID, 1, [VERSION_1_STATE]), TypeError, "state must be a dict"),
    ((PID, 1, without_key("integral")), ValueError, "has no 'integral'"),
    ((PID, 1, with_key("future", 1)), ValueError, "keys this version does not know"),
    ((PID, 1, with_key("shape", (3,))), ValueError, "broadcast to the controller's shape"),
    ((PID, 1, with_key("shape", "2")), TypeError, "shape must be a tuple of ints"),
    ((PID, 1, with_key("shape", (2**62, 2**62))), ValueError, "shape is too large"),
    ((PID, 1, with_key("integral", np.array([math.nan, 0.0]))), ValueError, "integral must be finite"),
    ((PID, 1, with_key("integral", 0.0)), ValueError, "'integral' is not an array of the controller's shape"),
    ((PID, 1, with_key("derivative", np.zeros(3))), ValueError, "'derivative' is not an array"),
    ((PID, 1, with_key("last_measurement", np.array(["a", "b"]))), TypeError, "last_measurement must be a real"),
    ((PID, 1, with_key("kd", math.nan)), ValueError, "kd must be finite"),
    ((PID, 1, with_key("dt", -1.0)), ValueError, "dt must be finite and > 0"),
    ((PID, 1, with_key("anti_windup", 0)), TypeError, "anti_windup must be a str"),
    ((PID, 1, with_key("output_limits", (1.0, 0.0))), ValueError, "lower limit exceeds upper limit"),
    ((PID, 1, with_key("integral_limits", "wide")), TypeError, "integral_limits must be a pair"),
    ((PID, 3, VERSION_1_STATE), ValueError, "has no 'output_rate_limit'"),
]


def version_3_with(**changes):
    return dict(PID(1.0, shape=(2,)).__reduce__()[1][2], **changes)


@pytest.mark.parametrize("changes, error, message", [
    ({"action": "inverse"}, ValueError, "action must be 'reverse' or 'direct', not 'inverse'"),
    ({"form": 1}, TypeError, "form must be a str"),
    ({"manual": np.array([1.0, 0.0])}, TypeError, "manual must be a boolean array-like"),
    ({"manual": np.ones(3, bool)}, ValueError, "manual has shape"),
    ({"manual_output": math.inf}, ValueError, "manual_output"),
])
def test_a_hostile_version_3_mode_is_refused_clearly(changes, error, message):
    with pytest.raises(error, match=message):
        control._reconstruct(PID, 3, version_3_with(**changes))


@pytest.mark.parametrize("args, error, message", HOSTILE)
def test_a_hostile_or_future_state_is_refused_clearly(args, error, message):
    with pytest.raises(error, match=message):
        control._reconstruct(*args)


def test_reconstruction_binding():
    with pytest.raises(TypeError, match="missing required argument 'state'"):
        control._reconstruct(PID, 1)
    assert control._reconstruct(cls=PID, version=1, state=VERSION_1_STATE).shape == (2,)
