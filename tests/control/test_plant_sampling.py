"""Sampled models with dead time: Plant.sopdt and Plant.from_control(delay=) against the continuous
responses at the ticks, against python-control's and scipy's sampling where a dead time is whole
samples, fractional dead times against whole ones, per-loop arrays and bad values."""

import numpy as np
import pytest

from tesk.control import PID, Plant, simulate

H = 0.1
STEPS = 80
T = np.arange(STEPS) * H


def step_response(plant, steps=STEPS):
    """The plant's samples for a unit step applied at t = 0 (a saturated controller holds its
    output at 1 from the first sample on, through the plant's own delay line)."""
    pid = PID(1e9, dt=plant.dt, output_limits=(0.0, 1.0), shape=plant.shape)
    return simulate(pid, plant, 1e12, steps, record=("y",), metrics=False).y


def two_lags(K, T1, T2, L, t=T):
    """K·(1 − (T1·e^(−t'/T1) − T2·e^(−t'/T2))/(T1 − T2)) with t' = t − L, 0 before the dead time;
    its limits for a repeated pole and a lag of 0."""
    late = np.maximum(t - L, 0.0)
    if T1 == T2:
        rise = 1.0 - (1.0 + late / T1) * np.exp(-late / T1)
    elif min(T1, T2) == 0.0:
        rise = -np.expm1(-late / max(T1, T2))
    else:
        rise = 1.0 - (T1 * np.exp(-late / T1) - T2 * np.exp(-late / T2)) / (T1 - T2)
    return K * rise


@pytest.mark.parametrize(("K", "T1", "T2", "L"), [
    (2.0, 1.0, 0.5, 0.0),
    (2.0, 1.0, 0.5, 0.4),     # whole samples
    (2.0, 1.0, 0.5, 0.25),    # fractional
    (-1.5, 0.5, 1.0, 0.37),   # the faster lag first, a negative gain
    (1.0, 0.7, 0.7, 0.13),    # a repeated pole
    (1.0, 0.8, 0.0, 0.25),    # a lag of 0: first order
    (1.0, 0.0, 0.8, 0.3),
    (3.0, 50.0, 0.02, 0.05),  # stiff: one lag far below a sample
    (1.0, 0.01, 0.01, 1.05),  # both lags far below a sample
])
def test_sopdt_is_the_continuous_step_response_at_the_ticks(K, T1, T2, L):
    y = step_response(Plant.sopdt(K, T1, T2, L, dt=H))
    np.testing.assert_allclose(y, two_lags(K, T1, T2, L), rtol=1e-12, atol=1e-14 * abs(K))


def test_sopdt_is_symmetric_in_its_lags_and_continuous_through_a_repeated_pole():
    a, b = Plant.sopdt(1.0, [1.0, 0.5], [0.5, 1.0], 0.25, dt=H), Plant.sopdt(1.0, 0.5, 1.0, 0.25, dt=H)
    assert np.array_equal(a.A[0], a.A[1]) and np.array_equal(a.A[1], b.A)
    repeated = step_response(Plant.sopdt(1.0, 0.7, 0.7, 0.13, dt=H))
    for gap in (1e-4, 1e-8, 1e-12, 1e-15):
        near = step_response(Plant.sopdt(1.0, 0.7, 0.7 * (1.0 - gap), 0.13, dt=H))
        # The response moves by about the relative change of T2, however small: no cancellation.
        assert np.max(np.abs(near - repeated)) <= gap + 1e-15, gap


def test_sopdt_matches_the_sampling_of_python_control_and_scipy_at_whole_samples():
    control = pytest.importorskip("control", reason="python-control is in the 'control' extra make test installs")
    K, T1, T2, m = 2.0, 1.0, 0.3, 3
    sampled = control.sample_system(control.tf([K], np.convolve([T1, 1.0], [T2, 1.0])), H)
    _, reference = control.step_response(sampled, T=T[: STEPS - m])
    y = step_response(Plant.sopdt(K, T1, T2, m * H, dt=H))
    assert not y[:m].any()
    np.testing.assert_allclose(y[m:], reference, rtol=1e-12, atol=1e-14)
    from_control = Plant.from_control(control.tf([K], np.convolve([T1, 1.0], [T2, 1.0])), H, delay=m * H)
    np.testing.assert_allclose(step_response(from_control), y, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("make", [
    lambda L, h: Plant.sopdt(2.0, 1.0, 0.5, L, dt=h),
    lambda L, h: Plant.fopdt(2.0, 0.5, L, h),
    lambda L, h: Plant.from_control(pytest.importorskip("control").tf([1.0], [1.0, 0.4, 1.0]), h, delay=L),
], ids=["sopdt", "fopdt", "from_control"])
def test_a_fractional_dead_time_is_its_fraction_delayed_by_whole_samples(make):
    h, fraction = 0.125, 0.03125  # binary fractions: L − 3·h is the fraction exactly
    alone, delayed = step_response(make(fraction, h)), step_response(make(3 * h + fraction, h))
    assert np.array_equal(delayed[3:], alone[:-3]) and not delayed[:3].any()
    # At a whole number of samples: the delay line alone, and the fractional sampling's limit.
    exact, below = step_response(make(3 * h, h)), step_response(make(3 * h - 1e-7, h))
    assert make(3 * h, h).delay == 3 and make(3 * h - 1e-7, h).delay == 2
    assert np.array_equal(exact[3:], step_response(make(0.0, h))[:-3])
    assert np.max(np.abs(exact - below)) < 1e-6


def test_sopdt_with_a_lag_of_0_has_the_bits_of_fopdt():
    K, T, L = np.array([1.0, 2.0]), np.array([0.8, 0.3]), np.array([0.25, 0.3])  # one fractional, one whole
    fopdt = Plant.fopdt(K, T, L, H)
    first_order = Plant.sopdt(K, [0.0, 0.3], [0.8, 0.0], L, dt=H)
    for name in ("A", "B", "C", "delay"):
        assert np.array_equal(getattr(first_order, name), getattr(fopdt, name)), name
    # In a fleet with second-order loops those loops keep fopdt's output bits.
    fleet = Plant.sopdt(np.append(K, 1.0), np.append(T, 0.4), [0.0, 0.0, 0.2], np.append(L, 0.15), dt=H)
    assert fleet.nx == 3
    assert np.array_equal(step_response(fleet)[:, :2], step_response(fopdt))


def test_sopdt_per_loop_arrays_broadcast_and_run_like_each_loop_alone():
    K, T1, T2, L = np.array([[1.0], [2.0]]), np.array([0.5, 1.0, 2.0]), 0.3, np.array([0.05, 0.17, 0.26])
    fleet = Plant.sopdt(K, T1, T2, L, dt=H)
    assert fleet.shape == (2, 3) and fleet.nx == 3 and fleet.delay.tolist() == [[0, 1, 2]] * 2
    y = step_response(fleet)
    for i in range(2):
        for j in range(3):
            alone = step_response(Plant.sopdt(K[i, 0], T1[j], T2, L[j], dt=H))
            assert np.array_equal(y[:, i, j], alone[:, 0] if alone.ndim == 2 else alone)


@pytest.mark.parametrize(("args", "error", "message"), [
    ((1.0, -1.0, 0.5, 0.1, H), ValueError, "T1 must be >= 0"),
    ((1.0, 1.0, [0.5, -0.5], 0.1, H), ValueError, "T2 must be >= 0"),
    ((1.0, [1.0, 0.0], 0.0, 0.1, H), ValueError, "T1 and T2 must not both be 0"),
    ((1.0, 1.0, 0.5, -0.1, H), ValueError, "L must be >= 0"),
    ((np.nan, 1.0, 0.5, 0.1, H), ValueError, "K must be finite"),
    ((1.0, np.inf, 0.5, 0.1, H), ValueError, "T1 must be finite"),
    ((1.0, 1.0, 0.5, 0.1, 0.0), ValueError, r"dt must be finite and > 0"),
    ((1.0, 1.0, 0.5, 0.1, -H), ValueError, r"dt must be finite and > 0"),
    (("1", 1.0, 0.5, 0.1, H), TypeError, "K must be a real number"),
    ((1.0, 1.0, 0.5j, 0.1, H), TypeError, "T2 must be a real number"),
    (([1.0, 2.0], [1.0, 2.0, 3.0], 0.5, 0.1, H), ValueError, "broadcast"),
    ((1.0, 1.0, 0.5, 1e20, H), ValueError, r"L is 1e\+20, a dead time of 1e\+21 samples"),
])
def test_sopdt_refuses_bad_values(args, error, message):
    with pytest.raises(error, match=message):
        Plant.sopdt(*args)


# ---------------------------------------------------------------------------------------------
# from_control with a dead time


@pytest.fixture
def control():
    return pytest.importorskip("control", reason="python-control is in the 'control' extra make test installs")


def test_from_control_samples_a_fractional_dead_time_exactly(control):
    zeta, L = 0.2, 0.37  # 1/(s² + 0.4·s + 1), lightly damped
    plant = Plant.from_control(control.tf([1.0], [1.0, 2 * zeta, 1.0]), H, delay=L)
    assert plant.nx == 3 and plant.delay == 3
    late = np.maximum(T - L, 0.0)
    damped = np.sqrt(1.0 - zeta**2)
    expected = 1.0 - np.exp(-zeta * late) * (np.cos(damped * late) + zeta / damped * np.sin(damped * late))
    np.testing.assert_allclose(step_response(plant), expected, rtol=1e-12, atol=1e-14)
    # The same model through both routes.
    sopdt = control.tf([2.0], np.convolve([1.0, 1.0], [0.5, 1.0]))
    np.testing.assert_allclose(step_response(Plant.from_control(sopdt, H, delay=0.25)),
                               step_response(Plant.sopdt(2.0, 1.0, 0.5, 0.25, dt=H)), rtol=1e-12, atol=1e-14)


def test_from_control_feedthrough_reads_the_previous_input_within_a_fractional_dead_time(control):
    plant = Plant.from_control(control.tf([1.0, 2.0], [1.0, 1.0]), H, delay=0.25)  # (s + 2)/(s + 1)
    late = T - 0.25
    expected = np.where(late > 0, 2.0 - np.exp(-late), 0.0)
    np.testing.assert_allclose(step_response(plant), expected, rtol=1e-12, atol=1e-14)
    assert plant.D == 0.0  # no algebraic loop: simulate runs it without a whole sample of delay


def test_from_control_per_loop_dead_times_keep_the_bits_of_whole_ones(control):
    from scipy.signal import cont2discrete

    sys = control.tf([1.0], [1.0, 0.4, 1.0])
    whole = Plant.from_control(sys, H, delay=2 * H)
    ss = control.tf2ss(sys)
    a, b, *_ = cont2discrete((ss.A, ss.B, ss.C, ss.D), H, method="zoh")
    assert whole.delay == 2 and np.array_equal(whole.A, a) and np.array_equal(whole.B, b[:, 0])
    mixed = Plant.from_control(sys, H, delay=[2 * H, 0.25, 0.0])
    assert mixed.shape == (3,) and mixed.nx == 3 and mixed.delay.tolist() == [2, 2, 0]
    y = step_response(mixed)
    assert np.array_equal(y[:, 0], step_response(whole))
    assert np.array_equal(y[:, 1], step_response(Plant.from_control(sys, H, delay=0.25)))
    # One system per loop, each with its own dead time.
    systems = [control.tf([k], [1.0, k]) for k in (1.0, 2.0)]
    delays = [0.05, 0.3]
    fleet = step_response(Plant.from_control(systems, H, delay=delays))
    for k, system in enumerate(systems):
        assert np.array_equal(fleet[:, k], step_response(Plant.from_control(system, H, delay=delays[k])))


def test_from_control_discrete_systems_take_whole_samples_only(control):
    discrete = control.sample_system(control.tf([1.0], [1.0, 1.0]), H)
    assert Plant.from_control(discrete, delay=0.3).delay == 3
    assert Plant.from_control(control.ss(0.9, 0.1, 1.0, 0.0, True), 0.5, delay=[1.0, 1.5]).delay.tolist() == [2, 3]
    with pytest.raises(ValueError, match=r"whole number of its samples; delay = 0.25 is 2.5 samples of dt = 0.1"):
        Plant.from_control(discrete, delay=0.25)


@pytest.mark.parametrize(("kwargs", "error", "message"), [
    ({"delay": -0.1}, ValueError, "delay must be >= 0"),
    ({"delay": np.nan}, ValueError, "delay must be finite"),
    ({"delay": "1"}, TypeError, "delay must be a real number"),
    ({"delay": 1e20}, ValueError, r"delay is 1e\+20, a dead time of 1e\+21 samples"),
    ({"delay": [0.1, 0.25], "shape": 3}, ValueError, "broadcast"),
    ({"delay": [0.1, 0.2], "shape": 3}, ValueError, "broadcast"),
])
def test_from_control_refuses_bad_dead_times(control, kwargs, error, message):
    with pytest.raises(error, match=message):
        Plant.from_control(control.tf([1.0], [1.0, 1.0]), H, **kwargs)
