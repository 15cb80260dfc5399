"""Cascade control in simulate (inner=): the outer controller's output is the inner loop's
set-point, the inner plant's output the outer plant's input; bit for bit the loop written by hand
with pid.step (sim_reference.cascade_step), and free of windup while the inner loop saturates."""

import copy
import re

import numpy as np
import pytest

from tesk.control import PID, Plant, simulate

from .sim_reference import _PlantRun, cascade_reference_run
from .test_simulate import rng, second_order

LOOPS, STEPS = 300, 120
NAMES = ("y", "u", "r", "p", "i", "d", "inner_y", "inner_u")


def pair(n, *, inner_limit=0.6, per_loop=True, delays=True):
    """A temperature-like outer loop over a fast flow-like inner loop whose actuator saturates."""
    g = rng()
    outer = PID(g.uniform(1.0, 2.0, n), 0.8, 0.05, output_limits=(-5.0, 5.0), derivative_filter=0.05, shape=n)
    inner = PID(g.uniform(2.0, 4.0, n), 4.0, output_limits=(-inner_limit, inner_limit), shape=n)
    outer_plant = second_order(n, per_loop=per_loop, delay=g.integers(0, 4, n) if delays else np.zeros(n, int))
    inner_plant = Plant([[0.8]], g.uniform(0.15, 0.25, (n, 1)) if per_loop else [0.2], [1.0], dt=outer_plant.dt,
                        delay=g.integers(0, 3, n) if delays else 0, shape=n)
    return outer, outer_plant, inner, inner_plant


def assert_same_as_by_hand(outer, plant, inner, inner_plant, setpoint, steps, **inputs):
    copies = copy.deepcopy((outer, plant, inner, inner_plant))
    result = simulate(outer, plant, setpoint, steps, inner=(inner, inner_plant), record=NAMES, threads=3, **inputs)
    expected, (x, line), (inner_x, inner_line) = cascade_reference_run(*copies, setpoint, steps, **inputs)
    for name in NAMES:
        np.testing.assert_array_equal(getattr(result, name), expected[name], err_msg=name, strict=True)
    for got, want in ((plant.x, x), (plant.delay_line, line), (inner_plant.x, inner_x),
                      (inner_plant.delay_line, inner_line)):
        assert np.array_equal(got, want, equal_nan=True)
    for controller, by_hand in ((outer, copies[0]), (inner, copies[2])):
        for name in ("integral", "derivative", "last_setpoint", "last_measurement", "last_output"):
            assert np.array_equal(getattr(controller, name), getattr(by_hand, name), equal_nan=True), name
    return result


@pytest.mark.parametrize("config", ["saturating", "never saturating", "shared plants, no delays", "with inputs"])
def test_bit_for_bit_with_the_loop_written_by_hand(config):
    g = rng()
    outer, plant, inner, inner_plant = pair(LOOPS, inner_limit=np.inf if config == "never saturating" else 0.6,
                                            per_loop=config != "shared plants, no delays",
                                            delays=config != "shared plants, no delays")
    setpoint = np.where(np.arange(STEPS)[:, None] < 40, 1.0, g.uniform(-2, 2, LOOPS))
    inputs = {}
    if config == "with inputs":
        inputs = {"disturbance": g.normal(0, 0.05, (STEPS, LOOPS)), "noise": g.normal(0, 0.01, LOOPS),
                  "feedforward": np.linspace(0.0, 0.5, STEPS)[:, None]}
    result = assert_same_as_by_hand(outer, plant, inner, inner_plant, setpoint, STEPS, **inputs)
    saturated = np.isin(result.inner_u, (-0.6, 0.6)).any()
    assert saturated == (config != "never saturating")


def test_the_outer_loop_does_not_wind_up_while_the_inner_one_saturates():
    def loops():
        outer = PID(2.0, 1.0, output_limits=(-5.0, 5.0), shape=1)
        inner = PID(2.0, 5.0, output_limits=(-0.6, 0.6), shape=1)
        return (outer, Plant([[0.98]], [0.02], [1.0], dt=0.1, shape=1), inner,
                Plant([[0.5]], [0.5], [1.0], dt=0.1, shape=1))

    def naive(outer, plant, inner, inner_plant, setpoint):
        """The same cascade without the outer loop's tracking."""
        outer_run, inner_run, ys = _PlantRun(plant), _PlantRun(inner_plant), []
        for r in setpoint:
            a, inner_a = outer_run.head(), inner_run.head()
            y, inner_y = outer_run.measure(a), inner_run.measure(inner_a)
            inner_u = inner.step(outer.step(r, y, plant.dt), inner_y, plant.dt)
            inner_run.advance(inner_run.push(inner_a, inner_u))
            outer_run.advance(outer_run.push(a, inner_y))
            ys.append(y)
        return np.array(ys)

    def recovery(y):
        """The time after the set-point falls to a reachable 0.3 until y stays within 0.05 of it."""
        return (np.nonzero(np.abs(y[300:] - 0.3) >= 0.05)[0].max() + 1) * 0.1

    # 30 s of a set-point the inner loop's limit cannot reach, then one it can.
    setpoint = np.where(np.arange(600) < 300, 1.0, 0.3)[:, None]
    outer, plant, inner, inner_plant = loops()
    tracked = simulate(outer, plant, setpoint, inner=(inner, inner_plant), record=("y",)).y
    wound_up = naive(*loops(), setpoint)
    assert recovery(tracked) < 3.0 < 15.0 < recovery(wound_up)


def test_every_thread_count_and_split_gives_the_same_bits():
    runs = []
    for threads in (1, 4, 9):
        outer, plant, inner, inner_plant = pair(700)
        result = simulate(outer, plant, 1.0, 80, inner=(inner, inner_plant), record=NAMES, threads=threads)
        runs.append([getattr(result, name) for name in NAMES] + [result.metrics.iae, result.inner_metrics.iae,
                                                                 inner.integral, inner_plant.x])
    outer, plant, inner, inner_plant = pair(700)
    first = simulate(outer, plant, 1.0, 30, inner=(inner, inner_plant), record=("inner_u",), metrics=False)
    second = simulate(outer, plant, 1.0, 50, inner=(inner, inner_plant), record=("inner_u",), metrics=False)
    np.testing.assert_array_equal(np.concatenate([first.inner_u, second.inner_u]), runs[0][NAMES.index("inner_u")])
    for other in runs[1:]:
        for a, b in zip(runs[0], other):
            np.testing.assert_array_equal(a, b)


def test_the_inner_metrics_are_the_inner_loops():
    outer, plant, inner, inner_plant = pair(LOOPS)
    result = simulate(outer, plant, 1.0, STEPS, inner=(inner, inner_plant), record=("u", "inner_u"))
    assert np.array_equal(result.inner_metrics.peak_u, np.abs(result.inner_u).max(axis=0))
    assert np.array_equal(result.metrics.peak_u, np.abs(result.u).max(axis=0))
    assert (result.inner_metrics.time_at_limit > 0).any()


def bad_calls():
    outer, plant, inner, inner_plant = pair(4)
    other_shape = PID(1.0, shape=5)
    return {
        "not a pair": (lambda: simulate(outer, plant, 1.0, 5, inner=inner), TypeError,
                       "inner must be a (PID, Plant) pair, not PID"),
        "the outer controller": (lambda: simulate(outer, plant, 1.0, 5, inner=(outer, inner_plant)), ValueError,
                                 "the inner loop needs a controller and a plant of its own"),
        "the outer plant": (lambda: simulate(outer, plant, 1.0, 5, inner=(inner, plant)), ValueError,
                            "the inner loop needs a controller and a plant of its own"),
        "shape": (lambda: simulate(outer, plant, 1.0, 5, inner=(other_shape, inner_plant)), ValueError,
                  "the inner controller has shape (5,)"),
        "track": (lambda: simulate(outer, plant, 1.0, 5, inner=(inner, inner_plant), track=0.0), ValueError,
                  "track= is not taken with inner="),
        "where": (lambda: simulate(outer, plant, 1.0, 5, inner=(inner, inner_plant), where=True), ValueError,
                  "where= is not taken with inner="),
        "dt": (lambda: simulate(outer, plant, 1.0, 5, inner=(inner, Plant([[0.5]], [1.0], [1.0], dt=0.5, shape=4))),
               ValueError, "the inner plant's dt (0.5) differs from the plant's"),
        "inner record": (lambda: simulate(outer, plant, 1.0, 5, record=("inner_y",)), ValueError,
                         "record names 'inner_y' or 'inner_u', which only a cascade records"),
    }


@pytest.mark.parametrize("case", list(bad_calls()))
def test_bad_input_leaves_everything_as_it_was(case):
    call, error, message = bad_calls()[case]
    with pytest.raises(error, match=re.escape(message)):
        call()


def test_no_reference_leaks(flat):
    outer, plant, inner, inner_plant = pair(40)
    flat(lambda: simulate(outer, plant, 1.0, 5, inner=(inner, inner_plant), record=("y", "inner_u")),
         outer, plant, inner, inner_plant)
    flat(lambda: simulate(outer, plant, 1.0, 5, inner=(inner, inner_plant), track=1.0), outer, inner, inner_plant)
