"""tesk.control.PID on an actuator and in a fleet: invalid and overflowing samples, the dropout
derivative, bumpless resets and parameter changes, rate limits, the set-point ramp, the deadband,
masks, the standard form, the tracking time in use, the errors of the new options, and the help."""

import inspect
import math
import pickle

import numpy as np
import pytest

from tesk.control import PID


def same(a, b):
    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


def outputs(pid, samples, **kwargs):
    return [float(pid.step(r, y, **kwargs)) for r, y in samples]


# --- invalid samples -----------------------------------------------------------------------------

@pytest.mark.parametrize("on_invalid, expected", [("nan", math.nan), ("hold", -0.5)])
def test_a_finite_sample_that_overflows_is_an_invalid_sample(on_invalid, expected):
    pid = PID(10.0, 1.0, dt=0.1, output_limits=(-1, 1), on_invalid=on_invalid)
    assert pid.step(0.0, 0.05) == -0.5
    integral = pid.integral
    assert same(pid.step(0.0, 1e308), expected)
    assert same(pid.integral, integral) and np.isfinite(pid.derivative)
    assert pid.step(0.0, 0.5) == -1.0  # the right sign, and no NaN after it
    assert np.isfinite(pid.step(0.0, 0.01))


def test_hold_outputs_the_last_valid_output_else_the_reset_output_else_nan():
    pid = PID(2.0, dt=0.1, on_invalid="hold", shape=(3,))
    assert np.isnan(pid.step(math.nan, 0.0)).all()
    pid.reset(output=[1.0, 2.0, 3.0])
    assert list(pid.step(math.nan, 0.0)) == [1.0, 2.0, 3.0]
    pid.reset()
    pid.step(1.0, [0.0, 0.5, 1.0])
    assert list(pid.step([math.nan, 1.0, 1.0], [0.0, math.inf, 1.0])) == [2.0, 1.0, 0.0]
    assert list(pid.last_output) == [2.0, 1.0, 0.0]


@pytest.mark.parametrize("first_derivative, expected", [("skip", [0.0, -1.0, math.nan, 0.0, -1.0]),
                                                        ("from_zero", [0.0, -1.0, math.nan, -3.0, -1.0])])
def test_the_first_clean_sample_after_a_dropout_is_a_first_sample_of_the_derivative(first_derivative, expected):
    pid = PID(0.0, 0.0, 1.0, dt=1.0, first_derivative=first_derivative)
    assert same(outputs(pid, [(0.0, y) for y in (0.0, 1.0, math.nan, 3.0, 4.0)]), expected)
    assert np.isnan(PID(1.0, dt=1.0).step(0.0, math.nan)) and np.isnan(pid_after_dropout().last_measurement)


def pid_after_dropout():
    pid = PID(1.0, dt=1.0)
    pid.step(0.0, 1.0)
    pid.step(0.0, math.nan)
    return pid


# --- bumpless resets and parameter changes -------------------------------------------------------

def test_reset_output_with_feedforward_gives_that_output_next():
    pid = PID(1.0, 2.0, dt=0.1)
    pid.reset(output=3.0, setpoint=1.0, measurement=0.2, feedforward=1.0)
    assert pid.step(1.0, 0.2, feedforward=1.0) == 3.0
    with pytest.raises(TypeError, match="feedforward only with output"):
        pid.reset(feedforward=1.0)


def test_reset_output_is_clamped_to_the_output_and_integral_limits():
    pid = PID(1.0, 2.0, dt=0.1, output_limits=(-10, 10))
    pid.reset(output=50.0, setpoint=1.0, measurement=0.0)
    assert pid.integral == 9.0 and pid.step(1.0, 0.0) == 10.0
    pid.integral_limits = (-5.0, 5.0)
    assert pid.integral == 5.0  # new limits take the integral in at once
    pid.reset(output=50.0)
    assert pid.integral == 5.0
    with pytest.raises(ValueError, match="integral lies outside integral_limits"):
        pid.integral = 6.0
    assert pid.integral == 5.0


@pytest.mark.parametrize("name, value", [("kp", 5.0), ("setpoint_weight", 0.3), ("kd", 2.0), ("ki", 9.0),
                                         ("derivative_weight", 1.0), ("derivative_filter", 0.2),
                                         ("kp", [1.0, 4.0, 9.0])])
def test_a_parameter_change_between_steps_does_not_bump_the_output(name, value):
    def run(bumpless):
        pid = PID(2.0, 1.0, 0.5, dt=0.1, bumpless=bumpless, shape=(3,))
        for _ in range(5):
            before = pid.step(1.0, 0.4)  # a steady sample: D is zero
        setattr(pid, name, value)
        return before, pid.step(1.0, 0.4 + 1e-12)

    before, after = run(True)
    increment = 0.1 * np.asarray(PID(2.0, 1.0, shape=(3,)).ki) * 0.6  # the integral's own step, ki·h·e
    if name != "ki":
        assert np.allclose(after - before, increment, atol=1e-9)
    before, jumped = run(False)
    if name in ("kp", "setpoint_weight"):
        assert not np.allclose(jumped - before, increment, atol=1e-3)


# --- rate limits, set-point ramp, deadband ---------------------------------------------------------

def test_output_rate_limit_bounds_each_change_from_the_first_recorded_output():
    pid = PID(1.0, dt=0.5, output_rate_limit=2.0, output_limits=(-3, 3))
    # The first sample has no previous output: unlimited. Then at most R·h = 1 per sample, and the
    # output limits still hold.
    assert outputs(pid, [(0.0, 0.0), (10.0, 0.0), (10.0, 0.0), (10.0, 0.0), (10.0, 0.0), (-5.0, 0.0)]) == [
        0.0, 1.0, 2.0, 3.0, 3.0, 2.0]
    pid.reset(output=-1.0)
    assert pid.step(10.0, 0.0) == 0.0
    pid.output_rate_limit = None
    assert pid.step(10.0, 0.0) == 3.0


def test_setpoint_ramp_moves_the_setpoint_used_by_its_rate():
    pid = PID(1.0, dt=0.5, setpoint_rate_limit=1.0)
    assert outputs(pid, [(0.0, 0.0), (2.0, 0.0), (2.0, 0.0), (2.0, 0.0), (2.0, 0.0)]) == [0.0, 0.5, 1.0, 1.5, 2.0]
    assert pid.last_setpoint == 2.0
    pid.last_setpoint = 0.0  # the ramp's state is settable
    assert pid.step(2.0, 0.0) == 0.5


@pytest.mark.parametrize("error, p", [(0.5, 0.0), (-0.5, 0.0), (0.25, 0.0), (0.75, 0.25), (-0.75, -0.25)])
def test_deadband_shifts_the_error_by_the_band(error, p):
    pid = PID(1.0, 1.0, dt=1.0, deadband=0.5)
    assert pid.step(error, 0.0) == p  # forward integrator: the integral enters the next output
    assert pid.integral == p


# --- protections switched on mid-run ------------------------------------------------------------

def switch_rate_limit(pid):
    pid.output_rate_limit = 4.0
    return pid.step(90.0, 20.0)


def switch_hold(pid):
    pid.on_invalid = "hold"
    return pid.step(60.0, math.nan)


def switch_mask(pid):
    return pid.step(0.3, np.zeros(4), where=np.array([1, 0, 1, 1], bool))[1]


@pytest.mark.parametrize("make, sample, switch, expected", [
    # 40.0 after five samples; the rate limit allows R·h = 2 more.
    (lambda: PID(2.0, 1.0, dt=0.5, output_limits=(0, 100)), (30.0, 20.0), switch_rate_limit, lambda u: u + 2.0),
    (lambda: PID(5.0, 0.5, dt=1.0, output_limits=(0, 100)), (60.0, 55.0), switch_hold, lambda u: u),
    (lambda: PID(2.0, 1.0, dt=0.01, output_limits=(-1, 1), shape=(4,)), (0.3, np.zeros(4)), switch_mask,
     lambda u: u[1]),
], ids=["rate-limit", "hold", "mask"])
def test_a_protection_switched_on_mid_run_acts_on_the_next_sample(make, sample, switch, expected):
    pid = make()
    for _ in range(5):
        last = pid.step(*sample)
    assert same(pid.last_output, last)  # the plain loop records its outputs too
    restored = pickle.loads(pickle.dumps(pid))
    for controller in (pid, restored):
        assert switch(controller) == expected(last)


def test_switching_options_mid_run_follows_the_law_bit_for_bit():
    from tests.control.reference import ReferencePID

    rng = np.random.default_rng(3)
    pid = PID(2.0, 1.5, 0.2, dt=0.1, output_limits=(-1.0, 1.0), shape=(6,))
    ref = ReferencePID((6,), 2.0, 1.5, 0.2, output_limits=(-1.0, 1.0))
    switches = {3: ("output_rate_limit", 0.5), 6: ("deadband", 0.05), 9: ("setpoint_rate_limit", 2.0)}
    for k in range(14):
        if k in switches:
            name, value = switches[k]
            setattr(pid, name, value)
            ref.set(name, value)
        if k == 11:
            pid.on_invalid = "hold"
            ref.hold = True
            ref.update_extended()
        r, y = rng.uniform(-1, 1, 6), rng.uniform(-1, 1, 6)
        y[k % 6] = math.nan if k >= 11 else y[k % 6]
        where = rng.random(6) < 0.7 if k >= 12 else None
        assert same(pid.step(r, y, where=where), ref.step(r, y, 0.1, where=where)), k
        for name in ref.STATE:
            assert same(getattr(pid, name), getattr(ref, name)), (k, name)


def test_hold_and_the_last_output_stay_within_the_limits_in_force():
    pid = PID(10.0, dt=0.1, output_limits=(-2, 2), on_invalid="hold")
    assert pid.step(1.0, 0.0) == 2.0
    pid.output_limits = (-0.5, 0.5)
    assert pid.last_output == 0.5 and pid.step(math.nan, 0.0) == 0.5
    with pytest.raises(ValueError, match="last_output lies outside output_limits"):
        pid.last_output = 0.6
    state = pid.__reduce__()
    state[1][2]["last_output"] = np.array(1e6)
    with pytest.raises(ValueError, match="last_output lies outside output_limits"):
        state[0](*state[1])
    assert pid.last_output == 0.5


@pytest.mark.parametrize("before", [0.0, 1e-9])
def test_switching_a_deadband_on_under_bumpless_does_not_bump_the_output(before):
    pid = PID(2.0, 1.0, dt=0.1, deadband=before)
    for _ in range(5):
        steady = pid.step(1.0, 0.7)
    pid.deadband = 0.2
    # The integral takes up the band's share of P: the next output moves by the last increment,
    # ki·h·e, and the one after it by ki·h·(e − band).
    assert pid.step(1.0, 0.7) == pytest.approx(steady + 0.1 * 0.3, abs=1e-8)
    assert pid.step(1.0, 0.7) == pytest.approx(steady + 0.1 * 0.3 + 0.1 * 0.1, abs=1e-8)


def test_a_failed_reset_changes_nothing():
    pid = PID(1.0, 1.0, dt=0.1, shape=(2,))
    pid.step(1.0, 0.0)
    before = pickle.dumps(pid)
    with pytest.raises(ValueError, match="not finite"):
        pid.reset(output=1e308, feedforward=-1e308, where=[True, False])
    assert pickle.dumps(pid) == before


# --- masks ---------------------------------------------------------------------------------------

def test_loops_outside_the_mask_keep_their_state_bit_for_bit():
    pid = PID(np.array([1.0, 2.0, 3.0]), 2.0, 0.1, dt=0.1, output_limits=(-2, 2))
    for k in range(3):
        pid.step(1.0, [0.1 * k, 0.2, 0.3])
    before = pickle.loads(pickle.dumps(pid))
    mask = np.array([True, False, True])
    u = pid.step(1.0, 0.5, where=mask)
    assert u[1] == before.last_output[1] or (np.isnan(u[1]) and np.isnan(before.last_output[1]))
    for name in ("integral", "derivative", "last_setpoint", "last_measurement"):
        assert getattr(pid, name)[1] == getattr(before, name)[1]
        assert getattr(pid, name)[0] != getattr(before, name)[0] or name == "last_setpoint"
    out = np.full(3, 7.0)
    assert pid.step(1.0, 0.5, out=out, where=[[False, True, False]][0]) is out and out[0] == out[2] == 7.0
    pid.reset(where=[True, False, False])
    assert pid.integral[0] == 0.0 and pid.integral[2] != 0.0 and np.isnan(pid.last_output[0])


def test_a_scalar_mask_broadcasts():
    pid = PID(1.0, 1.0, dt=0.1, shape=(2, 2))
    pid.step(1.0, 0.0, where=False)
    assert not pid.integral.any()
    pid.step(1.0, 0.0, where=[True, False])
    assert list(pid.integral[:, 0]) == [0.1, 0.1] and not pid.integral[:, 1].any()


# --- the standard form ---------------------------------------------------------------------------

def test_from_standard_gives_the_parallel_gains_and_reads_back():
    pid = PID.from_standard(2.0, 4.0, 0.5, n=10, dt=0.1, output_limits=(-1, 1))
    assert (pid.kp, pid.ki, pid.kd, pid.derivative_filter) == (2.0, 0.5, 1.0, 0.05)
    assert pid.standard_form == (2.0, 4.0, 0.5) and pid.output_limits == (-1.0, 1.0)
    assert PID.from_standard(3.0).ki == 0.0 and PID.from_standard(3.0).standard_form == (3.0, math.inf, 0.0)
    fleet = PID.from_standard([1.0, 2.0], [math.inf, 2.0], 0.25)
    kc, ti, td = fleet.standard_form
    assert list(fleet.ki) == [0.0, 1.0] and list(ti) == [math.inf, 2.0] and list(td) == [0.25, 0.25]

    class Tuned(PID):
        pass

    assert type(Tuned.from_standard(1.0, 2.0)) is Tuned
    assert math.isnan(PID(0.0, 1.0).standard_form[1])  # no kp: no standard form


def test_effective_tracking_time_is_the_one_in_use():
    pid = PID(2.0, 1.0, 0.5, dt=0.1)
    assert pid.tracking_time is None and pid.effective_tracking_time == math.sqrt(2.0 * 0.25)
    pid.tracking_time = 0.3
    assert pid.effective_tracking_time == 0.3
    assert list(PID([2.0, 1.0], 1.0).effective_tracking_time) == [2.0, 1.0]
    assert PID(1.0).effective_tracking_time == math.inf


# --- errors name the argument and change nothing --------------------------------------------------

NEW_OPTION_ERRORS = [
    (lambda: PID(1.0, output_rate_limit=-1.0), ValueError, "output_rate_limit must be > 0"),
    (lambda: PID(1.0, output_rate_limit=0.0), ValueError, "output_rate_limit must be > 0"),
    (lambda: PID(1.0, setpoint_rate_limit=[1.0, math.nan]), ValueError, "setpoint_rate_limit must be > 0"),
    (lambda: PID(1.0, deadband=-0.1), ValueError, "deadband must be finite and >= 0"),
    (lambda: PID(1.0, on_invalid="zero"), ValueError, "on_invalid must be 'nan' or 'hold'"),
    (lambda: PID(1.0, bumpless=1), TypeError, "bumpless must be True or False"),
    (lambda: PID.from_standard(math.inf), ValueError, "kc must be finite"),
    (lambda: PID.from_standard(1.0, 0.0), ValueError, r"ti must be > 0"),
    (lambda: PID.from_standard(1.0, -2.0), ValueError, r"ti must be > 0"),
    (lambda: PID.from_standard(1.0, 1.0, 0.5, n=0.0), ValueError, "n must be finite and > 0"),
    (lambda: PID.from_standard(1.0, 1.0, -0.5), ValueError, "td must be finite and >= 0"),
    (lambda: PID.from_standard("1"), TypeError, "kc must be a real number"),
    (lambda: PID.from_standard(1.0, kp=2.0), TypeError, "in place of kp, ki and kd"),
    (lambda: PID.from_standard(1.0, n=2.0, derivative_filter=0.1), TypeError, "n or derivative_filter"),
]


@pytest.mark.parametrize("call, error, message", NEW_OPTION_ERRORS)
def test_new_option_errors_name_the_argument(call, error, message):
    with pytest.raises(error, match=message):
        call()


def stepped():
    pid = PID(np.array([1.0, 2.0, 3.0]), 1.0, dt=0.1, output_rate_limit=50.0)
    pid.step(1.0, 0.2)
    return pid


CHANGE_ERRORS = [
    (lambda pid: pid.step(1.0, 0.0, where=[True, False]), ValueError, r"where has shape \(2,\)"),
    (lambda pid: pid.step(1.0, 0.0, where=[1, 0, 1]), TypeError, "where must be a boolean array-like"),
    (lambda pid: pid.step(1.0, 0.0, where="yes"), TypeError, "where must be a boolean"),
    (lambda pid: pid.reset(where=np.ones((2, 3), bool)), ValueError, "where has shape"),
    (lambda pid: setattr(pid, "output_rate_limit", -5.0), ValueError, "output_rate_limit must be > 0"),
    (lambda pid: setattr(pid, "deadband", math.inf), ValueError, "deadband must be finite"),
    (lambda pid: setattr(pid, "on_invalid", None), TypeError, "on_invalid must be a str"),
    (lambda pid: setattr(pid, "last_output", math.inf), ValueError, "last_output must not be infinite"),
    (lambda pid: pid.reset(output=1e308, setpoint=0.0, measurement=-1e308), ValueError, "output: the integral"),
]


@pytest.mark.parametrize("change, error, message", CHANGE_ERRORS)
def test_refused_changes_leave_the_state_as_it_was(change, error, message):
    pid = stepped()
    before = pickle.dumps(pid)
    with pytest.raises(error, match=message):
        change(pid)
    assert pickle.dumps(pid) == before


# --- help ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("member", ["__init__", "step", "reset", "from_standard", "to_control"])
def test_help_states_every_argument_and_signatures_show_every_default(member):
    function = PID if member == "__init__" else getattr(PID, member)
    doc = (PID.__doc__ if member == "__init__" else function.__doc__)
    parameters = inspect.signature(function).parameters
    for name in parameters:
        if name not in ("self", "options"):
            assert name in doc, (member, name)
    assert "Raise" in doc
    if member == "step":
        assert str(inspect.signature(function)) == (
            "(self, /, setpoint, measurement, dt=None, *, feedforward=None, track=None, out=None, where=None)")


def test_every_option_may_be_a_per_loop_array_like_at_once():
    per_loop = [1.0, 2.0]
    pid = PID(per_loop, per_loop, per_loop, dt=[0.1, 0.2], output_limits=([-5.0, -4.0], [5.0, 4.0]),
              setpoint_weight=[1.0, 0.5], derivative_weight=[0.0, 1.0], derivative_filter=[0.0, 0.1],
              tracking_time=[1.0, 2.0], integral_limits=([-3.0, -2.0], [3.0, 2.0]), output_rate_limit=[10.0, 20.0],
              setpoint_rate_limit=[5.0, 6.0], deadband=[0.0, 0.1])
    assert pid.shape == (2,) and list(pid.deadband) == [0.0, 0.1] and list(pid.output_rate_limit) == [10.0, 20.0]
    assert np.isfinite(pid.step(1.0, 0.0)).all()
