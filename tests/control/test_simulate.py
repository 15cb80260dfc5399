"""tesk.control.simulate against the Python loop of pid.step and the NumPy recurrence (bit for bit),
closed forms, python-control, across thread counts and split calls; its result, metrics, progress,
interruption and errors."""

import copy
import math
import sys

import numpy as np
import pytest

import tesk.control.simulation as simulation
from tesk.control import PID, Plant, simulate
from tests.control.sim_reference import reference_run

STEPS = 60
LOOPS = 300  # more than one tile of loops, and a partial one


def rng():
    return np.random.default_rng(20261218)


def second_order(n, *, per_loop=False, delay=None, d=0.0, nx=2):
    """A lightly damped discrete plant of nx states (a chain of lags behind a resonance)."""
    g = rng()
    base = np.zeros((nx, nx))
    base[0, 0], base[0, 1 % nx] = 0.995, 0.01 if nx > 1 else 0.995
    for k in range(1, nx):
        base[k, k] = 0.97
        base[k, k - 1] = -0.03
    b = np.zeros(nx)
    b[-1] = 0.02
    c = np.zeros(nx)
    c[0] = 1.0
    if per_loop:
        base = base * g.uniform(0.98, 1.0, (n, 1, 1))
        b = b * g.uniform(0.5, 1.5, (n, 1))
    if delay is None:
        delay = g.integers(0, 6, n)
    plant = Plant(base, b, c, d, dt=0.01, delay=delay, shape=(n,))
    plant.x = g.normal(0, 0.1, (n, nx))
    plant.delay_line = g.normal(0, 0.1, plant.delay_line.shape)
    return plant


def shared_a(plant):
    """The plant with its first loop's A for every loop (B, C and the state stay per loop)."""
    Plant.__init__(plant, plant.A[0], plant.B, plant.C, plant.D, dt=plant.dt, delay=plant.delay, shape=plant.shape)
    plant.x = rng().normal(0, 0.1, (plant.shape[0], plant.nx))
    return plant


OPTIONS = [
    {},
    {"output_limits": (-2.0, 2.0), "derivative_filter": 0.02},
    {"output_limits": (-1.0, 1.5), "anti_windup": "clamping", "integrator": "trapezoidal"},
    {"integrator": "backward", "integral_limits": (-0.5, 0.5), "setpoint_weight": 0.5, "derivative_weight": 1.0},
    {"anti_windup": "none", "first_derivative": "from_zero", "tracking_time": 0.3, "output_limits": (None, 1.0)},
    # The actuator options run the controller's extended loop inside the simulation too.
    {"output_limits": (-2.0, 2.0), "output_rate_limit": np.linspace(5.0, 50.0, LOOPS), "setpoint_rate_limit": 4.0,
     "deadband": 0.01, "on_invalid": "hold", "bumpless": False},
]


def controller(n, options, *, per_loop_gains=True):
    g = rng()
    kp = g.uniform(1.0, 4.0, n) if per_loop_gains else 2.5
    return PID(kp, 3.0, 0.05, shape=(n,), **options)


def assert_same_as_reference(pid, plant, setpoint, steps, **inputs):
    pid_ref, plant_ref = copy.deepcopy(pid), copy.deepcopy(plant)
    result = simulate(pid, plant, setpoint, steps, record=tuple("yurpid"), threads=3, **inputs)
    expected, x, line = reference_run(pid_ref, plant_ref, setpoint, steps, **inputs)
    for name in "yurpid":
        np.testing.assert_array_equal(getattr(result, name), expected[name], err_msg=name, strict=True)
    assert np.array_equal(plant.x, x, equal_nan=True)
    assert np.array_equal(plant.delay_line, line, equal_nan=True)
    for name in ("integral", "derivative", "last_setpoint", "last_measurement", "last_output"):
        assert np.array_equal(getattr(pid, name), getattr(pid_ref, name), equal_nan=True), name
    return result


@pytest.mark.parametrize("options", OPTIONS, ids=range(len(OPTIONS)))
@pytest.mark.parametrize("plant_kind", ["shared", "per_loop", "nx1", "nx5", "nx6_shared_a", "nx18", "nx18_shared_a",
                                        "feedthrough"])
def test_bit_for_bit_with_the_step_loop(options, plant_kind):
    g = rng()
    plant = {
        "shared": lambda: second_order(LOOPS),
        "per_loop": lambda: second_order(LOOPS, per_loop=True),
        "nx1": lambda: second_order(LOOPS, nx=1),
        "nx5": lambda: second_order(LOOPS, nx=5, per_loop=True),
        "nx6_shared_a": lambda: shared_a(second_order(LOOPS, nx=6, per_loop=True)),
        # Above 16 states A is read where it is, per loop or shared (while B is per loop).
        "nx18": lambda: second_order(LOOPS, nx=18, per_loop=True),
        "nx18_shared_a": lambda: shared_a(second_order(LOOPS, nx=18, per_loop=True)),
        "feedthrough": lambda: second_order(LOOPS, delay=g.integers(1, 6, LOOPS), d=g.uniform(-0.2, 0.2, LOOPS)),
    }[plant_kind]()
    pid = controller(LOOPS, options, per_loop_gains=plant_kind != "shared")
    setpoint = np.where(np.arange(STEPS)[:, None] < 20, 1.0, g.uniform(-1, 1, LOOPS))
    assert_same_as_reference(pid, plant, setpoint, STEPS, disturbance=g.normal(0, 0.05, (STEPS, LOOPS)),
                             noise=g.normal(0, 0.01, LOOPS))


@pytest.mark.parametrize("setpoint", [1.0, "per_loop"])
def test_bit_for_bit_without_noise_or_disturbance(setpoint):
    plant = second_order(LOOPS)
    pid = controller(LOOPS, OPTIONS[1])
    value = rng().uniform(0, 2, LOOPS) if setpoint == "per_loop" else setpoint
    assert_same_as_reference(pid, plant, value, STEPS)


def test_every_thread_count_gives_the_same_bits():
    n = 1100
    results = []
    for threads in (1, 2, 3, 7, 16):
        pid, plant = controller(n, OPTIONS[2]), second_order(n, per_loop=True)
        result = simulate(pid, plant, 1.0, 200, noise=rng().normal(0, 0.01, (200, n)), record=("y", "u"), threads=threads)
        results.append((result.y, result.u, pid.integral, plant.x, plant.delay_line, result.metrics.iae))
    for other in results[1:]:
        for a, b in zip(results[0], other):
            assert np.array_equal(a, b)


def test_two_calls_continue_each_other_like_one():
    n, steps = 400, 120
    noise = rng().normal(0, 0.01, (steps, n))
    pid_a, plant_a = controller(n, OPTIONS[1]), second_order(n)
    pid_b, plant_b = copy.deepcopy(pid_a), copy.deepcopy(plant_a)
    whole = simulate(pid_a, plant_a, 1.0, steps, noise=noise)
    first = simulate(pid_b, plant_b, 1.0, 45, noise=noise[:45])
    second = simulate(pid_b, plant_b, 1.0, noise=noise[45:])
    assert np.array_equal(whole.y, np.concatenate([first.y, second.y]))
    assert np.array_equal(whole.u, np.concatenate([first.u, second.u]))
    assert np.array_equal(plant_a.x, plant_b.x) and np.array_equal(plant_a.delay_line, plant_b.delay_line)
    assert np.array_equal(pid_a.integral, pid_b.integral)


def test_blocks_between_progress_reports_do_not_change_the_bits(monkeypatch):
    n, steps = 300, 50
    pid_a, plant_a = controller(n, OPTIONS[0]), second_order(n)
    pid_b, plant_b = copy.deepcopy(pid_a), copy.deepcopy(plant_a)
    whole = simulate(pid_a, plant_a, 1.0, steps)
    monkeypatch.setattr(simulation, "_BLOCK_WORK", n * 7)
    monkeypatch.setattr(simulation, "_BLOCK_STEPS", 1)
    reports = []
    blocked = simulate(pid_b, plant_b, 1.0, steps, threads=1,
                       progress=lambda done, total: reports.append((done, total)))
    assert reports == [(min(k, steps), steps) for k in range(7, steps + 7, 7)]
    assert np.array_equal(whole.y, blocked.y) and np.array_equal(plant_a.delay_line, plant_b.delay_line)
    for name in ("rise_time", "overshoot", "settling_time", "iae", "ise", "itae", "peak_u", "time_at_limit"):
        assert np.array_equal(getattr(whole.metrics, name), getattr(blocked.metrics, name), equal_nan=True)


def test_keyboard_interrupt_leaves_the_state_of_the_last_completed_step():
    # In a fresh interpreter with Python's own SIGINT handler: whether a raised SIGINT becomes a
    # KeyboardInterrupt must not hang on what earlier tests or the shell that started the suite
    # left behind (handlers, an ignored SIGINT, signal masks).
    import pathlib
    import subprocess

    code = """
import copy, signal
import numpy as np
import tesk.control.simulation as simulation
from tesk.control import simulate
from tests.control.test_simulate import OPTIONS, controller, second_order
n, steps = 300, 50
pid, plant = controller(n, OPTIONS[1]), second_order(n)
pid_ref, plant_ref = copy.deepcopy(pid), copy.deepcopy(plant)
simulation._BLOCK_WORK, simulation._BLOCK_STEPS = n * 10, 1     # blocks of 10 steps
# Ctrl-C as an interactive session has it: a job started in the background inherits SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)

def interrupt(done, total):
    if done >= 20:  # Ctrl-C arrives while the run is in its third block
        signal.raise_signal(signal.SIGINT)

try:
    simulate(pid, plant, 1.0, steps, threads=1, progress=interrupt)
except KeyboardInterrupt:
    pass
else:
    raise SystemExit("the run did not stop at Ctrl-C")
simulate(pid_ref, plant_ref, 1.0, 20)
assert np.array_equal(plant.x, plant_ref.x) and np.array_equal(plant.delay_line, plant_ref.delay_line)
assert np.array_equal(pid.integral, pid_ref.integral) and np.array_equal(pid.derivative, pid_ref.derivative)
"""
    root = pathlib.Path(__file__).parents[2]
    done = subprocess.run([sys.executable, "-c", code], cwd=root, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


def test_progress_bar_on_a_long_run(monkeypatch, capsys):
    monkeypatch.setattr(simulation, "_BAR_WORK", 0)
    simulate(controller(10, {}), second_order(10), 1.0, 100, progress=True)
    assert "100/100" in capsys.readouterr().err


def test_result_shapes_records_and_missing_records():
    pid = PID(2.0, 1.0, shape=(3, 4))
    plant = Plant([[0.9]], [0.1], [1.0], dt=0.1, shape=(3, 4))
    result = simulate(pid, plant, np.ones(4), 25, record=("y", "p", "i", "d", "r"))
    assert result.y.shape == result.p.shape == result.r.shape == (25, 3, 4)
    assert result.steps == 25 and result.dt == 0.1 and result.metrics.iae.shape == (3, 4)
    np.testing.assert_array_equal(result.t, np.arange(25) * 0.1)
    with pytest.raises(AttributeError, match=r"'u' was not recorded: pass record="):
        result.u
    lean = simulate(pid, plant, 1.0, 10, record=(), metrics=False)
    assert lean.metrics is None and lean.recorded == ()


def first_order_loop(kp=4.0, ki=2.0, steps=400):
    a, b, h = 0.95, 0.05, 0.05
    pid = PID(kp, ki, dt=h)
    plant = Plant([[a]], [b], [1.0], dt=h)
    return pid, plant, steps


def test_step_metrics_agree_with_python_control_step_info():
    control = pytest.importorskip("control", reason="python-control is in the 'control' extra make test installs")
    pid, plant, steps = first_order_loop(kp=6.0, ki=8.0)
    result = simulate(pid, plant, 1.0, steps, record=("y", "u"))
    info = control.step_info(result.y, result.t, yfinal=1.0)
    m = result.metrics
    assert float(m.rise_time) == pytest.approx(info["RiseTime"], rel=1e-12)
    assert float(m.settling_time) == pytest.approx(info["SettlingTime"], rel=1e-12)
    assert float(m.overshoot) == pytest.approx(info["Overshoot"], rel=1e-9)
    assert float(m.overshoot) > 1.0  # the case shows an overshoot
    e = 1.0 - result.y
    assert float(m.iae) == pytest.approx(np.sum(np.abs(e)) * plant.dt, rel=1e-12)
    assert float(m.ise) == pytest.approx(np.sum(e * e) * plant.dt, rel=1e-12)
    assert float(m.itae) == pytest.approx(np.sum(result.t * np.abs(e)) * plant.dt, rel=1e-12)
    assert float(m.peak_u) == np.max(np.abs(result.u))
    assert not m.diverged


def test_time_at_limit_and_unsettled_loops():
    pid = PID(50.0, 1.0, dt=0.01, output_limits=(-1.0, 1.0), shape=(2,))
    plant = Plant([[1.0, 0.01], [0.0, 1.0]], [0.00005, 0.01], [1.0, 0.0], dt=0.01, shape=(2,))
    result = simulate(pid, plant, [0.5, 100.0], 300, record=("u",))
    at_limit = np.sum(np.abs(result.u) == 1.0, axis=0) * 0.01
    np.testing.assert_allclose(result.metrics.time_at_limit, at_limit, rtol=1e-12)
    assert math.isnan(result.metrics.settling_time[1]) and math.isnan(result.metrics.rise_time[1])


def test_closed_form_first_order_proportional_loop():
    # x_{k+1} = a·x + b·kp·(r − x): x_k = r·g·(1 − (a − b·kp)^k) with g = b·kp/(1 − a + b·kp).
    a, b, kp, r, h = 0.9, 0.2, 1.5, 2.0, 0.1
    result = simulate(PID(kp, dt=h), Plant([[a]], [b], [1.0], dt=h), r, 50)
    k = np.arange(50)
    pole = a - b * kp
    np.testing.assert_allclose(result.y, r * b * kp / (1 - pole) * (1 - pole**k), rtol=1e-12, atol=1e-15)


def test_closed_form_double_integrator_at_full_thrust():
    # A saturated controller applies u = 1: position (k·h)²/2 and velocity k·h, sampled exactly.
    h = 0.01
    plant = Plant([[1.0, h], [0.0, 1.0]], [h * h / 2, h], [1.0, 0.0], dt=h)
    result = simulate(PID(1e6, dt=h, output_limits=(-1.0, 1.0)), plant, 1e9, 200, record=("y", "u"))
    assert np.all(result.u == 1.0)
    np.testing.assert_allclose(result.y, (np.arange(200) * h) ** 2 / 2, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(plant.x, [(200 * h) ** 2 / 2, 200 * h], rtol=1e-12)


def test_linear_loop_agrees_with_python_control_forced_response():
    control = pytest.importorskip("control", reason="python-control is in the 'control' extra make test installs")
    h, kp, ki, kd, tf, b, c, delay = 0.02, 2.0, 3.0, 0.1, 0.05, 0.7, 0.3, 2
    plant = Plant([[0.99, 0.02], [-0.02, 0.97]], [0.0, 0.02], [1.0, 0.0], dt=h, delay=delay)
    pid = PID(kp, ki, kd, dt=h, derivative_filter=tf, setpoint_weight=b, derivative_weight=c,
              first_derivative="from_zero")
    steps = 500
    r = np.where(np.arange(steps) < 250, 1.0, -0.5)
    y = simulate(pid, plant, r, record=("y",)).y
    z = control.TransferFunction([1.0, 0.0], [1.0], h)
    integral = ki * h / (z - 1)
    derivative = kd * (z - 1) / ((tf + h) * z - tf)
    c_r = kp * b + integral + c * derivative
    c_y = kp + integral + derivative
    plant_ss = control.ss(plant.A, plant.B[:, None], plant.C[None, :], 0.0, h) * control.ss(z ** (-delay))
    loop = control.feedback(plant_ss, control.ss(c_y)) * control.ss(c_r)
    expected = control.forced_response(loop, np.arange(steps) * h, r).outputs
    np.testing.assert_allclose(y, expected, rtol=1e-9, atol=1e-9 * np.max(np.abs(expected)))


def test_unstable_plant_is_flagged_not_raised():
    plant = Plant([[1.2]], [1.0], [1.0], dt=0.1, shape=(2,))
    pid = PID([0.0, 0.5], dt=0.1)  # the first loop gets no feedback; the second is stabilised
    plant.x = [[1.0], [1.0]]
    result = simulate(pid, plant, 0.0, 2000, record=())
    assert result.metrics.diverged.tolist() == [True, False]


def test_growth_beyond_the_loops_own_scale_is_divergence():
    # The loop's pole is 1.5 − 0.1 = 1.4: y reaches 1e8 in 60 steps, far below the absolute bound.
    result = simulate(PID(0.1, dt=1.0), Plant([[1.5]], [1.0], [1.0], dt=1.0), 1.0, 60)
    assert result.metrics.diverged and 1e7 < abs(result.y[-1]) < 1e9
    # A stable loop far from zero, with a step and a disturbance large against the step, is not.
    plant = Plant([[0.5]], [1.0], [1.0], dt=1.0, shape=(2,))
    plant.x = [[100.0], [0.0]]
    calm = simulate(PID(0.2, 0.1, dt=1.0, shape=2), plant, [101.0, 0.0], 200, disturbance=[50.0, 1.0])
    assert not calm.metrics.diverged.any()
    # Unstable and stable loops of a delayed fleet, told apart (P control at half and twice the
    # gain margin).
    from tesk.control.tune import robustness

    fleet = Plant.fopdt(np.ones(6), np.linspace(0.5, 2.0, 6), np.linspace(0.2, 1.0, 6), 0.05)
    margin = robustness(PID(1.0, dt=0.05, shape=6), fleet).gain_margin
    pid = PID(np.concatenate([margin[:3] / 2, margin[3:] * 2]), dt=0.05)
    flagged = simulate(pid, fleet, 1.0, 1500, record=()).metrics.diverged
    assert flagged.tolist() == [False] * 3 + [True] * 3


def test_nan_setpoint_follows_the_invalid_sample_policy():
    # Under on_invalid='nan' the controller outputs NaN for those samples and the plant model takes it.
    pid, plant, _ = first_order_loop()
    r = np.ones(30)
    r[10:13] = np.nan
    result = assert_same_as_reference(pid, plant, r, 30)
    assert np.all(np.isnan(result.u[10:13])) and np.all(np.isfinite(result.u[:10]))
    assert np.isfinite(pid.integral) and pid.last_setpoint == 1.0  # the state skipped the samples
    assert result.metrics.diverged


def test_nan_setpoint_with_hold_keeps_the_actuator_at_its_last_output():
    pid, plant, _ = first_order_loop()
    pid.on_invalid = "hold"
    r = np.ones(30)
    r[10:13] = np.nan
    result = assert_same_as_reference(pid, plant, r, 30)
    assert np.all(result.u[10:13] == result.u[9]) and not result.metrics.diverged


def test_delay_longer_than_the_run():
    plant = Plant([[0.5]], [1.0], [1.0], dt=0.1, delay=10)
    plant.delay_line = np.arange(10.0)
    pid = PID(1.0, dt=0.1)
    pid_ref, plant_ref = copy.deepcopy(pid), copy.deepcopy(plant)
    result = simulate(pid, plant, 1.0, 4, record=("u",))
    _, _, line = reference_run(pid_ref, plant_ref, 1.0, 4)
    np.testing.assert_array_equal(plant.delay_line, line)
    np.testing.assert_array_equal(plant.delay_line[6:], result.u)
    np.testing.assert_array_equal(plant.delay_line[:6], np.arange(4.0, 10.0))


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda p, q: simulate(PID(1.0, shape=3), q, 1.0, 5), ValueError,
         r"controller has shape \(3,\) and the plant has shape \(4,\)"),
        (lambda p, q: simulate(p, q, 1.0, 0), ValueError, r"steps must be > 0, not 0"),
        (lambda p, q: simulate(p, q, 1.0, -3), ValueError, r"steps must be > 0"),
        (lambda p, q: simulate(p, q, 1.0), TypeError, r"needs steps"),
        (lambda p, q: simulate(p, q, 1.0, 2.5), TypeError, r"steps must be an int"),
        (lambda p, q: simulate(p, q, np.ones(3), 5), ValueError, r"setpoint has shape \(3,\), which does not broadcast"),
        (lambda p, q: simulate(p, q, 1.0, 5, noise=np.ones((6, 4))), ValueError, r"noise has 6 steps.*steps=5"),
        (lambda p, q: simulate(p, q, 1.0, 5, record=("x",)), ValueError, r"record names 'x'"),
        (lambda p, q: simulate(p, q, 1.0, 5, threads=0), ValueError, r"threads must be an int >= 1"),
        (lambda p, q: simulate(p, "plant", 1.0, 5), TypeError, r"takes a tesk.control.Plant"),
        (lambda p, q: simulate(PID(1.0, dt=0.2, shape=4), q, 1.0, 5), ValueError, r"dt \(0.2\) differs"),
        (lambda p, q: simulate(p, Plant([[0.5]], [1.0], [1.0], 0.5, dt=0.1, shape=4), 1.0, 5), ValueError,
         r"direct feedthrough .* algebraic loop"),
        (lambda p, q: simulate(p, q, 1.0, 5, progress="yes"), TypeError, r"progress must be"),
    ],
)
def test_bad_input(call, error, message):
    pid, plant = PID(1.0, 0.5, shape=4), Plant([[0.5]], [1.0], [1.0], dt=0.1, shape=4)
    before = (pid.integral, plant.x)
    with pytest.raises(error, match=message):
        call(pid, plant)
    assert np.array_equal(pid.integral, before[0]) and np.array_equal(plant.x, before[1])


def test_a_recording_too_large_is_refused_before_allocating(monkeypatch):
    monkeypatch.setattr(simulation, "_available_memory", lambda: 1 << 20)
    pid, plant = PID(1.0, shape=1000), Plant([[0.5]], [1.0], [1.0], dt=0.1, shape=1000)
    with pytest.raises(MemoryError, match=r"needs 0.1 GiB, more than the 1.0 MiB available: pass record=\(\)"):
        simulate(pid, plant, 1.0, 10_000)
    simulate(pid, plant, 1.0, 10_000, record=())  # the metrics alone fit


def test_the_compiled_entry_refuses_a_bad_layout():
    pid, plant = PID(1.0, shape=4), Plant([[0.5]], [1.0], [1.0], dt=0.1, shape=4)
    state = list(plant._arrays())
    state[5] = np.zeros((3, 1))  # x of the wrong size
    records = (None,) * len(simulation._RECORDABLE)
    with pytest.raises(ValueError, match="x is not a dense writable float64 array of 4 values"):
        simulation._simulate(pid, tuple(state), np.array(1.0), None, None, 0, 1, 1, records, None, 0.02, 1e9, 1)
    for first, steps, total in ((0, 5, 1), (-1, 1, 1), (0, 1000, 2**62 + 1), (2**62, 2**62, 2**62)):
        with pytest.raises(ValueError, match="steps out of range"):
            simulation._simulate(pid, plant._arrays(), np.ones((1, 4)), None, None, first, steps, total, records,
                                 None, 0.02, 1e9, 1)


def test_no_reference_leaks(flat):
    pid, plant = PID(1.0, 0.5, shape=40), Plant([[0.5]], [1.0], [1.0], dt=0.1, shape=40)
    state, setpoint = plant._arrays(), np.ones((5, 40))
    records = (np.empty((5, 40)), None, None, np.empty((5, 40))) + (None,) * (len(simulation._RECORDABLE) - 4)
    metrics = np.zeros((12, 40))
    flat(lambda: simulation._simulate(pid, state, setpoint, None, None, 0, 5, 5, records, metrics, 0.02, 1e9, 2),
         pid, setpoint, *state[:7], records[0], metrics)
    flat(lambda: simulation._simulate(pid, state, np.ones(3), None, None, 0, 5, 5, records, metrics, 0.02, 1e9, 2),
         pid, *state[:7])
    # The front end holds nothing after a run, a failed one included.
    counts = [sys.getrefcount(obj) for obj in (pid, plant, setpoint)]
    for _ in range(50):
        simulate(pid, plant, setpoint, record=("y", "u"), threads=2)
        with pytest.raises(ValueError):
            simulate(pid, plant, np.ones(3), 5)
    assert [sys.getrefcount(obj) for obj in (pid, plant, setpoint)] == counts


def test_usage_passes_mypy_strict(tmp_path, mypy_strict):
    pytest.importorskip("mypy", reason="mypy is in the 'test' extra make test installs")
    mypy_strict(tmp_path, """
import numpy as np
from numpy.typing import NDArray
from typing import assert_type

from tesk.control import Metrics, PID, Plant, SimulationResult, concatenate, simulate

plant = Plant([[0.9]], [0.1], [1.0], dt=0.1, delay=np.array([1, 2]), shape=(2,))
pid = PID(1.0, 0.5, shape=(2,))
result = simulate(pid, plant, 1.0, 100, record=("y",), threads=2, progress=lambda done, total: None)
assert_type(result, SimulationResult[Metrics])
assert_type(result.y, NDArray[np.float64])
assert_type(result.metrics.diverged, NDArray[np.bool_])  # the default metrics=True needs no narrowing
assert_type(simulate(pid, plant, 1.0, 10, metrics=False).metrics, None)
wanted: bool = len(result.recorded) > 0
maybe = simulate(pid, plant, 1.0, 10, metrics=wanted)
assert_type(maybe.metrics, Metrics | None)
held: SimulationResult = maybe
halves = concatenate([pid[:1], pid[1:]]), plant[np.array([True, False])]
fopdt = Plant.fopdt(np.ones(3), 0.5, 0.25, 0.1)
""")


def test_result_is_frozen_pickles_and_reads_the_rows_the_module_names():
    import dataclasses
    import pickle

    import tesk._control as compiled

    assert compiled._RECORDABLE == ("y", "u", "r", "p", "i", "d", "inner_y", "inner_u")
    assert len(set(compiled._METRIC_ROWS)) == len(compiled._METRIC_ROWS) and "diverged" in compiled._METRIC_ROWS
    pid, plant = PID(2.0, 1.0, output_limits=(-1.0, 1.0), shape=3), Plant([[0.9]], [0.1], [1.0], dt=0.1, shape=3)
    result = simulate(pid, plant, [1.0, 5.0, 20.0], 50, record=("u", "y"))
    # Each metric read by its row's name: the limited loops spend time at the limit, in order.
    assert np.all(np.diff(result.metrics.time_at_limit) >= 0) and result.metrics.time_at_limit[0] > 0
    assert np.array_equal(result.metrics.peak_u, np.abs(result.u).max(axis=0))
    with pytest.raises(dataclasses.FrozenInstanceError):
        result.steps = 3
    with pytest.raises(dataclasses.FrozenInstanceError):
        result.metrics.iae = np.zeros(3)
    again = pickle.loads(pickle.dumps(result))
    assert again.recorded == ("u", "y") and np.array_equal(again.y, result.y)
    assert np.array_equal(again.metrics.itae, result.metrics.itae)


# ---------------------------------------------------------------------------------------------
# Working memory and per-step inputs read in place


@pytest.mark.parametrize("per_loop", [False, True], ids=["shared A", "per-loop A"])
def test_working_memory_grows_with_nx_not_nx_squared(per_loop):
    resource = pytest.importorskip("resource", reason="peak resident memory is read through resource (POSIX)")
    del resource
    import subprocess

    code = f"""
import resource, sys
import numpy as np
from tesk.control import PID, Plant, simulate
nx = 300
a = np.eye(nx) * 0.5
plant = Plant(a[None] if {per_loop} else a, np.ones(nx), np.ones(nx), dt=0.1, shape=1)
pid = PID(1.0, dt=0.1, shape=1)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
simulate(pid, plant, 1.0, 3, record=(), threads=1)
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(grown * (1 if sys.platform == "darwin" else 1024))
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # One tile's copy of A would be 300² × 520 doubles (357 MiB); the state vectors are 2.4 MiB.
    assert int(done.stdout) < 32 * 2**20


def layouts(steps, n):
    """Per-step inputs of one value per loop and step in the layouts callers hand in."""
    g = rng()
    dense = g.uniform(0.0, 2.0, (steps, n))
    wide = np.repeat(dense, 2, axis=1)
    return {
        "column (steps, 1)": g.uniform(0.0, 2.0, (steps, 1)),
        "dense": dense,
        "Fortran order": np.asfortranarray(dense),
        "every other column": wide[:, ::2],
        "reversed rows": dense[::-1],
        "read-only broadcast": np.broadcast_to(dense[:1], (steps, n)),
        "float32": dense.astype(np.float32),
        "int": np.rint(dense).astype(np.int64),
    }


@pytest.mark.parametrize("layout", list(layouts(2, 2)))
def test_per_step_inputs_in_any_layout_give_the_dense_copy_bits(layout):
    steps = 40
    value = layouts(steps, LOOPS)[layout]
    dense = np.ascontiguousarray(np.broadcast_to(np.asarray(value, dtype=np.float64), (steps, LOOPS)))
    runs = []
    for inputs in (value, dense):
        pid, plant = controller(LOOPS, OPTIONS[1]), second_order(LOOPS)
        runs.append(simulate(pid, plant, inputs, disturbance=inputs, noise=inputs, record=("y", "u", "r"),
                             threads=3))
    for name in ("y", "u", "r"):
        np.testing.assert_array_equal(getattr(runs[0], name), getattr(runs[1], name), err_msg=name, strict=True)


def test_a_broadcast_per_step_input_is_read_in_place():
    import tracemalloc

    steps, n = 4000, 2000
    pid, plant = PID(1.0, 0.5, dt=0.1, shape=n), Plant([[0.5]], [1.0], [1.0], dt=0.1, shape=n)
    column = np.linspace(0.0, 1.0, steps)[:, None]
    tracemalloc.start()
    try:
        simulate(pid, plant, column, disturbance=column, noise=column, record=(), threads=2)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 8 * steps * n / 8  # one (steps, loops) copy would be 61 MiB


def test_the_memory_check_counts_the_inputs_it_lays_out(monkeypatch):
    monkeypatch.setattr(simulation, "_available_memory", lambda: 4 << 20)
    pid, plant = PID(1.0, shape=(40, 3)), Plant([[0.5]], [1.0], [1.0], dt=0.1, shape=(40, 3))
    # Loop axes that do not flatten to one stride are copied: 20,000 × 120 doubles (18 MiB).
    with pytest.raises(MemoryError, match=r"^simulating 120 loops over 20000 steps needs 18.4 MiB, more than the 4.0"):
        simulate(pid, plant, np.ones((20_000, 1, 3)), record=(), threads=1)
    simulate(pid, plant, np.ones((20_000, 1, 1)), record=(), threads=1)  # both read in place
    simulate(pid, plant, np.ones((20_000, 40, 3)), record=(), threads=1)


def test_per_step_inputs_are_read_from_the_callers_array_as_the_run_reaches_them(monkeypatch):
    # Rows are read in place while the run goes (the interpreter's lock released, as NumPy's own
    # loops read their operands): a change made meanwhile shows from the rows not yet read.
    monkeypatch.setattr(simulation, "_BLOCK_STEPS", 10)
    monkeypatch.setattr(simulation, "_BLOCK_WORK", 1)
    steps, n = 40, 8
    setpoint = np.ones((steps, n))

    def progress(done, total):
        setpoint[:] = 2.0

    pid, plant = PID(1.0, dt=0.1, shape=n), Plant([[0.5]], [1.0], [1.0], dt=0.1, shape=n)
    result = simulate(pid, plant, setpoint, record=("r",), progress=progress, threads=1)
    assert (result.r[:10] == 1.0).all() and (result.r[10:] == 2.0).all()


def test_a_writer_thread_during_the_run_changes_inputs_not_memory_safety():
    import threading

    steps, n = 4000, 4000
    setpoint = np.ones((steps, n))
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            setpoint[::-1] = 2.0
            setpoint[:] = 1.0

    thread = threading.Thread(target=writer)
    pid, plant = PID(1.0, dt=0.1, shape=n), Plant([[0.5]], [1.0], [1.0], dt=0.1, shape=n)
    thread.start()
    try:
        result = simulate(pid, plant, setpoint, record=("r", "y"), threads=4)
    finally:
        stop.set()
        thread.join()
    assert np.isin(result.r, (1.0, 2.0)).all() and np.isfinite(result.y).all()


def test_an_input_that_reinitialises_the_plant_is_checked_after_it():
    pid, plant = PID(1.0, dt=0.1, shape=2), Plant([[0.5]], [1.0], [1.0], dt=0.1, shape=2)

    class Reinitialising:
        def __array__(self, dtype=None, copy=None):
            Plant.__init__(plant, [[0.5]], [1.0], [1.0], dt=0.2, shape=2)
            return np.ones(2)

    with pytest.raises(ValueError, match=r"dt \(0.1\) differs from the plant's \(0.2\)"):
        simulate(pid, plant, Reinitialising(), 5)
    with pytest.raises(ValueError, match=r"dt \(0.1\) differs from the plant's \(0.2\)"):
        simulate(pid, plant, 1.0, 5, noise=Reinitialising())


def test_a_progress_callback_that_reinitialises_the_plant_ends_the_run(monkeypatch):
    monkeypatch.setattr(simulation, "_BLOCK_STEPS", 10)
    monkeypatch.setattr(simulation, "_BLOCK_WORK", 1)
    pid, plant = PID(1.0, shape=2), Plant([[0.5]], [1.0], [1.0], dt=0.1, shape=2)

    def progress(done, total):
        Plant.__init__(plant, [[0.5]], [1.0], [1.0], dt=0.2, shape=2)

    with pytest.raises(RuntimeError, match="re-initialised with another shape or sample time"):
        simulate(pid, plant, 1.0, 40, progress=progress)
