"""simulate's fused tile kernel against the general tile path (each step run by the controller's own
step) and the Python loop of pid.step: the same bits in every configuration, for any loop count,
thread count and split of the run."""

import copy
import functools

import numpy as np
import pytest

import tesk.control.simulation as simulation
from tesk._control import _simulate
from tesk.control import PID, Plant, simulate
from tests.control.sim_reference import reference_run

STEPS = 80


def plant_of(n, nx, *, per_loop, delays, feedthrough=False, seed=7):
    g = np.random.default_rng(seed)
    a = np.eye(nx) * 0.97 + np.diag(np.full(nx - 1, 0.02), 1) - np.diag(np.full(nx - 1, 0.03), -1)
    b = np.zeros(nx)
    b[-1] = 0.03
    c = np.zeros(nx)
    c[0] = 1.0
    if per_loop:
        a = a * g.uniform(0.97, 1.0, (n, 1, 1))
        c = c + g.uniform(0.0, 0.1, (n, nx))
    delay = g.integers(1 if feedthrough else 0, 5, n) if delays else 0
    d = g.uniform(-0.3, 0.3, n) * (g.random(n) < 0.7) if feedthrough else 0.0
    plant = Plant(a, b, c, d, dt=0.01, delay=delay, shape=(n,))
    plant.x = g.normal(0, 0.2, (n, nx))
    if plant.delay_line.size:
        plant.delay_line = g.normal(0, 0.1, plant.delay_line.shape)
    return plant


def pid_of(n, options, seed=3):
    g = np.random.default_rng(seed)
    return PID(g.uniform(1.0, 4.0, n), g.uniform(0.5, 3.0, n), g.uniform(0.0, 0.1, n), shape=(n,), **options)


def poisoned(values, rows, loops, g):
    """values with NaN and ±inf scattered over some samples."""
    values = np.array(np.broadcast_to(values, (rows, loops)), dtype=float)
    where = g.random(values.shape)
    values[where < 0.02] = np.nan
    values[(where >= 0.02) & (where < 0.03)] = np.inf
    values[(where >= 0.03) & (where < 0.035)] = -np.inf
    return values


# (loops, nx, per-loop plant, delays, feedthrough, controller options, inputs)
CASES = [
    (1, 1, False, False, False, {}, "plain"),
    (15, 2, False, False, False, {"output_limits": (-2.0, 2.0), "derivative_filter": 0.02}, "plain"),
    (17, 2, True, True, False, {"output_limits": (-1.0, 1.0), "anti_windup": "clamping"}, "series"),
    (33, 3, True, True, True, {"integrator": "trapezoidal", "integral_limits": (-0.4, 0.4)}, "series"),
    (40, 4, False, True, False, {"integrator": "backward", "setpoint_weight": 0.5, "derivative_weight": 0.3,
                                 "output_limits": (None, 1.2)}, "poisoned"),
    (70, 7, True, False, False, {"anti_windup": "none", "first_derivative": "from_zero",
                                 "derivative_filter": 0.05}, "poisoned"),
    (300, 1, True, True, False, {"tracking_time": 0.2, "output_limits": (-1.5, 1.5)}, "strided"),
    (50, 9, True, True, True, {"output_limits": (-3.0, 3.0), "derivative_filter": 0.01}, "series"),
]


def inputs_of(kind, n, seed=11):
    g = np.random.default_rng(seed)
    if kind == "plain":
        return 1.0, {}
    if kind == "series":
        setpoint = np.where(np.arange(STEPS)[:, None] < 30, 1.0, g.uniform(-1, 1, n))
        return setpoint, {"disturbance": g.normal(0, 0.05, (STEPS, n)), "noise": g.normal(0, 0.01, n)}
    if kind == "poisoned":
        setpoint = poisoned(g.uniform(-1, 1, n), STEPS, n, g)
        return setpoint, {"disturbance": 0.02, "noise": poisoned(g.normal(0, 0.01, (STEPS, n)), STEPS, n, g)}
    # Per-step inputs read through strides other than one loop apart (a transposed array's view).
    setpoint = np.ascontiguousarray(g.uniform(-1, 1, (n, STEPS))).T
    return setpoint, {"disturbance": np.ascontiguousarray(g.normal(0, 0.05, (n, STEPS))).T}


def run(pid, plant, setpoint, inputs, *, fused, threads=3, splits=None, metrics_clean=False, monkeypatch):
    monkeypatch.setattr(simulation, "_simulate", functools.partial(_simulate, fused=fused))
    if splits is not None:
        monkeypatch.setattr(simulation, "_BLOCK_STEPS", splits)
        monkeypatch.setattr(simulation, "_BLOCK_WORK", 1)
    result = simulate(pid, plant, setpoint, STEPS, record=tuple("yurpid"), metrics=True, threads=threads,
                      metrics_on="clean" if metrics_clean else "measured", **inputs)
    monkeypatch.undo()
    return result


def assert_same(a, b):
    pid_a, plant_a, result_a = a
    pid_b, plant_b, result_b = b
    for name in "yurpid":
        assert np.array_equal(getattr(result_a, name), getattr(result_b, name), equal_nan=True), name
    for name in ("integral", "derivative", "last_setpoint", "last_measurement", "last_output"):
        assert np.array_equal(getattr(pid_a, name), getattr(pid_b, name), equal_nan=True), name
    assert np.array_equal(plant_a.x, plant_b.x, equal_nan=True)
    assert np.array_equal(plant_a.delay_line, plant_b.delay_line, equal_nan=True)
    for field in ("iae", "ise", "itae", "overshoot", "rise_time", "settling_time", "peak_u", "time_at_limit",
                  "diverged"):
        assert np.array_equal(getattr(result_a.metrics, field), getattr(result_b.metrics, field),
                              equal_nan=True), field


@pytest.mark.parametrize("n, nx, per_loop, delays, feedthrough, options, kind", CASES)
def test_fused_kernel_gives_the_general_paths_bits(n, nx, per_loop, delays, feedthrough, options, kind, monkeypatch):
    setpoint, inputs = inputs_of(kind, n)
    pid, plant = pid_of(n, options), plant_of(n, nx, per_loop=per_loop, delays=delays, feedthrough=feedthrough)
    general = copy.deepcopy(pid), copy.deepcopy(plant)
    fused = pid, plant
    outcomes = []
    for (p, q), flag in ((fused, True), (general, False)):
        outcomes.append((p, q, run(p, q, setpoint, inputs, fused=flag, metrics_clean=kind == "series",
                                   monkeypatch=monkeypatch)))
    assert_same(*outcomes)


@pytest.mark.parametrize("threads, splits", [(1, None), (8, None), (2, 7), (5, 64)])
def test_thread_counts_and_split_calls_change_no_bit(threads, splits, monkeypatch):
    n = 301
    setpoint, inputs = inputs_of("poisoned", n)
    options = {"output_limits": (-2.0, 2.0), "derivative_filter": 0.02}
    make = lambda: (pid_of(n, options), plant_of(n, 2, per_loop=True, delays=True))  # noqa: E731
    pid, plant = make()
    one = pid, plant, run(pid, plant, setpoint, inputs, fused=True, threads=1, monkeypatch=monkeypatch)
    pid, plant = make()
    other = pid, plant, run(pid, plant, setpoint, inputs, fused=True, threads=threads, splits=splits,
                            monkeypatch=monkeypatch)
    assert_same(one, other)


@pytest.mark.parametrize("n", [1, 16, 29])
def test_fused_kernel_matches_the_python_loop(n):
    setpoint, inputs = inputs_of("poisoned", n)
    pid = pid_of(n, {"output_limits": (-2.0, 2.0), "derivative_filter": 0.02, "integrator": "trapezoidal"})
    plant = plant_of(n, 2, per_loop=True, delays=True, feedthrough=True)
    pid_ref, plant_ref = copy.deepcopy(pid), copy.deepcopy(plant)
    result = simulate(pid, plant, setpoint, STEPS, record=tuple("yurpid"), **inputs)
    expected, x, line = reference_run(pid_ref, plant_ref, setpoint, STEPS, **inputs)
    for name in "yurpid":
        assert np.array_equal(getattr(result, name), expected[name], equal_nan=True), name
    assert np.array_equal(plant.x, x, equal_nan=True) and np.array_equal(plant.delay_line, line, equal_nan=True)
    for name in ("integral", "derivative", "last_setpoint", "last_measurement", "last_output"):
        assert np.array_equal(getattr(pid, name), getattr(pid_ref, name), equal_nan=True), name
