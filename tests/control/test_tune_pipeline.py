"""A fleet end to end: 10,000 random first-order-plus-dead-time loops go bump test → fit → SIMC →
closed loop, all through ``Plant`` and ``simulate``, and each behaves as the rule predicts (the loop
tuned from the true model); the package's typed use passes mypy --strict; the README's worked
example runs."""

import importlib.util
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tesk.control import PID, Plant, simulate
from tesk.control.tune import fit_fopdt, rule

from .tune_plants import simulated_bump

LOOPS = 10_000
H = 0.02
BUMP, CLOSED = 600, 750
GAINS = ("kp", "ki", "kd", "derivative_filter", "setpoint_weight")


@pytest.fixture(scope="module")
def fleet():
    rng = np.random.default_rng(19)
    # Dead times are fractional: Plant.fopdt samples them exactly (a second state for the part of a sample).
    K, T, L = rng.uniform(0.5, 2.0, LOOPS), rng.uniform(0.5, 2.0, LOOPS), rng.uniform(0.3, 1.5, LOOPS)
    u, y = simulated_bump(Plant.fopdt(K, T, L, H), BUMP, 5, noise=0.01 * K * rng.standard_normal((BUMP, LOOPS)))
    fit = fit_fopdt(np.arange(BUMP) * H, u, y)
    # The fitted tuning and the rule's own (from the true model) run side by side as one fleet.
    gains = {key: np.concatenate([rule("simc", fit).parallel[key], rule("simc", (K, T, L)).parallel[key]])
             for key in GAINS}
    plant = Plant.fopdt(np.tile(K, 2), np.tile(T, 2), np.tile(L, 2), H)
    closed = simulate(PID(**gains, dt=H), plant, 1.0, CLOSED)
    return fit, closed


def test_every_loop_is_identified(fleet):
    fit, _ = fleet
    assert fit.ok.all()


# Bump tests with noise of 1 % of the response. Tolerances against the loop tuned from the true
# model: overshoot within 3 points of the step, 2 % settling time within 15 % (plus two samples).
# Measured on this fleet: at most 1.6 points and 5.2 % (the rule's own overshoot is at most 5.4 %).
def test_every_loop_is_stable_and_behaves_as_the_rule_predicts(fleet):
    _, closed = fleet
    m = closed.metrics
    assert not m.diverged.any() and np.all(np.abs(closed.y[-40:] - 1.0) < 0.02)
    overshoot, expected_overshoot = np.split(m.overshoot, 2)
    settling, expected_settling = np.split(m.settling_time, 2)
    assert np.all(np.isfinite(settling)) and np.all(np.isfinite(expected_settling))
    assert np.max(np.abs(overshoot - expected_overshoot)) < 3.0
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
    stable: NDArray[np.bool_] = margins.stable
    tuned: NDArray[np.bool_] = tune.rule("simc", fit, n=None).ok
    flags = fit.flags & (tune.Flag.NOISY | tune.Flag.MISFIT)
    """
)


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_typical_use_passes_mypy_strict(tmp_path, mypy_strict):
    mypy_strict(tmp_path, USAGE)


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
@pytest.mark.parametrize("call", ['tune.rule("simcc", (1.0, 2.0, 0.5))',
                                  'tune.rule("ziegler_nichols", (1.0, 2.0, 0.5), method="steps")',
                                  'tune.rule("simc", (1.0, 2.0, 0.5), controller="PD")'])
def test_a_misspelt_rule_or_method_fails_the_type_check(tmp_path, call):
    (tmp_path / "usage.py").write_text(f"from tesk.control import tune\n{call}\n")
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                             "usage.py"], cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert result.returncode == 1 and "arg-type" in result.stdout, result.stdout


def test_the_worked_example_runs_and_draws_its_picture(tmp_path):
    pytest.importorskip("matplotlib", reason="the picture needs matplotlib: pip install 'tesk[plot]'")
    script = pathlib.Path(__file__).parents[2] / "examples" / "tune_fleet.py"
    # Run from anywhere: the picture goes to the working directory.
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "1000 of 1000 loops identified" in done.stdout and (tmp_path / "tune.png").stat().st_size > 10_000
    # A place it cannot write to is refused at once, before the work.
    refused = subprocess.run([sys.executable, str(script), "--out", str(tmp_path / "missing" / "tune.png")],
                             capture_output=True, text=True, timeout=30)
    assert refused.returncode == 2 and "does not exist" in refused.stderr
