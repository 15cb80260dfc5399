"""A fleet end to end: 10,000 random first-order-plus-dead-time loops go bump test → fit → SIMC →
closed loop, and each behaves as the rule predicts (the loop tuned from the true model); the
package's typed use passes mypy --strict; the README's worked example runs."""

import importlib.util
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tesk.control import PID
from tesk.control.tune import fit_fopdt, rule

from .tune_plants import Plant, open_loop

LOOPS = 10_000
H = 0.02
BUMP, CLOSED = 600, 750


def step_metrics(y, target=1.0):
    """Overshoot (fraction of the step) and the 2 % settling time, per loop."""
    overshoot = np.max(y, axis=0) / target - 1
    outside = np.abs(y - target) > 0.02 * target
    last = len(y) - np.argmax(outside[::-1], axis=0)
    settling = np.where(outside.any(axis=0), last, 0) * H
    return overshoot, settling


@pytest.fixture(scope="module")
def fleet():
    rng = np.random.default_rng(19)
    K, T, L = rng.uniform(0.5, 2.0, LOOPS), rng.uniform(0.5, 2.0, LOOPS), rng.uniform(0.3, 1.5, LOOPS)
    u = np.zeros((BUMP, LOOPS))
    u[5:] = 1.0
    y = open_loop(Plant.fopdt(K, T, L, H), u) + 0.01 * K * rng.standard_normal((BUMP, LOOPS))
    fit = fit_fopdt(np.arange(BUMP) * H, u, y)
    # The fitted tuning and the rule's own (from the true model) run side by side as one fleet.
    gains = {key: np.concatenate([rule("simc", fit).parallel[key], rule("simc", (K, T, L)).parallel[key]])
             for key in ("kp", "ki", "kd", "derivative_filter", "setpoint_weight")}
    pid = PID(**gains, dt=H)
    plant = Plant.fopdt(np.tile(K, 2), np.tile(T, 2), np.tile(L, 2), H)
    response = np.empty((CLOSED, 2 * LOOPS))
    for k in range(CLOSED):
        response[k] = plant.output()
        plant.advance(pid.step(1.0, response[k]))
    return fit, response[:, :LOOPS], response[:, LOOPS:]


def test_every_loop_is_identified(fleet):
    fit, _, _ = fleet
    assert fit.ok.all()


# Bump tests with noise of 1 % of the response. Tolerances against the loop tuned from the true
# model: overshoot within 3 points of the step, 2 % settling time within 15 % (plus two samples).
# Measured on this fleet: at most 1.6 points and 5.2 % (the rule's own overshoot is at most 5.4 %).
def test_every_loop_is_stable_and_behaves_as_the_rule_predicts(fleet):
    _, tuned, predicted = fleet
    assert np.all(np.isfinite(tuned)) and np.all(np.abs(tuned[-40:] - 1.0) < 0.02)
    overshoot, settling = step_metrics(tuned)
    expected_overshoot, expected_settling = step_metrics(predicted)
    assert np.max(np.abs(overshoot - expected_overshoot)) < 0.03
    assert np.all(np.abs(settling - expected_settling) <= 0.15 * expected_settling + 2 * H)


USAGE = textwrap.dedent(
    """
    import numpy as np
    from numpy.typing import NDArray
    from typing import assert_type

    from tesk.control import PID, tune

    t = np.arange(100) * 0.1
    u = np.ones((100, 3))
    y = np.zeros((100, 3))
    fit = tune.fit_fopdt(t, u, y)
    assert_type(fit.K, NDArray[np.float64])
    second = tune.fit_sopdt(t, u, y, u0=0.0)
    tuning = tune.rule("amigo", fit, controller="PID")
    pid = PID(**tuning.parallel, dt=0.1)
    kc: NDArray[np.float64] = tuning.standard["kc"]
    relay = tune.RelayExperiment(1.0, 0.5, dt=0.1, shape=3, cycles=3, timeout=60.0)
    out: NDArray[np.float64] = relay.step(np.zeros(3))
    result = relay.result()
    zn = tune.rule("ziegler_nichols", result, estimate="describing_function")
    margins = tune.robustness(pid, object())
    ms: NDArray[np.float64] = margins.ms
    flags = fit.flags & tune.Flag.NOISY
    """
)


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_typical_use_passes_mypy_strict(tmp_path, mypy_strict):
    mypy_strict(tmp_path, USAGE)


def test_the_worked_example_runs_and_draws_its_picture(tmp_path):
    pytest.importorskip("matplotlib", reason="the picture needs matplotlib: pip install 'tesk[plot]'")
    script = pathlib.Path(__file__).parents[2] / "examples" / "tune_fleet.py"
    out = tmp_path / "tune.png"
    done = subprocess.run([sys.executable, str(script), "--out", str(out)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert "1000 of 1000 loops identified" in done.stdout and out.stat().st_size > 10_000
