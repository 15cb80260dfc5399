"""tesk.control.PID in closed loop with a saturating actuator, against plants discretised exactly by
scipy (zero-order hold of the continuous state-space model)."""

import numpy as np
import pytest
from scipy.signal import cont2discrete

from tesk.control import PID

H = 1e-3
INERTIA, FRICTION = 1.0, 0.2  # a joint, J·θ'' + b·θ' = u
TORQUE = 5.0  # the actuator's limit [N·m]
BANDWIDTH = 10.0  # triple closed-loop pole [rad/s]
KP, KI, KD = 3 * INERTIA * BANDWIDTH**2, INERTIA * BANDWIDTH**3, 3 * INERTIA * BANDWIDTH - FRICTION


def joint_model(loops):
    a = np.array([[0.0, 1.0], [0.0, -FRICTION / INERTIA]])
    b = np.array([[0.0], [1.0 / INERTIA]])
    ad, bd, *_ = cont2discrete((a, b, np.eye(2), np.zeros((2, 1))), H, method="zoh")
    return ad, bd[:, 0], np.zeros((2, loops))


def run(pid, setpoint, steps, *, clip=True):
    """Closes the loop for `steps` samples; returns position, applied torque and integral per step."""
    ad, bd, x = joint_model(np.size(setpoint))
    positions, torques, integrals = [], [], []
    for _ in range(steps):
        u = pid.step(setpoint, x[0])
        applied = np.clip(u, -TORQUE, TORQUE) if clip else u
        x = ad @ x + np.outer(bd, applied)
        positions.append(x[0].copy())
        torques.append(applied)
        integrals.append(pid.integral)
    return np.array(positions), np.array(torques), np.array(integrals)


def overshoot(positions, target):
    return float(np.max(positions) - target) / target


@pytest.fixture(scope="module")
def saturated_runs():
    limits = (-TORQUE, TORQUE)
    runs = {}
    for anti_windup in ("none", "back_calculation", "clamping"):
        pid = PID(KP, KI, KD, dt=H, output_limits=limits, anti_windup=anti_windup, derivative_filter=0.002,
                  shape=(1,))
        runs[anti_windup] = run(pid, 1.0, 8000)
    return runs


def test_anti_windup_cuts_the_overshoot_after_a_long_saturation(saturated_runs):
    # A 1 rad step on a 5 N·m actuator: the torque stays at its limit for most of a second.
    positions, torques, _ = saturated_runs["none"]
    assert np.mean(np.abs(torques[:700]) == TORQUE) > 0.9
    without = overshoot(positions, 1.0)
    back_calculation = overshoot(saturated_runs["back_calculation"][0], 1.0)
    clamping = overshoot(saturated_runs["clamping"][0], 1.0)
    assert without > 0.5
    assert back_calculation < without / 5 and clamping < without / 5
    # Both settle on the target: anti-windup costs no steady-state accuracy.
    for name in ("back_calculation", "clamping"):
        assert abs(saturated_runs[name][0][-1, 0] - 1.0) < 1e-3, name


@pytest.mark.parametrize("anti_windup", ["none", "back_calculation", "clamping"])
def test_the_integral_stays_bounded_while_saturated(anti_windup):
    # A stalled joint: the measurement stays at 0 while the torque sits at its limit for 5 s.
    pid = PID(KP, KI, KD, dt=H, output_limits=(-TORQUE, TORQUE), anti_windup=anti_windup, shape=(1,))
    integrals = [pid.step(1.0, 0.0) is not None and pid.integral[0] for _ in range(5000)]
    half, end = integrals[2499], integrals[-1]
    if anti_windup == "none":
        assert end == pytest.approx(2 * half, rel=1e-3) and end > 100 * TORQUE  # grows without bound
    elif anti_windup == "back_calculation":
        # It settles where the tracking balances the integration: v − u_max = ki·Tt·e, with the
        # default Tt = sqrt(Ti·Td) = sqrt(kd/ki).
        tracking_time = np.sqrt(KD / KI)
        assert end == pytest.approx(TORQUE - KP + KI * tracking_time * 1.0, rel=1e-6)
        assert half == pytest.approx(end, rel=1e-6)
    else:
        assert end == half == 0.0  # integration never starts against the limit


def test_derivative_on_measurement_removes_the_kick():
    peaks = {}
    for weight in (0.0, 1.0):
        pid = PID(KP, KI, KD, dt=H, derivative_weight=weight, shape=(1,))
        ad, bd, x = joint_model(1)
        commands = []
        for k in range(2000):  # at rest on 0 rad, then a 1 rad set-point step at 0.5 s
            u = pid.step(0.0 if k < 500 else 1.0, x[0])
            x = ad @ x + np.outer(bd, u)
            commands.append(u[0])
        peaks[weight] = np.max(np.abs(commands))
        assert commands[500] == pytest.approx(KP + weight * KD / H, rel=1e-9)
    # With c = 1 the step reaches the derivative at once (kd·1 rad/h); on the measurement it does not.
    assert peaks[1.0] > 29_000 and peaks[0.0] < 1.01 * KP


def test_tracking_the_applied_torque_follows_a_downstream_limit():
    # The limit lives downstream of an unlimited controller, which learns of it only through track=.
    pid = PID(KP, KI, KD, dt=H, shape=(1,), derivative_filter=0.002)
    ad, bd, x = joint_model(1)
    applied, positions, integrals = np.zeros(1), [], []
    for _ in range(8000):
        command = pid.step(1.0, x[0], track=applied)
        applied = np.clip(command, -TORQUE, TORQUE)
        x = ad @ x + np.outer(bd, applied)
        positions.append(x[0, 0])
        integrals.append(pid.integral[0])
    # As good as the controller's own limit (one sample of delay changes the figure in the 4th digit).
    internal = PID(KP, KI, KD, dt=H, shape=(1,), derivative_filter=0.002, output_limits=(-TORQUE, TORQUE))
    assert overshoot(np.array(positions), 1.0) == pytest.approx(overshoot(run(internal, 1.0, 8000)[0], 1.0), abs=0.01)
    assert np.max(np.abs(integrals)) < KP


def test_bumpless_transfer_from_manual():
    # A load torque of 2 N·m: in manual the operator holds the joint still at 0.3 rad with u = 2 N·m.
    load, manual, held_at = 2.0, 2.0, 0.3
    ad, bd, _ = joint_model(1)
    first_outputs, worst = {}, {}
    for preset in (True, False):
        pid = PID(KP, KI, KD, dt=H, output_limits=(-TORQUE, TORQUE), shape=(1,))
        x = np.array([[held_at], [0.0]])
        if preset:
            pid.reset(output=manual, setpoint=held_at, measurement=x[0])
        else:
            pid.reset()
        outputs = []
        for _ in range(1000):
            u = pid.step(held_at, x[0])
            x = ad @ x + np.outer(bd, u - load)
            outputs.append(u[0])
        first_outputs[preset] = outputs[0]
        worst[preset] = np.max(np.abs(np.array(outputs) - manual))
    # Preset, the loop takes over exactly where the operator left it; cleared, it drops the load.
    assert first_outputs[True] == manual and worst[True] < 1e-9
    assert first_outputs[False] == 0.0 and worst[False] > 1.0


def test_bumpless_transfer_onto_a_new_sample():
    # The first automatic output differs from the manual one by the P and D terms' change alone.
    pid = PID(KP, KI, KD, dt=H, output_limits=(-TORQUE, TORQUE), shape=(1,))
    manual = 2.0
    pid.reset(output=manual, setpoint=0.5, measurement=0.49)
    held = pid.terms[0].copy()
    u = pid.step(0.5, 0.4905)
    proportional, _, derivative = pid.terms
    assert abs(u[0] - manual) <= abs(proportional[0] - held[0]) + abs(derivative[0]) + 1e-12
    assert abs(u[0] - manual) > 0.0


# --- rate limits, scheduled gains and dropouts on the same joint ------------------------------------

def test_no_windup_against_the_output_rate_limit():
    """A slow actuator (100 N·m/s): back-calculation tracks the rate-limited output, so the integral
    stays at its documented bound (u_max − P − D + ki·Tt·e, about 70 N·m here) instead of winding up
    to 10⁴ N·m, and the overshoot is some 50 % instead of over 1000 %."""
    runs = {}
    for anti_windup in ("none", "back_calculation"):
        pid = PID(KP, KI, KD, dt=H, output_limits=(-TORQUE, TORQUE), output_rate_limit=100.0,
                  anti_windup=anti_windup, derivative_filter=0.002, shape=(1,))
        runs[anti_windup] = run(pid, 1.0, 8000, clip=False)
    positions, torques, integrals = runs["back_calculation"]
    assert np.max(np.abs(np.diff(torques[:, 0]))) <= 100.0 * H * (1 + 1e-12)
    assert overshoot(positions, 1.0) < overshoot(runs["none"][0], 1.0) / 10
    assert np.max(np.abs(integrals)) < np.max(np.abs(runs["none"][2])) / 100
    assert abs(positions[-1, 0] - 1.0) < 1e-3


@pytest.mark.parametrize("bumpless", [True, False])
def test_a_scheduled_gain_change_under_load_keeps_the_torque_continuous(bumpless):
    load = 2.0  # N·m against the joint
    ad, bd, x = joint_model(3)
    # With b < 1 the proportional term is not zero at rest: a kp change moves it.
    pid = PID(KP, KI, KD, dt=H, output_limits=(-TORQUE, TORQUE), derivative_filter=0.002, bumpless=bumpless,
              setpoint_weight=0.5, shape=(3,))
    setpoint = np.array([0.2, 0.3, 0.4])
    torques = []
    for k in range(6000):
        if k == 4000:
            pid.kp = KP * np.array([0.5, 1.5, 2.0])  # gain scheduling, per loop
        u = pid.step(setpoint, x[0])
        x = ad @ x + np.outer(bd, u - load)
        torques.append(u)
    jump = np.abs(torques[4000] - torques[3999])
    if bumpless:
        assert np.all(jump < 1e-3) and np.allclose(x[0], setpoint, atol=1e-3)
    else:
        assert np.all(jump > 1e-3)


def test_hold_keeps_a_finite_torque_through_a_sensor_dropout():
    ad, bd, x = joint_model(1)
    pid = PID(KP, KI, KD, dt=H, output_limits=(-TORQUE, TORQUE), derivative_filter=0.002, on_invalid="hold",
              shape=(1,))
    torques = []
    for k in range(6000):
        measured = np.full(1, np.nan) if 3000 <= k < 3050 else x[0]
        u = pid.step(0.5, measured)
        x = ad @ x + np.outer(bd, u)
        torques.append(u[0])
    torques = np.array(torques)
    assert np.isfinite(torques).all()
    assert np.all(torques[3000:3050] == torques[2999])
    assert abs(x[0, 0] - 0.5) < 1e-3


# --- the python-control export --------------------------------------------------------------------

# Direct action runs a plant whose gain is negative; the velocity form, unlimited, is the same law.
@pytest.mark.parametrize("integrator, action, form", [
    ("forward", "reverse", "position"), ("backward", "reverse", "position"), ("trapezoidal", "reverse", "position"),
    ("forward", "direct", "position"), ("backward", "reverse", "velocity"), ("trapezoidal", "direct", "velocity"),
])
def test_the_exported_law_closes_the_same_loop_in_python_control(integrator, action, form):
    control = pytest.importorskip("control", reason="python-control is the 'control' extra; make test installs it")
    h, steps = 0.01, 400
    options = dict(dt=h, setpoint_weight=0.7, derivative_weight=0.5, derivative_filter=0.03,
                   first_derivative="from_zero", integrator=integrator, action=action, form=form)
    fleet = PID(np.array([2.0, 1.5]), np.array([3.0, 1.0]), 0.2, **options)
    gain = 0.1 if action == "reverse" else -0.1
    plant = control.tf([gain], [1.0, -0.9], h)  # y_k = 0.9·y_k-1 + gain·u_k-1
    pid = PID(2.0, 3.0, 0.2, **options)
    c_r, c_y = pid.to_control()
    assert c_r.dt == h and c_y.dt == h
    c_r1, c_y1 = fleet.to_control(0)
    assert np.allclose(c_r1.num[0][0], c_r.num[0][0]) and np.allclose(c_y1.den[0][0], c_y.den[0][0])
    setpoint = np.where(np.arange(steps) < 200, 1.0, -0.5)
    # Simulated in state space, which python-control conditions better than a product of polynomials.
    closed = control.feedback(control.ss(plant), control.ss(c_y)) * control.ss(c_r)
    expected = control.forced_response(closed, T=np.arange(steps) * h, U=setpoint).outputs
    if integrator == "trapezoidal":
        pid.step(0.0, 0.0)  # a previous error of zero, as the linear law starts from
    y, got = 0.0, []
    for r in setpoint:
        got.append(y)
        y = 0.9 * y + gain * float(pid.step(r, y))
    assert np.max(np.abs(np.array(got) - expected)) <= 1e-9 * np.max(np.abs(expected))


def test_to_control_needs_a_uniform_dt_and_one_loop():
    with pytest.raises(ValueError, match="needs the index of one loop"):
        PID(1.0, dt=0.1, shape=(2,)).to_control()
    with pytest.raises(ValueError, match="needs the controller's dt"):
        PID(1.0).to_control()
    with pytest.raises(ValueError, match="is not the index of one loop"):
        PID(1.0, dt=0.1, shape=(2,)).to_control(5)
    with pytest.raises(ValueError, match="one dt for every loop"):
        PID(1.0, dt=[0.1, 0.2]).to_control(0)
