"""Integrating plants: Plant.ipdt against the closed-form integral of the held input, fit_ipdt
against the model's own records, the integrating rule forms against their written formulas, and
rule(..., dt=) with the hold's h/2 and the short-delay mark."""

import numpy as np
import pytest

from tesk.control import PID, Plant, simulate
from tesk.control.tune import Flag, Ipdt, fit_fopdt, fit_ipdt, robustness, rule


def integrated(t, u, K, L, u0=0.0):
    """K·∫(u(τ − L) − u0) dτ at the sample times, u held between samples, in plain floats."""
    out = []
    for now in t:
        total, until = 0.0, now - L
        for j in range(len(t) - 1):
            start, stop = t[j], min(t[j + 1], until)
            if stop > start:
                total += (u[j] - u0) * (stop - start)
        out.append(K * total)
    return np.array(out)


@pytest.mark.parametrize("L", [0.0, 0.6, 0.75, 1.3])  # whole and fractional samples of h = 0.25
def test_plant_ipdt_is_the_exact_integral_of_the_held_input(L):
    h, steps = 0.25, 40
    u = np.where(np.arange(steps) % 13 < 6, 2.0, -0.5)
    plant = Plant.ipdt(np.array([0.8, -0.3]), L, dt=h)
    whole = int(np.floor(L / h + 1e-9))
    assert np.all(plant.delay == whole)
    # A disturbance enters behind the delay line: it sees the fraction of a sample of the dead time.
    result = simulate(PID(0.0, dt=h, shape=2), plant, 0.0, steps, disturbance=u[:, None], record=("y",))
    t = np.arange(steps) * h
    for loop, K in enumerate((0.8, -0.3)):
        np.testing.assert_allclose(result.y[:, loop], integrated(t, u, K, L - whole * h), atol=1e-12)


def test_fit_ipdt_recovers_the_model_and_beats_the_first_order_fit_on_a_level():
    h = 0.5
    t = np.arange(1200) * h
    K = np.array([0.02, 0.5, 1.5])
    L = np.array([3.2, 0.0, 11.75])
    u = np.where((t >= 20) & (t < 200), 10.0, 0.0) + np.where(t >= 400, -4.0, 0.0)
    y = 3.0 + np.stack([integrated(t, u, k, d) for k, d in zip(K, L)], axis=1)
    fit = fit_ipdt(t, u, y)
    np.testing.assert_allclose(fit.K, K, rtol=1e-9)
    np.testing.assert_allclose(fit.L, L, atol=1e-6)
    np.testing.assert_allclose(fit.y0, 3.0, atol=1e-9)
    assert fit.ok.all()
    rng = np.random.default_rng(1)
    noisy = fit_ipdt(t, u, y + 0.05 * rng.standard_normal(y.shape))
    np.testing.assert_allclose(noisy.K, K, rtol=0.02)
    np.testing.assert_allclose(noisy.L, L, atol=0.5)
    # The first-order fit cannot say what the level is; the rules take the integrating fit directly.
    assert not fit_fopdt(t, u, y).ok.any()
    np.testing.assert_allclose(rule("simc", fit, tau_c=1.0).standard["kc"],
                               1 / (K * (1.0 + L)), rtol=1e-6)


def test_fit_ipdt_flags_and_masks():
    t = np.arange(200) * 0.1
    u = np.where(t >= 2, 1.0, 0.0)
    y = np.stack([np.maximum(t - 2.5, 0) * 0.3, np.zeros_like(t), np.maximum(t - 2.5, 0)], axis=1)
    y[50, 2] = np.nan
    fit = fit_ipdt(t, np.stack([u, u, u], axis=1) * np.array([1.0, 1.0, 1.0]), y)
    assert fit.flags.tolist() == [0, Flag.NO_RESPONSE, Flag.NAN]
    assert np.isnan(fit.K[2]) and fit.K[0] == pytest.approx(0.3)
    assert fit_ipdt(t, np.zeros_like(t), y[:, :1]).flags[0] == Flag.NO_EXCITATION
    with pytest.raises(ValueError, match="u has shape"):
        fit_ipdt(t, u[:-1], y)


K, L = np.array([0.5, 2.0]), np.array([2.0, 0.3])
INTEGRATING = [
    ("simc", "PI", 1 / (K * 2 * L), 8 * L, 0 * L, 1.0),
    ("amigo", "PI", 0.35 / (K * L), 13.4 * L, 0 * L, 0.0),
    ("amigo", "PID", 0.45 / (K * L), 8 * L, 0.5 * L, 0.0),
    ("lambda", "PI", 7 / (16 * K * L), 7 * L, 0 * L, 1.0),
    ("ziegler_nichols", "PI", 0.9 / (K * L), 3 * L, 0 * L, 1.0),
    ("ziegler_nichols", "PID", 1.2 / (K * L), 2 * L, L / 2, 1.0),
    ("tyreus_luyben", "PI", np.pi / (2 * K * L) / 3.2, 8.8 * L, 0 * L, 1.0),
]


@pytest.mark.parametrize("name, controller, kc, ti, td, b", INTEGRATING)
def test_integrating_rules_give_their_written_forms(name, controller, kc, ti, td, b):
    tuning = rule(name, Ipdt(K, L), controller=controller)
    np.testing.assert_allclose(tuning.standard["kc"], kc, rtol=1e-12)
    np.testing.assert_allclose(tuning.standard["ti"], ti, rtol=1e-12)
    np.testing.assert_allclose(tuning.standard["td"], td, rtol=1e-12, atol=0)
    np.testing.assert_allclose(tuning.parallel["setpoint_weight"], b)
    # A mapping with K and L is the same model.
    assert np.array_equal(rule(name, {"K": K, "L": L}, controller=controller).parallel["kp"], tuning.parallel["kp"])


def test_integrating_rules_are_stable_in_the_sampled_loop():
    h = 0.05
    for name, controller, *_ in INTEGRATING:
        gains = rule(name, Ipdt(K, L), controller=controller, dt=h)
        measured = robustness(PID(**gains.parallel, dt=h), Plant.ipdt(K, L, dt=h))
        # Every loop is stable; the rules written for robustness keep Ms below 2 (Ziegler and
        # Nichols' quarter decay does not: Ms 4.5).
        assert np.all(measured.gain_margin > 1.0), (name, controller)
        if name in ("simc", "amigo", "lambda"):
            assert np.all(measured.ms < 2.0), (name, controller, measured.ms)


@pytest.mark.parametrize("name, controller, message", [
    ("simc", "PID", "needs a lag"), ("lambda", "PID", "only a PI form"), ("cohen_coon", "PI", "no form for an integrating"),
])
def test_integrating_rules_without_a_form_say_so(name, controller, message):
    with pytest.raises(ValueError, match=message):
        rule(name, Ipdt(K, L), controller=controller)


MODELS = [(1.0, 10.0, 2.0), (1.0, 4.0, 1.0, 2.0), Ipdt(np.array(0.5), np.array(2.0))]


@pytest.mark.parametrize("model", MODELS, ids=["fopdt", "sopdt", "ipdt"])
@pytest.mark.parametrize("name", ["simc", "amigo", "lambda", "ziegler_nichols"])
def test_rule_dt_adds_half_a_sample_to_the_dead_time(model, name):
    h = 0.8
    if isinstance(model, Ipdt):
        shifted = Ipdt(model.K, model.L + h / 2)
    else:
        shifted = model[:-1] + (model[-1] + h / 2,)
    controller = "PI"
    sampled = rule(name, model, controller=controller, dt=h)
    for key in ("kc", "ti", "td"):
        np.testing.assert_array_equal(sampled.standard[key], rule(name, shifted, controller=controller).standard[key])
    assert rule(name, model, controller=controller).short_delay is None


def test_short_delay_marks_the_loops_where_the_dead_time_is_below_the_sample_time():
    model = (np.ones(3), np.full(3, 5.0), np.array([0.05, 0.2, 1.0]))
    marked = rule("amigo", model, controller="PID", dt=0.1).short_delay
    assert marked.tolist() == [True, False, False]
    # An ultimate gain and period are taken as measured on the sampled loop: unchanged, unmarked.
    assert np.array_equal(rule("ziegler_nichols", (2.0, 5.0), dt=0.1).parallel["kp"],
                          rule("ziegler_nichols", (2.0, 5.0)).parallel["kp"])
    with pytest.raises(ValueError, match="dt must be finite and > 0"):
        rule("simc", model, dt=0.0)
