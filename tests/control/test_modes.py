"""tesk.control.PID's modes: direct action, manual mode per loop and the velocity form. The law's
bits are checked against the NumPy reference in test_pid.py; here, what each mode promises."""

import copy
import math

import numpy as np
import pytest

import tesk.control as control
from tesk.control import PID

from .test_simulate import LOOPS, STEPS, assert_same_as_reference, second_order


def same(a, b):
    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


def samples(n, count, seed=0):
    rng = np.random.default_rng(seed)
    return [(rng.uniform(-2, 2, n), rng.uniform(-2, 2, n)) for _ in range(count)]


# --- direct action --------------------------------------------------------------------------------

@pytest.mark.parametrize("options", [
    {},
    {"setpoint_weight": 0.4, "derivative_weight": 0.7, "derivative_filter": 0.02, "integrator": "trapezoidal"},
    {"output_limits": (-0.5, 1.5), "anti_windup": "clamping", "deadband": 0.05, "setpoint_rate_limit": 30.0},
    {"output_limits": (-1.0, 0.5), "output_rate_limit": 20.0, "form": "velocity", "integrator": "backward"},
])
def test_direct_action_is_the_reverse_law_on_the_negated_samples(options):
    """e = y - r: every term sees the negated error, the limits and the feed-forward do not."""
    direct = PID([2.0, 0.5, 3.0], 4.0, 0.1, dt=0.01, action="direct", **options)
    reverse = PID([2.0, 0.5, 3.0], 4.0, 0.1, dt=0.01, **options)
    for r, y in samples(3, 30):
        assert same(direct.step(r, y, feedforward=0.1), reverse.step(-r, -y, feedforward=0.1))
    assert same(direct.integral, reverse.integral) and same(direct.last_setpoint, -reverse.last_setpoint)


def test_a_cooling_loop_opens_its_valve_when_too_warm():
    valve = PID(2.0, 0.5, dt=1.0, action="direct", output_limits=(0.0, 100.0))
    assert valve.step(setpoint=20.0, measurement=25.0) == 10.0
    assert valve.step(setpoint=20.0, measurement=15.0) == 0.0


@pytest.mark.parametrize("bumpless", [True, False])
def test_switching_the_action_moves_the_integral_by_the_change_of_p(bumpless):
    pid = PID(2.0, dt=0.1, bumpless=bumpless)  # no integral action: only the switch moves it
    before = float(pid.step(1.0, 0.25))
    pid.action = "direct"
    assert pid.action == "direct"
    p, i, _ = pid.terms
    assert p == -before and i == (2 * before if bumpless else 0.0)
    assert pid.step(1.0, 0.25) == (before if bumpless else -before)
    pid.action = "direct"  # no change: nothing moves
    assert pid.terms[1] == i


# --- manual mode ----------------------------------------------------------------------------------

def test_a_loop_in_manual_outputs_its_value_within_the_limits_and_the_rate():
    pid = PID(1.0, 1.0, dt=0.1, output_limits=(-1.0, 1.0), output_rate_limit=2.0, shape=(4,))
    pid.step(0.5, 0.0)  # every loop outputs 0.5
    pid.manual = [True, True, True, False]
    pid.manual_output = [0.6, 5.0, math.nan, 0.0]
    # Loop 1 ramps by R*h = 0.2 per sample up to the limit, loop 2 holds its last output (NaN),
    # loop 3 stays in automatic.
    for expected in ([0.6, 0.7, 0.5, 0.55], [0.6, 0.9, 0.5, 0.6], [0.6, 1.0, 0.5, 0.65]):
        np.testing.assert_allclose(pid.step(0.5, 0.0), expected, rtol=0, atol=1e-15)
    assert same(pid.last_output[:3], [0.6, 1.0, 0.5])


def test_manual_needs_no_valid_sample_and_without_any_output_gives_nan():
    pid = PID(1.0, 1.0, dt=0.1, manual=True, shape=(2,))
    assert same(pid.step(1.0, 0.0), [math.nan, math.nan])  # no manual value, no last output
    pid.manual_output = [0.3, 0.4]
    assert same(pid.step(1.0, [math.nan, 0.0]), [0.3, 0.4])  # a sensor dropout: still the manual value
    # The loop whose sample was invalid kept its integral and forgot its measurement.
    assert pid.integral[0] == 0.0 and math.isnan(pid.last_measurement[0])
    assert pid.integral[1] == 0.4 - 1.0


@pytest.mark.parametrize("integrator", ["forward", "backward", "trapezoidal"])
@pytest.mark.parametrize("form", ["position", "velocity"])
def test_back_to_automatic_continues_from_the_manual_output(integrator, form):
    """In manual the integral tracks u - P - D - u_ff, so the first automatic output is the manual
    one moved only by what the sample changed (here nothing, with an integral increment of zero)."""
    pid = PID(3.0, 2.0, 0.5, dt=0.1, derivative_filter=0.05, integrator=integrator, form=form,
              manual=True, manual_output=0.7, output_limits=(-5.0, 5.0))
    for _ in range(5):
        assert pid.step(1.0, 1.0, feedforward=0.2) == 0.7
    pid.manual = False
    assert pid.step(1.0, 1.0, feedforward=0.2) == pytest.approx(0.7, abs=1e-15)


def test_manual_tracks_the_applied_value_when_track_is_given():
    pid = PID(1.0, dt=0.1, manual=True, manual_output=0.5)
    assert pid.step(1.0, 0.0, track=0.3) == 0.5
    assert pid.integral == 0.3 - 1.0


def test_a_masked_out_manual_loop_does_not_step():
    pid = PID(1.0, 1.0, dt=0.1, shape=(2,))
    pid.step(1.0, 0.0)
    before = {name: getattr(pid, name) for name in ("integral", "last_output", "last_measurement")}
    pid.manual, pid.manual_output = True, 0.25
    assert same(pid.step(1.0, 0.5, where=[False, True]), [1.0, 0.25])
    for name, value in before.items():
        assert getattr(pid, name)[0] == value[0], name


def test_manual_reads_back_as_given_and_broadcasts():
    pid = PID(1.0, shape=(2, 3))
    assert pid.manual is False and pid.manual_output is None
    for uniform in (np.True_, np.array(True)):
        pid.manual = uniform
        assert pid.manual is True
    pid.manual = [True, False, True]
    assert pid.manual.dtype == np.bool_ and same(pid.manual, [[True, False, True]] * 2)
    pid.manual_output = [1.0, math.nan, 2.0]
    assert same(pid.manual_output, [[1.0, math.nan, 2.0]] * 2)
    pid.manual_output = None
    assert pid.manual_output is None
    assert PID(1.0, manual=[[False], [True]], shape=(2, 3)).manual.shape == (2, 3)


# --- the velocity form ----------------------------------------------------------------------------

@pytest.mark.parametrize("integrator", ["forward", "backward", "trapezoidal"])
def test_unlimited_the_velocity_form_gives_the_position_form(integrator):
    options = dict(dt=0.01, derivative_filter=0.02, setpoint_weight=0.6, integrator=integrator)
    velocity = PID([2.0, 1.0], [5.0, 0.5], 0.1, form="velocity", **options)
    position = PID([2.0, 1.0], [5.0, 0.5], 0.1, anti_windup="none", **options)
    for r, y in samples(2, 200):
        np.testing.assert_allclose(velocity.step(r, y, feedforward=r), position.step(r, y, feedforward=r),
                                   rtol=0, atol=1e-12)


def test_the_velocity_form_does_not_wind_up():
    """The output is where the increments left it, within the limits: after a long saturation it
    follows the next increment at once, where the position form without anti-windup stays stuck."""
    options = dict(dt=0.1, integrator="backward", output_limits=(-1.0, 1.0))
    velocity = PID(1.0, 1.0, form="velocity", **options)
    position = PID(1.0, 1.0, anti_windup="none", **options)
    for _ in range(100):
        assert velocity.step(1.0, 0.0) == position.step(1.0, 0.0) == 1.0
    assert velocity.integral == 1.0 - 1.0  # the applied output less P
    # The measurement nears the set-point: P falls by 0.9 and the output with it.
    assert velocity.step(1.0, 0.9) == pytest.approx(0.1 + 0.01)
    assert position.step(1.0, 0.9) == 1.0


def test_the_velocity_form_starts_from_a_reset_output_and_switches_forms_without_a_bump():
    pid = PID(2.0, 1.0, dt=0.1, form="velocity", integrator="backward")
    pid.reset(output=0.8, setpoint=1.0, measurement=0.5)
    assert pid.step(1.0, 0.5) == pytest.approx(0.8 + 1.0 * 0.1 * 0.5)
    u = float(pid.step(1.0, 0.5))
    pid.form = "position"
    assert pid.form == "position"
    assert pid.step(1.0, 0.5) == pytest.approx(u + 0.05)


def test_an_invalid_sample_in_the_velocity_form_keeps_its_state():
    pid = PID(2.0, 1.0, dt=0.1, form="velocity", on_invalid="hold")
    u = pid.step(1.0, 0.0)
    state = copy.deepcopy(pid)
    assert pid.step(1.0, math.nan) == u
    assert pid.integral == state.integral and math.isnan(pid.last_measurement)


# --- the options' checks, slicing and joining, the simulation -----------------------------------

@pytest.mark.parametrize("change, error, message", [
    ({"action": "inverse"}, ValueError, "action must be 'reverse' or 'direct', not 'inverse'"),
    ({"action": None}, TypeError, "action must be a str"),
    ({"form": "incremental"}, ValueError, "form must be 'position' or 'velocity'"),
    ({"manual": 1.0}, TypeError, "manual must be a boolean array-like"),
    ({"manual": [1, 0, 1]}, TypeError, "manual must be a boolean array-like, not an array of numpy.int64"),
    ({"manual": [True, False]}, ValueError, r"manual has shape \(2,\), which does not broadcast"),
    ({"manual_output": math.inf}, ValueError, "manual_output"),
    ({"manual_output": "high"}, TypeError, "manual_output must be a real number"),
])
@pytest.mark.parametrize("how", ["construct", "set"])
def test_bad_modes_are_refused_and_change_nothing(change, error, message, how):
    (name, value), = change.items()
    if how == "construct":
        with pytest.raises(error, match=message):
            PID(1.0, shape=(3,), **change)
        return
    pid = PID(1.0, 1.0, dt=0.1, shape=(3,))
    pid.step(1.0, 0.0)
    before = repr(pid), pid.integral
    with pytest.raises(error, match=message):
        setattr(pid, name, value)
    assert (repr(pid), *pid.integral) == (before[0], *before[1])


def test_slicing_and_joining_keep_the_modes_per_loop():
    pid = PID([1.0, 2.0, 3.0], 1.0, dt=0.1, action="direct", form="velocity", manual=[True, False, True],
              manual_output=[0.5, math.nan, -0.5])
    pid.step(1.0, 0.0)
    part = pid[1:]
    assert (part.action, part.form) == ("direct", "velocity")
    assert same(part.manual, [False, True]) and same(part.manual_output, [math.nan, -0.5])
    joined = control.concatenate([pid[:1], pid[1:]])
    assert repr(joined) == repr(pid) and same(joined.manual, pid.manual)
    assert same(joined.step(1.0, 0.5), copy.deepcopy(pid).step(1.0, 0.5))
    mixed = control.concatenate([PID(1.0, manual=True, shape=2), PID(1.0, manual_output=0.5, shape=1)])
    assert same(mixed.manual, [True, True, False]) and same(mixed.manual_output, [math.nan, math.nan, 0.5])
    with pytest.raises(ValueError, match="whose action differs"):
        control.concatenate([PID(1.0, shape=1), PID(1.0, action="direct", shape=1)])


@pytest.mark.parametrize("modes", [
    {"action": "direct", "output_limits": (-2.0, 2.0)},
    {"form": "velocity", "output_limits": (-1.0, 1.5), "integrator": "trapezoidal"},
    {"manual": np.arange(LOOPS) % 3 == 0, "manual_output": np.linspace(-1.0, 1.0, LOOPS), "output_rate_limit": 20.0},
])
def test_the_simulation_runs_the_modes_as_step_does(modes):
    rng = np.random.default_rng(5)
    # Direct action with negated gains is the reverse loop: the plants stay stable.
    sign = -1.0 if modes.get("action") == "direct" else 1.0
    pid = PID(sign * rng.uniform(1.0, 4.0, LOOPS), sign * 3.0, sign * 0.05, shape=(LOOPS,), **modes)
    setpoint = np.where(np.arange(STEPS)[:, None] < 20, 1.0, rng.uniform(-1, 1, LOOPS))
    assert_same_as_reference(pid, second_order(LOOPS, per_loop=True), setpoint, STEPS,
                             disturbance=rng.normal(0, 0.05, (STEPS, LOOPS)))
