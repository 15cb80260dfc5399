"""tune.design against scipy's optimiser on the same problem, the sampled design against
robustness() on the sampled loop, the phase-margin design, and the loops it cannot design."""

import numpy as np
import pytest

from tesk.control import PID, Plant
from tesk.control.tune import Ipdt, design, robustness, rule

optimize = pytest.importorskip("scipy.optimize")

BATCH = np.linspace(0.1, 0.9, 9)  # L/(L + T) of Åström and Hägglund's batch, with L + T = 1


def batch(K=1.0):
    return np.full(BATCH.size, K), 1 - BATCH, BATCH.copy()


def loop_response(K, T, L, kp, ki, kd, tf, omega):
    s = 1j * omega
    return (kp + ki / s + kd * s / (1 + tf * s)) * K * np.exp(-L * s) / (T * s + 1)


def scipy_design(K, T, L, ms, td=0.0, tf=0.0):
    """max ki subject to |1 + L(iω)| ≥ 1/ms on a dense grid, by SLSQP from a cautious start."""
    omega = np.exp(np.linspace(np.log(1e-3 / (T + L)), np.log(40 / L), 3000))

    def distance(x):
        kp, ki = x
        return np.abs(1 + loop_response(K, T, L, kp, ki, kp * td, tf, omega)) - 1 / ms

    best = None
    for share in (0.2, 0.5):
        start = rule("amigo", (K, T, L)).parallel
        x0 = [float(start["kp"]) * share, float(start["ki"]) * share]
        found = optimize.minimize(lambda x: -x[1], x0, method="SLSQP",
                                  constraints=[{"type": "ineq", "fun": distance}],
                                  bounds=[(0, None), (0, None)], options={"maxiter": 300, "ftol": 1e-12})
        if found.success and (best is None or found.x[1] > best[1]):
            best = found.x
    return best


def sensitivity_peak(K, T, L, kp, ki, kd, tf):
    omega = np.exp(np.linspace(np.log(1e-4), np.log(200 / L), 200_000))
    return float(np.max(1 / np.abs(1 + loop_response(K, T, L, kp, ki, kd, tf, omega))))


@pytest.mark.parametrize("ms", [1.4, 2.0])
def test_pi_design_matches_scipy_and_ends_on_the_target(ms):
    K, T, L = batch(2.0)
    gains = design((K, T, L), ms=ms)
    assert gains.reached.all() and gains.rule == "design" and gains.controller == "PI"
    for i in range(BATCH.size):
        kp, ki = gains.parallel["kp"][i], gains.parallel["ki"][i]
        reference = scipy_design(K[i], T[i], L[i], ms)
        assert ki == pytest.approx(reference[1], rel=0.01)
        assert sensitivity_peak(K[i], T[i], L[i], kp, ki, 0.0, 0.0) == pytest.approx(ms, rel=0.01)


def test_pid_design_keeps_its_derivative_rule_and_beats_the_pi():
    K, T, L = batch()
    pid = design((K, T, L), controller="PID", ms=1.4)
    td = 0.5 * L * T / (0.3 * L + T)  # AMIGO's derivative time
    np.testing.assert_allclose(pid.standard["td"], td, rtol=1e-12)
    np.testing.assert_allclose(pid.parallel["kd"], pid.parallel["kp"] * td, rtol=1e-12)
    np.testing.assert_allclose(pid.parallel["derivative_filter"], td / 10, rtol=1e-12)
    assert pid.reached.all()
    assert np.all(pid.parallel["ki"] > design((K, T, L)).parallel["ki"])
    for i in (0, 4, 8):
        reference = scipy_design(K[i], T[i], L[i], 1.4, td=td[i], tf=td[i] / 10)
        assert pid.parallel["ki"][i] == pytest.approx(reference[1], rel=0.01)


@pytest.mark.parametrize("controller", ["PI", "PID"])
def test_sampled_design_holds_for_the_loop_as_it_runs(controller):
    # Fractional dead times and h up to L: the PID's law, the hold and the delay all matter.
    K, T, L = np.array([1.0, 2.0, 0.5, 1.0]), np.array([5.0, 1.0, 0.3, 2.0]), np.array([0.73, 0.25, 0.6, 0.1])
    h = 0.1
    gains = design((K, T, L), ms=1.5, controller=controller, dt=h)
    assert gains.reached.all()
    measured = robustness(PID(**gains.parallel, dt=h), Plant.fopdt(K, T, L, dt=h))
    np.testing.assert_allclose(measured.ms, 1.5, rtol=0.01)
    np.testing.assert_allclose(gains.achieved, measured.ms, rtol=1e-6)
    # The same plant given as a Plant gives the same gains (PI: no model is needed for kd).
    if controller == "PI":
        again = design(Plant.fopdt(K, T, L, dt=h), ms=1.5)
        np.testing.assert_allclose(again.parallel["ki"], gains.parallel["ki"], rtol=2e-3)


def test_phase_margin_design_puts_the_single_crossover_at_its_margin():
    K, T, L = batch()
    h = 0.01
    gains = design((K, T, L), phase_margin=60, dt=h)
    measured = robustness(PID(**gains.parallel, dt=h), Plant.fopdt(K, T, L, dt=h))
    np.testing.assert_allclose(measured.phase_margin, 60, atol=0.5)
    assert gains.reached.all() and np.all(measured.gain_margin > 1.0)


def test_integrating_plants_and_negative_gains():
    model = Ipdt(np.array([0.5, -0.5]), np.array([2.0, 2.0]))
    gains = design(model, dt=0.1)
    assert gains.reached.all()
    assert gains.parallel["kp"][1] == -gains.parallel["kp"][0] and gains.parallel["ki"][1] == -gains.parallel["ki"][0]
    measured = robustness(PID(**gains.parallel, dt=0.1), Plant.ipdt(model.K, model.L, dt=0.1))
    np.testing.assert_allclose(measured.ms, 1.4, rtol=0.01)
    # robustness() takes the model itself, sampled exactly at the controller's dt.
    np.testing.assert_array_equal(robustness(PID(**gains.parallel, dt=0.1), model).ms, measured.ms)


def test_loops_that_cannot_be_designed_are_flagged_and_the_others_designed():
    gains = design((np.array([1.0, 1.0, np.nan]), np.array([1.0, 1.0, 1.0]), np.array([0.5, 0.0, 0.5])))
    assert gains.reached.tolist() == [True, False, False]
    assert np.isfinite(gains.parallel["ki"][0]) and np.isnan(gains.parallel["ki"][1:]).all()
    # With a sample time a loop without dead time has a bound again.
    assert design((1.0, 1.0, 0.0), dt=0.05).reached


@pytest.mark.parametrize("kwargs, error, message", [
    ({"ms": 1.0}, ValueError, "ms must be finite and > 1"),
    ({"phase_margin": 95}, ValueError, "phase_margin"),
    ({"controller": "PD"}, ValueError, "controller must be"),
    ({"dt": -1.0}, ValueError, "dt must be finite"),
    ({"model": (2.0, 3.0)}, ValueError, "process model"),
    ({"model": Plant.fopdt(1.0, 1.0, 0.5, dt=0.1), "dt": 0.2}, ValueError, "differs from the plant"),
    ({"model": Plant.fopdt(1.0, 1.0, 0.5, dt=0.1), "controller": "PID"}, ValueError, "needs td="),
])
def test_refusals(kwargs, error, message):
    model = kwargs.pop("model", (1.0, 1.0, 0.5))
    with pytest.raises(error, match=message):
        design(model, **kwargs)


def test_tuning_page_examples_run():
    import pathlib
    import re

    text = (pathlib.Path(__file__).parents[2] / "docs" / "control" / "tuning.md").read_text()
    section = text[text.index("## Finishing the job"):text.index("## Worked example")]
    blocks = re.findall(r"```python\n(.*?)```", section, flags=re.S)
    assert len(blocks) == 3
    for block in blocks:
        exec(compile(block, "tuning.md", "exec"), {})
