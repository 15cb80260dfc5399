"""Tuning rules against their written formulas, the two forms they return, the robustness each rule
was designed for (with python-control as the oracle of Ms), and the refused models."""

import math
import warnings

import numpy as np
import pytest

from tesk.control import PID
from tesk.control.tune import RULES, Fopdt, Sopdt, Ultimate, robustness, rule, ultimate_of

CASES = [(1.0, 1.0, 0.1), (2.5, 4.0, 1.0), (-0.8, 0.5, 2.0), (0.3, 10.0, 0.5)]


def exact_ultimate(K, T, L):
    """ω from atan(ω·T) + ω·L = π by bisection, in plain floats."""
    low, high = 1e-9, math.pi / L
    for _ in range(200):
        mid = 0.5 * (low + high)
        low, high = (mid, high) if math.atan(mid * T) + mid * L < math.pi else (low, mid)
    w = 0.5 * (low + high)
    return math.copysign(math.hypot(1, w * T) / abs(K), K), 2 * math.pi / w


def written(name, controller, K, T, L):
    """(kc, ti, td, b) as the README writes each rule."""
    tau = L / (L + T)
    b_amigo = 1.0 if tau > 0.5 else 0.0
    ku, tu = exact_ultimate(K, T, L)
    table = {
        ("simc", "PI"): (T / (K * (L + L)), min(T, 4 * (L + L)), 0.0, 1.0),
        ("amigo", "PI"): (0.15 / K + (0.35 - L * T / (L + T) ** 2) * T / (K * L),
                          0.35 * L + 13 * L * T**2 / (T**2 + 12 * L * T + 7 * L**2), 0.0, b_amigo),
        ("amigo", "PID"): ((0.2 + 0.45 * T / L) / K, (0.4 * L + 0.8 * T) / (L + 0.1 * T) * L,
                           0.5 * L * T / (0.3 * L + T), b_amigo),
        ("lambda", "PI"): (T / (K * (T + L)), T, 0.0, 1.0),
        ("lambda", "PID"): ((T + L / 2) / (K * (T + L / 2)), T + L / 2, T * L / (2 * T + L), 1.0),
        ("ziegler_nichols", "PI"): (0.9 * T / (K * L), 3 * L, 0.0, 1.0),
        ("ziegler_nichols", "PID"): (1.2 * T / (K * L), 2 * L, L / 2, 1.0),
        ("tyreus_luyben", "PI"): (ku / 3.2, 2.2 * tu, 0.0, 1.0),
        ("tyreus_luyben", "PID"): (ku / 2.2, 2.2 * tu, tu / 6.3, 1.0),
        ("cohen_coon", "PI"): (T / (K * L) * (0.9 + L / (12 * T)), L * (30 + 3 * L / T) / (9 + 20 * L / T), 0.0, 1.0),
        ("cohen_coon", "PID"): (T / (K * L) * (4 / 3 + L / (4 * T)), L * (32 + 6 * L / T) / (13 + 8 * L / T),
                                4 * L / (11 + 2 * L / T), 1.0),
    }
    return table[(name, controller)]


FORMULAS = [(name, controller) for name in RULES for controller in ("PI", "PID")
            if (name, controller) != ("simc", "PID")]


@pytest.mark.parametrize("name, controller", FORMULAS)
def test_each_rule_gives_its_written_formulas_in_both_forms(name, controller):
    K, T, L = (np.array(column) for column in zip(*CASES))
    tuning = rule(name, (K, T, L), controller=controller, n=8.0)
    expected = np.array([written(name, controller, *case) for case in CASES]).T
    np.testing.assert_allclose(tuning.standard["kc"], expected[0], rtol=1e-12)
    np.testing.assert_allclose(tuning.standard["ti"], expected[1], rtol=1e-12)
    np.testing.assert_allclose(tuning.standard["td"], expected[2], rtol=1e-12, atol=0)
    parallel = tuning.parallel
    np.testing.assert_allclose(parallel["kp"], expected[0], rtol=1e-12)
    np.testing.assert_allclose(parallel["ki"], expected[0] / expected[1], rtol=1e-12)
    np.testing.assert_allclose(parallel["kd"], expected[0] * expected[2], rtol=1e-12)
    np.testing.assert_allclose(parallel["derivative_filter"], expected[2] / 8.0, rtol=1e-12)
    np.testing.assert_array_equal(parallel["setpoint_weight"], expected[3])
    PID(**parallel, dt=0.01)  # ready for the PID as it is


def test_simc_pid_is_the_series_form_on_a_second_order_model_and_takes_tau_c():
    K, T1, T2, L, tc = 2.0, 5.0, 1.5, 0.4, 0.8
    tuning = rule("simc", Sopdt(np.array(K), np.array(T1), np.array(T2), np.array(L)), controller="PID", tau_c=tc)
    kc, ti, td = T1 / (K * (tc + L)), min(T1, 4 * (tc + L)), T2
    assert tuning.standard["kc"] == pytest.approx(kc * (1 + td / ti), rel=1e-12)
    assert tuning.standard["ti"] == pytest.approx(ti + td, rel=1e-12)
    assert tuning.standard["td"] == pytest.approx(td * ti / (ti + td), rel=1e-12)
    # The integral-time cap: a slow plant gets ti = 4·(τc + L), not its lag.
    slow = rule("simc", (1.0, 100.0, 1.0))
    assert slow.standard["ti"] == pytest.approx(8.0)
    # A PI from the second-order model goes through the half rule.
    half = rule("simc", (K, T1, T2, L))
    assert half.standard["kc"] == pytest.approx((T1 + T2 / 2) / (K * 2 * (L + T2 / 2)), rel=1e-12)


def test_ultimate_forms_and_the_model_ultimate_point():
    K, T, L = 1.5, 2.0, 0.7
    ku, tu = exact_ultimate(K, T, L)
    point = ultimate_of(Fopdt(np.array(K), np.array(T), np.array(L)))
    assert float(point.ku) == pytest.approx(ku, rel=1e-12) and float(point.tu) == pytest.approx(tu, rel=1e-12)
    zn = rule("ziegler_nichols", (ku, tu), controller="PID")
    assert (float(zn.standard["kc"]), float(zn.standard["ti"]), float(zn.standard["td"])) == pytest.approx(
        (0.6 * ku, tu / 2, tu / 8), rel=1e-12)
    from_model = rule("ziegler_nichols", (K, T, L), method="ultimate")
    assert float(from_model.standard["kc"]) == pytest.approx(0.45 * ku, rel=1e-12)
    assert float(rule("tyreus_luyben", Ultimate(np.array(ku), np.array(tu))).standard["ti"]) == pytest.approx(2.2 * tu)


def test_nan_loops_pass_through_and_amigo_pid_sets_both_weights():
    tuning = rule("amigo", (np.array([1.0, np.nan]), 1.0, np.array([0.2, 0.5])), controller="PID")
    assert np.isnan(tuning.parallel["kp"][1]) and np.isfinite(tuning.parallel["kp"][0])
    assert tuning.parallel["derivative_weight"].tolist() == [0.0, 0.0]


@pytest.mark.parametrize("model, options, message", [
    ((0.0, 1.0, 1.0), {}, "K must be nonzero"),
    ((1.0, 1.0, -0.1), {}, "L must be >= 0"),
    ((1.0, 0.0, 0.1), {}, "T must be > 0"),
    ((1.0, np.inf, 0.1), {}, "T must be finite"),
    ((1.0, 1.0, 0.1), {"tau_c": -1.0}, "tau_c must be a finite number > 0"),
    ((1.0, 1.0, 0.1), {"tau_c": np.nan}, "tau_c must be a finite number > 0"),
    ((1.0, 1.0, 0.1), {"n": 0.0}, "n must be a finite number > 0"),
    ((1.0, 1.0, 0.1), {"n": np.nan}, "n must be a finite number > 0"),
    ((2.0, 1.0, 1e-320), {"name": "amigo"}, "model: rule 'amigo' gives gains that are not finite"),
    ((1.0, 1.0, 0.1), {"controller": "PD"}, "controller must be 'PI' or 'PID'"),
    ((1.0, 1.0, 0.1), {"name": "magic"}, "name must be one of"),
    ((1.0, 1.0, 0.1), {"controller": "PID"}, "needs a second-order model"),
    ((2.0, 3.0), {"name": "amigo"}, "needs a process model"),
    ((np.ones(2), np.ones(3), 1.0), {}, "model: K has shape"),
    ((0.0, 1.0), {"name": "tyreus_luyben"}, "ku must be nonzero"),
    ({"K": 1.0, "T": 2.0}, {}, "model must name"),
])
def test_bad_models_and_options_are_refused_by_name(model, options, message):
    options = dict(options)
    name = options.pop("name", "simc")
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        rule(name, model, **options)
    with pytest.raises(TypeError, match="model must be"):
        rule("simc", "plant")


@pytest.mark.parametrize("name", ["simc", "amigo", "cohen_coon", "ziegler_nichols", "tyreus_luyben"])
def test_a_loop_without_dead_time_is_left_untuned_and_the_others_are_tuned(name):
    tuning = rule(name, ([1.0, 1.0], [10.0, 10.0], [2.0, 0.0]))
    alone = rule(name, (1.0, 10.0, 2.0))
    assert tuning.ok.tolist() == [True, False] and bool(alone.ok)
    for key in ("kp", "ki", "kd", "derivative_filter"):
        assert np.isnan(tuning.parallel[key][1])
        assert tuning.parallel[key][0] == alone.parallel[key]


def test_n_none_means_no_derivative_filter_as_from_standard():
    tuning = rule("lambda", (1.0, 2.0, 0.5), controller="PID", n=None)
    assert tuning.parallel["derivative_filter"] == 0.0 and tuning.standard["n"] == np.inf
    pid = PID(**tuning.parallel, dt=0.01)
    standard = PID.from_standard(tuning.standard["kc"], tuning.standard["ti"], tuning.standard["td"], n=None,
                                 dt=0.01)
    assert (pid.kp, pid.ki, pid.kd, pid.derivative_filter) == pytest.approx(
        (standard.kp, standard.ki, standard.kd, standard.derivative_filter), rel=1e-15)


def test_extreme_models_are_tuned_at_their_scale():
    # A PI's derivative gain is exactly 0 however long the dead time.
    long = rule("tyreus_luyben", (2.0, 1.0, 1e300))
    assert long.parallel["kd"] == 0.0 and np.isfinite(long.parallel["ki"]) and long.parallel["ki"] > 0
    # AMIGO depends on T and L through their ratio and their scale: 1e-300 times both, 1e300 times ki.
    for controller in ("PI", "PID"):
        tiny, unit = (rule("amigo", (2.0, scale, scale), controller=controller) for scale in (1e-300, 1.0))
        assert tiny.parallel["kp"] == pytest.approx(unit.parallel["kp"], rel=1e-12)
        assert tiny.parallel["ki"] * 1e-300 == pytest.approx(unit.parallel["ki"], rel=1e-12)
        assert tiny.parallel["kd"] * 1e300 == pytest.approx(unit.parallel["kd"], rel=1e-12)


def test_ultimate_of_takes_what_rule_takes():
    reference = ultimate_of(Fopdt(np.array(1.0), np.array(10.0), np.array(2.0)))
    assert ultimate_of((1.0, 10.0, 2.0)) == reference
    assert ultimate_of((1.0, 10.0, 0.0, 2.0)).ku == pytest.approx(float(reference.ku), rel=1e-12)
    with pytest.raises(TypeError, match="model must be a Fopdt"):
        ultimate_of("plant")


class SampledPlant:
    """A first-order-plus-dead-time plant sampled with a zero-order hold, with the attributes
    robustness() reads (the simulation's Plant has the same ones)."""

    def __init__(self, K, T, L, h):
        a = np.exp(-h / T)
        self.A, self.B = a[:, None, None], (K * (1 - a))[:, None]
        self.C, self.D = np.ones_like(self.B), np.zeros_like(K)
        self.dt, self.delay, self.shape = h, np.round(L / h).astype(int), K.shape


def oracle(plant, pid, i, omega):
    """Ms, gain and phase margins of loop i computed by python-control."""
    control = pytest.importorskip("control", reason="python-control is the oracle: pip install 'tesk[control]'")
    h = plant.dt
    G = control.ss(plant.A[i], plant.B[i][:, None], plant.C[i][None, :], 0.0, h)
    kp, ki, kd = (float(np.broadcast_to(v, plant.shape)[i]) for v in (pid.kp, pid.ki, pid.kd))
    tf = float(np.broadcast_to(pid.derivative_filter, plant.shape)[i])
    g = 1 / (tf + h)
    C = control.tf([kp, -kp], [1, -1], h) + control.tf([ki * h], [1, -1], h) \
        + control.tf([kd * g, -kd * g], [1, -tf * g], h)
    # The dead time enters as frequency-response data: as a polynomial of degree d its product with
    # the rest loses every digit at the delays of this batch.
    delay = control.frd(np.exp(-1j * omega * h * int(plant.delay[i])), omega)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        loop = control.frd(C, omega) * control.frd(G, omega) * delay
        response = loop.frequency_response(omega).complex.ravel()
        margins = control.stability_margins(loop)
    return float(np.max(1 / np.abs(1 + response))), margins[0], margins[1]


# Åström and Hägglund's batch: normalised dead time L/(L + T) from 0.1 to 0.9, L + T = 1.
TAU = np.linspace(0.1, 0.9, 9)
BATCH = (np.ones(9), 1 - TAU, TAU)
H = 0.005
# Design bands, with the tolerance of sampling at h = (L + T)/200 (which adds about half a sample
# of dead time): AMIGO PI is built for Ms = 1.4 and its simple formulas land between 1.2 and 1.5 on
# this batch; SIMC PI with τc = L gives Ms between 1.59 and 1.70 (Skogestad 2003).
BANDS = {"amigo": (1.20, 1.50), "simc": (1.59 - 0.02, 1.70 + 0.02)}


@pytest.mark.parametrize("name", sorted(BANDS))
def test_ms_lies_in_the_band_each_rule_was_designed_for(name):
    plant = SampledPlant(*BATCH, H)
    pid = PID(**rule(name, BATCH).parallel, dt=H)
    ours = robustness(pid, plant)
    omega = np.exp(np.linspace(np.log(1e-3), np.log(np.pi / H), 4000))
    for i in range(9):
        ms, gm, pm = oracle(plant, pid, i, omega)
        low, high = BANDS[name]
        assert low <= ms <= high, (TAU[i], ms)
        assert ours.ms[i] == pytest.approx(ms, rel=2e-4)
        assert ours.gain_margin[i] == pytest.approx(gm, rel=2e-3)
        assert ours.phase_margin[i] == pytest.approx(pm, abs=0.1)


def test_robustness_of_a_filtered_pid_and_its_refusals():
    K, T, L = np.array([1.0, 2.0]), np.array([1.0, 3.0]), np.array([0.3, 0.6])
    plant = SampledPlant(K, T, L, 0.01)
    pid = PID(**rule("amigo", (K, T, L), controller="PID").parallel, dt=0.01)
    ours = robustness(pid, plant)
    omega = np.exp(np.linspace(np.log(1e-3), np.log(np.pi / 0.01), 4000))
    for i in range(2):
        ms, gm, pm = oracle(plant, pid, i, omega)
        assert ours.ms[i] == pytest.approx(ms, rel=2e-4)
        assert ours.gain_margin[i] == pytest.approx(gm, rel=2e-3)
        assert ours.phase_margin[i] == pytest.approx(pm, abs=0.1)
    # At the gain crossover |L| = 1; at the phase crossover L is real and negative.
    assert np.all(ours.gain_crossover > 0) and np.all(ours.phase_crossover > ours.gain_crossover)
    with pytest.raises(ValueError, match="pid.dt and plant.dt must be equal"):
        robustness(PID(1.0, 1.0, dt=0.02, shape=2), plant)
    with pytest.raises(ValueError, match="pid.dt must be set"):
        robustness(PID(1.0, 1.0, shape=2), plant)
    plant.A = np.ones((2, 2, 3))
    with pytest.raises(ValueError, match=r"plant.A must have shape \(..., nx, nx\)"):
        robustness(pid, plant)


def test_an_unstable_closed_loop_is_reported_as_such_with_nan_margins():
    from tesk.control import Plant

    # The loop's pole is 1.5 − 0.1 = 1.4: the output grows 40 % a step.
    ours = robustness(PID(0.1, dt=1.0), Plant([[1.5]], [1.0], [1.0], dt=1.0))
    assert not ours.stable
    assert all(np.isnan(getattr(ours, name)) for name in ("ms", "gain_margin", "phase_margin", "ms_frequency"))


def test_stability_changes_at_the_gain_margin_whatever_the_delay():
    K, T, L = np.array([1.0, 2.0, 0.5, 1.0]), np.array([1.0, 0.5, 2.0, 0.2]), np.array([0.3, 0.05, 0.9, 0.01])
    plant = SampledPlant(K, T, L, 0.01)
    margin = robustness(PID(1.0, dt=0.01, shape=4), plant).gain_margin
    assert robustness(PID(0.98 * margin, dt=0.01), plant).stable.all()
    assert not robustness(PID(1.02 * margin, dt=0.01), plant).stable.any()


@pytest.mark.parametrize("integrator", ["forward", "backward", "trapezoidal"])
def test_stability_agrees_with_the_closed_loop_poles_of_python_control(integrator):
    control = pytest.importorskip("control", reason="python-control is the oracle: pip install 'tesk[control]'")
    rng = np.random.default_rng(7)
    n, h = 40, 0.1
    K, T, L = rng.uniform(0.5, 2.0, n), rng.uniform(0.2, 2.0, n), rng.uniform(0.0, 0.5, n)
    plant = SampledPlant(K, T, L, h)
    kp, ki, kd = rng.uniform(0.1, 6.0, n), rng.uniform(0.0, 8.0, n), rng.uniform(0.0, 0.5, n)
    ki[::5] = 0.0
    tf = rng.uniform(0.0, 0.1, n)
    pid = PID(kp, ki, kd, derivative_filter=tf, integrator=integrator, dt=h)
    ours = robustness(pid, plant)
    w = control.tf([1, 0], [1], h)  # z
    for i in range(n):
        G = control.tf(control.ss(plant.A[i], plant.B[i][:, None], plant.C[i][None, :], 0.0, h))
        g = 1 / (tf[i] + h)
        integral = {"forward": ki[i] * h / (w - 1), "backward": ki[i] * h * w / (w - 1),
                    "trapezoidal": ki[i] * h * (w + 1) / (2 * (w - 1))}[integrator]
        C = kp[i] + (integral if ki[i] else 0) + kd[i] * g * (w - 1) / (w - tf[i] * g)
        delay = control.tf([1], [1] + [0] * int(plant.delay[i]), h)
        poles = control.feedback(C * G * delay, 1).poles()
        largest = np.max(np.abs(poles))
        if abs(largest - 1) > 1e-6:
            assert bool(ours.stable[i]) == (largest < 1), (i, largest)
    assert 0 < ours.stable.sum() < n  # both kinds in the table


def test_robustness_takes_python_control_systems_and_refuses_other_plants():
    control = pytest.importorskip("control", reason="python-control gives the systems: pip install 'tesk[control]'")
    from tesk.control import Plant

    pid = PID(1.0, 0.5, dt=0.1)
    system = control.tf([1.0], [1.0, 1.0])
    ours, reference = robustness(pid, system), robustness(pid, Plant.from_control(system, dt=0.1))
    for name in ours.__dataclass_fields__:
        if not name.startswith("_"):
            np.testing.assert_array_equal(getattr(ours, name), getattr(reference, name))
    with pytest.raises(TypeError, match="plant must be a tesk.control.Plant"):
        robustness(pid, object())


class _Holder:
    """A plant of one loop whose attribute `name` holds `value`."""

    def __init__(self, name, value):
        self.A, self.B, self.C, self.D, self.dt, self.delay = np.array([[0.5]]), np.array([1.0]), np.array([1.0]), 0.0, 0.1, 0
        setattr(self, name, value)


ENTRIES = {
    "rule K": (lambda v: rule("simc", (v, 1.0, 1.0)), "K"),
    "rule tau_c": (lambda v: rule("simc", (1.0, 1.0, 1.0), tau_c=v), "tau_c"),
    "rule n": (lambda v: rule("simc", (1.0, 1.0, 1.0), n=v), "n"),
    "robustness plant.A": (lambda v: robustness(PID(1.0, dt=0.1), _Holder("A", v)), "plant.A"),
    "robustness plant.D": (lambda v: robustness(PID(1.0, dt=0.1), _Holder("D", v)), "plant.D"),
}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("value", ["1.0", 1 + 2j, np.array([1.0], dtype=object)], ids=["str", "complex", "object"])
def test_what_is_not_real_numbers_is_a_type_error_naming_the_argument(entry, value):
    call, name = ENTRIES[entry]
    with pytest.raises(TypeError, match=rf"^{name} must be a real number"):
        call(value)
