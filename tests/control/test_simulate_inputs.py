"""simulate's per-sample controller inputs (feedforward=, track=, where=): each is read like
setpoint= (one value, one per loop, one row per step in any layout) and gives the bits of the
Python loop of pid.step that is handed the same sample."""

import re

import numpy as np
import pytest

from tesk.control import PID, simulate

from .test_simulate import LOOPS, OPTIONS, assert_same_as_reference, controller, rng, second_order

STEPS = 60


def episodes(steps, n):
    """A schedule of episodes: each loop runs, pauses for a while and runs again."""
    g = rng()
    start = g.integers(0, steps // 2, n)
    return ~((np.arange(steps)[:, None] >= start) & (np.arange(steps)[:, None] < start + 10))


def inputs(kind):
    g = rng()
    return {
        "feedforward per step": {"feedforward": g.normal(0.0, 0.3, (STEPS, LOOPS))},
        "feedforward per loop": {"feedforward": g.normal(0.0, 0.3, LOOPS)},
        "feedforward column": {"feedforward": np.linspace(-0.5, 0.5, STEPS)[:, None]},
        "track per step": {"track": g.uniform(-1.0, 1.0, (STEPS, LOOPS))},
        "track with NaN": {"track": np.where(g.random((STEPS, LOOPS)) < 0.05, np.nan, 0.5)},
        "where episodes": {"where": episodes(STEPS, LOOPS)},
        "where Fortran order": {"where": np.asfortranarray(episodes(STEPS, LOOPS))},
        "where every other column": {"where": np.repeat(episodes(STEPS, LOOPS), 2, axis=1)[:, ::2]},
        "where per loop": {"where": np.arange(LOOPS) % 3 != 0},
        "where column": {"where": (np.arange(STEPS) % 7 != 3)[:, None]},
        "where nowhere": {"where": False},
        "manual schedule": {"manual": ~episodes(STEPS, LOOPS),
                            "manual_output": np.where(g.random((STEPS, LOOPS)) < 0.1, np.nan,
                                                      g.uniform(-1.0, 1.0, (STEPS, LOOPS)))},
        "manual column, own outputs": {"manual": (np.arange(STEPS) % 20 >= 12)[:, None]},
        "all three": {"feedforward": g.normal(0.0, 0.3, (STEPS, LOOPS)), "track": g.uniform(-1.0, 1.0, LOOPS),
                      "where": episodes(STEPS, LOOPS)},
    }[kind]


KINDS = ["feedforward per step", "feedforward per loop", "feedforward column", "track per step", "track with NaN",
         "where episodes", "where Fortran order", "where every other column", "where per loop", "where column",
         "where nowhere", "manual schedule", "manual column, own outputs", "all three"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("options", [OPTIONS[0], OPTIONS[-1]], ids=["default", "actuator options"])
def test_bit_for_bit_with_the_step_loop(kind, options):
    g = rng()
    plant = second_order(LOOPS, per_loop=True, delay=g.integers(0, 4, LOOPS))
    pid = controller(LOOPS, options)
    setpoint = np.where(np.arange(STEPS)[:, None] < 20, 1.0, g.uniform(-1, 1, LOOPS))
    assert_same_as_reference(pid, plant, setpoint, STEPS, noise=g.normal(0, 0.01, (STEPS, LOOPS)), **inputs(kind))


def test_a_paused_loop_applies_its_last_output_while_its_plant_runs_on():
    pid, plant = PID(2.0, 1.0, shape=2), second_order(2)
    where = np.ones((30, 2), bool)
    where[10:, 1] = False
    result = simulate(pid, plant, 1.0, where=where, record=("y", "u"), metrics=False)
    assert np.all(result.u[10:, 1] == result.u[9, 1])
    assert len(np.unique(result.y[10:, 1])) > 1  # the plant moves on under the held input
    assert pid.last_measurement[1] == result.y[9, 1]  # the controller saw nothing after step 9


def test_every_thread_count_and_split_gives_the_same_bits():
    n, steps = 700, 80
    where, ff = episodes(steps, n), rng().normal(0.0, 0.2, (steps, n))
    runs = []
    for threads in (1, 3, 8):
        pid, plant = controller(n, OPTIONS[1]), second_order(n, per_loop=True)
        result = simulate(pid, plant, 1.0, feedforward=ff, where=where, record=("y", "u"), threads=threads)
        runs.append((result.y, result.u, pid.integral, plant.x, result.metrics.iae))
    pid, plant = controller(n, OPTIONS[1]), second_order(n, per_loop=True)
    first = simulate(pid, plant, 1.0, feedforward=ff[:30], where=where[:30], record=("y", "u"), metrics=False)
    second = simulate(pid, plant, 1.0, feedforward=ff[30:], where=where[30:], record=("y", "u"), metrics=False)
    np.testing.assert_array_equal(np.concatenate([first.y, second.y]), runs[0][0])
    np.testing.assert_array_equal(pid.integral, runs[0][2])
    for other in runs[1:]:
        for a, b in zip(runs[0], other):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("given, error, message", [
    ({"where": np.ones(LOOPS)}, TypeError, "where must be a boolean array-like, not an array of float64"),
    ({"where": [[True, False]] * 3}, ValueError, "where has shape (3, 2), which does not broadcast"),
    ({"where": object()}, TypeError, "where must be a boolean array-like"),
    ({"feedforward": "x"}, TypeError, "feedforward"),
    ({"track": np.ones((5, LOOPS)), "feedforward": np.ones((6, LOOPS))}, ValueError, "steps along its first axis"),
])
def test_bad_input(given, error, message):
    with pytest.raises(error, match=re.escape(message)):
        simulate(controller(LOOPS, OPTIONS[0]), second_order(LOOPS), 1.0, 5 if "track" not in given else None, **given)


def test_the_steps_come_from_a_per_step_mask():
    result = simulate(controller(LOOPS, OPTIONS[0]), second_order(LOOPS), 1.0, where=episodes(25, LOOPS))
    assert result.y.shape == (25, LOOPS)


def test_no_reference_leaks(flat):
    from tesk.control import simulation

    pid, plant = PID(1.0, 0.5, shape=40), second_order(40, delay=np.zeros(40, int))
    state, setpoint = plant._arrays(), np.ones((5, 40))
    records, metrics = (np.empty((5, 40)),) + (None,) * (len(simulation._RECORDABLE) - 1), np.zeros((12, 40))
    ff, mask, bad_mask = np.ones((5, 40)), np.ones((5, 40), bool), np.ones(3, bool)
    run = simulation._simulate
    flat(lambda: run(pid, state, setpoint, None, None, 0, 5, 5, records, metrics, 0.02, 1e9, 2, False, ff, ff, mask),
         pid, ff, mask, *state[:7])
    flat(lambda: run(pid, state, setpoint, None, None, 0, 5, 5, records, metrics, 0.02, 1e9, 2, False, ff, None,
                     bad_mask), pid, ff, bad_mask, *state[:7])


def test_manual_inputs_leave_the_controllers_own_mode_alone():
    pid, plant = controller(LOOPS, OPTIONS[0]), second_order(LOOPS)
    pid.manual_output = 0.25
    result = simulate(pid, plant, 1.0, 30, manual=np.arange(30)[:, None] < 10, record=("u",), metrics=False)
    assert np.all(result.u[:10] == 0.25)
    assert pid.manual is False and pid.manual_output == 0.25
