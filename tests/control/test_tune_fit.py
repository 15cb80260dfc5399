"""Identification from open-loop records: exact recovery on noise-free data, stated bounds under
noise, the per-loop flags and the refused arguments."""

import numpy as np
import pytest

from tesk.control import Plant
from tesk.control.tune import Flag, fit_fopdt, fit_sopdt

from . import tune_plants
from .tune_plants import exact_sopdt, simulated_bump

H = 0.01
SAMPLES = 2000
STEP_AT = 50


def batch(seed, loops):
    """Random plants with fractional dead times, some reverse-acting."""
    rng = np.random.default_rng(seed)
    gain = rng.uniform(0.5, 3.0, loops) * rng.choice([-1.0, 1.0], loops)
    lag = rng.uniform(0.3, 3.0, loops)
    delay = rng.uniform(0.0, 3.0, loops)
    return gain, lag, delay


@pytest.fixture(scope="module")
def first_order():
    gain, lag, delay = batch(1, 64)
    u, y = simulated_bump(Plant.fopdt(gain, lag, delay, H), SAMPLES, STEP_AT, 2.0)
    return np.arange(SAMPLES) * H, u, y + 5.0, (gain, lag, delay)


@pytest.fixture(scope="module")
def second_order():
    rng = np.random.default_rng(2)
    gain = rng.uniform(0.5, 3.0, 64)
    t1 = rng.uniform(0.5, 3.0, 64)
    t2 = t1 * rng.uniform(0.1, 0.8, 64)
    delay = rng.uniform(0.05, 2.0, 64)
    u, y = simulated_bump(exact_sopdt(gain, t1, t2, delay, H), SAMPLES, STEP_AT)
    return np.arange(SAMPLES) * H, u, y, (gain, t1, t2, delay)


def relative(estimate, true):
    return np.max(np.abs(estimate / true - 1))


def test_first_order_is_recovered_exactly_without_noise(first_order):
    t, u, y, (gain, lag, delay) = first_order
    fit = fit_fopdt(t, u, y)
    assert fit.ok.all()
    assert relative(fit.K, gain) < 1e-9 and relative(fit.T, lag) < 1e-9
    np.testing.assert_allclose(fit.L, delay, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(fit.y0, 5.0, rtol=1e-12)
    assert np.all(fit.residual < 1e-9)


def test_second_order_is_recovered_exactly_without_noise(second_order):
    t, u, y, (gain, t1, t2, delay) = second_order
    fit = fit_sopdt(t, u, y)
    assert fit.ok.all()
    for estimate, true in ((fit.K, gain), (fit.T1, t1), (fit.T2, t2), (fit.L, delay)):
        assert relative(estimate, true) < 1e-9  # measured 1.6e-12


def test_any_piecewise_constant_input_and_loop_shapes():
    # Up, down and up again at different instants per loop, on a 2 x 3 grid of loops, u given per loop
    # around u0 = 0.2: an arbitrary input per loop, which the NumPy plant of tune_plants takes as it is.
    gain, lag, delay = (v.reshape(2, 3) for v in batch(3, 6))
    u = np.zeros((SAMPLES, 2, 3))
    for i, k in enumerate(np.arange(6).reshape(2, 3).ravel()):
        u[40 + 30 * k:, i // 3, i % 3] = 1.0
        u[600 + 20 * k:, i // 3, i % 3] = -0.5
        u[1100:, i // 3, i % 3] = 0.7
    y = tune_plants.open_loop(tune_plants.Plant.fopdt(gain, lag, delay, H, u0=0.2), u + 0.2)
    fit = fit_fopdt(np.arange(SAMPLES) * H, u + 0.2, y, u0=0.2)
    assert fit.K.shape == (2, 3) and fit.ok.all()
    assert relative(fit.K, gain) < 1e-9 and relative(fit.T, lag) < 1e-9


def test_uneven_sampling_is_fitted_sample_by_sample():
    rng = np.random.default_rng(4)
    t = np.cumsum(rng.uniform(0.005, 0.02, 800))
    gain, lag, delay = 1.5, np.array([0.4, 1.2]), np.array([0.3, 0.77])
    start = t[100]
    y = gain * -np.expm1(-np.maximum(t[:, None] - start - delay, 0.0) / lag)
    u = (t >= start).astype(float)
    fit = fit_fopdt(t, u, y)
    assert relative(fit.K, gain) < 1e-8 and relative(fit.T, lag) < 1e-8 and relative(fit.L, delay) < 1e-8


# Noise of 5 % of the response (σ = 0.05·|K·Δu|), one fixed seed: the bounds hold with a margin of
# two or more over the largest errors measured on this batch (K 1.5 %, T 5.3 %, L 0.015·(T + L)).
NOISY_BOUNDS = {"K": 0.03, "T": 0.12, "L_of_T_plus_L": 0.05}


def test_first_order_under_noise_of_five_percent(first_order):
    t, u, y, (gain, lag, delay) = first_order
    rng = np.random.default_rng(10)
    noisy = y + 0.05 * np.abs(2.0 * gain) * rng.standard_normal(y.shape)
    fit = fit_fopdt(t, u, noisy)
    assert fit.ok.all()
    assert relative(fit.K, gain) < NOISY_BOUNDS["K"]
    assert relative(fit.T, lag) < NOISY_BOUNDS["T"]
    assert np.max(np.abs(fit.L - delay) / (lag + delay)) < NOISY_BOUNDS["L_of_T_plus_L"]
    # The residual is the samples' misfit: the noise itself, 5 % of the response.
    np.testing.assert_allclose(fit.residual, 0.05, rtol=0.1)


def test_second_order_under_noise_keeps_its_total_lag(second_order):
    t, u, y, (gain, t1, t2, delay) = second_order
    noisy = y + 0.05 * gain * np.random.default_rng(11).standard_normal(y.shape)
    fit = fit_sopdt(t, u, noisy)
    assert fit.ok.all()
    assert relative(fit.K, gain) < 0.03
    # T1, T2 and L trade against each other under noise; their sum (the mean residence time) does not
    # (measured: K 1.0 %, the sum 1.8 %).
    assert relative(fit.T1 + fit.T2 + fit.L, t1 + t2 + delay) < 0.06


def flagged_records():
    t = np.arange(SAMPLES) * H
    rng = np.random.default_rng(5)
    u, y = simulated_bump(Plant.fopdt(1.0, np.ones(5), 0.5, H), SAMPLES, STEP_AT)
    u[:, 0] = 0.0  # no excitation (and no response)
    y[:, 0] = 1.0
    y[:, 1] = 3.0  # excited, but the output never moves
    y[:, 2] = 0.001 * y[:, 2] + rng.standard_normal(SAMPLES)  # noise far above the response
    y[:, 3] = simulated_bump(Plant.fopdt(1.0, 200.0, 0.5, H), SAMPLES, STEP_AT)[1]  # still rising at the end
    y[700, 4] = np.nan  # masked
    return t, u, y


@pytest.mark.parametrize("fit", [fit_fopdt, fit_sopdt])
def test_unidentifiable_loops_are_flagged_each_for_its_reason(fit):
    t, u, y = flagged_records()
    result = fit(t, u, y)
    assert result.flags[0] & Flag.NO_EXCITATION
    assert result.flags[1] & Flag.NO_RESPONSE
    assert result.flags[2] & Flag.NOISY
    assert result.flags[3] & Flag.UNSETTLED
    assert result.flags[4] == Flag.NAN and np.isnan(result.K[4]) and np.isnan(result.L[4])
    assert not result.ok.any()
    # A masked loop leaves the others alone.
    clean = fit(t, u[:, 3:], np.nan_to_num(y[:, 3:]))
    assert result.K[3] == pytest.approx(float(clean.K[0]), rel=1e-6)


T4 = np.arange(8) * 0.1


@pytest.mark.parametrize("t, u, y, error, message", [
    (T4[::-1], np.ones(8), np.ones(8), ValueError, "t must be strictly increasing"),
    (np.r_[T4[:7], T4[6]], np.ones(8), np.ones(8), ValueError, "t must be strictly increasing"),
    (np.r_[T4[:7], np.nan], np.ones(8), np.ones(8), ValueError, "t must be finite"),
    (np.ones((8, 2)), np.ones(8), np.ones(8), ValueError, "t must be one-dimensional"),
    (T4, np.ones(8), np.ones(7), ValueError, "y must have shape (samples, *loops) with 8 samples"),
    (T4, np.ones(5), np.ones(8), ValueError, "u must have shape (samples, *loops) with 8 samples"),
    (T4, np.ones((8, 3)), np.ones((8, 2)), ValueError, "u has shape (8, 3), which does not broadcast"),
    (T4, np.ones(8), np.ones(8) * 1j, TypeError, "y must be a real number"),
    (T4, "abc", np.ones(8), TypeError, "u must be a real number"),
])
def test_bad_arguments_are_refused_by_name(t, u, y, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)").replace("*", r"\*")):
        fit_fopdt(t, u, y)


def bump(samples, h=0.5, lags=(2.0,), delay=1.3, gain=1.0, size=10.0, at=20.0):
    """A bump test of `samples` samples: a step of `size` at `at` into gain·e^(−delay·s)/Π(lag·s + 1)."""
    t = np.arange(samples) * h
    x = np.clip(t - at - delay, 0.0, None)
    if len(lags) == 1:
        response = -np.expm1(-x / lags[0])
    else:
        t1, t2 = lags
        response = 1 - (t1 * np.exp(-x / t1) - t2 * np.exp(-x / t2)) / (t1 - t2)
    return t, (t >= at) * size, gain * size * response


# Records of 10·(T + L) to 6,000·(T + L): the response lies in the first percent of the longest.
@pytest.mark.parametrize("samples", [66, 858, 4000, 6600, 40000])
def test_a_long_record_is_fitted_to_rounding(samples):
    t, u, y = bump(samples)
    fit = fit_fopdt(t, u, y)
    assert fit.flags == 0 and fit.residual < 1e-9
    np.testing.assert_allclose([fit.K, fit.T, fit.L], [1.0, 2.0, 1.3], rtol=1e-9)
    # The second-order plant is slower: from 40·(T1 + T2 + L) of record.
    t, u, y = bump(max(samples, 600), lags=(5.0, 2.0), delay=1.7)
    fit = fit_sopdt(t, u, y)
    assert fit.flags == 0
    np.testing.assert_allclose([fit.K, fit.T1, fit.T2, fit.L], [1.0, 5.0, 2.0, 1.7], rtol=1e-9)


@pytest.mark.parametrize("samples", [4000, 20000])
def test_a_long_noisy_record_keeps_its_accuracy(samples):
    t, u, y = bump(samples)
    noise = 0.2 * np.random.default_rng(samples).standard_normal((samples, 32))
    fit = fit_fopdt(t, u, y[:, None] + noise)
    assert fit.ok.all()
    assert relative(fit.K, 1.0) < 0.02 and relative(fit.T, 2.0) < 0.15
    assert np.max(np.abs(fit.L - 1.3)) < 0.1 * 3.3
    np.testing.assert_allclose(fit.residual, 0.02, rtol=0.1)  # the noise, against the step of 10


def test_a_second_order_fit_of_first_order_data_converges(first_order):
    t, u, y, (gain, lag, delay) = first_order
    fit = fit_sopdt(t, u, y)
    assert fit.ok.all()
    assert relative(fit.K, gain) < 1e-6
    # The second lag vanishes: what remains is the first-order model.
    assert relative(fit.T1 + fit.T2 + fit.L, lag + delay) < 1e-3 and np.all(fit.T2 < 1e-3 * lag)


def test_a_model_that_does_not_explain_the_samples_says_so():
    t = np.arange(2000) * 0.01
    x = np.clip(t - 1.0, 0.0, None)
    # A lightly damped second-order plant: its overshoot of 60 % is no first-order response.
    y = 1 - np.exp(-0.8 * x) * (np.cos(5.0 * x) + 0.16 * np.sin(5.0 * x))
    noise = 0.01 * np.random.default_rng(3).standard_normal((2000, 2))
    fit = fit_fopdt(t, t >= 1.0, y[:, None] + noise)
    assert np.all(fit.flags & Flag.MISFIT) and not fit.ok.any()
    assert np.all(fit.residual > 0.05)


@pytest.mark.parametrize("y_scale, u_scale", [(1e300, 1.0), (1.0, 1e300), (1e-300, 1.0), (1e300, 1e300)])
def test_extreme_scales_fit_as_ordinary_ones(y_scale, u_scale):
    t, u, y = bump(400)
    fit = fit_fopdt(t, u * u_scale, y * y_scale)
    assert fit.flags == 0
    np.testing.assert_allclose([fit.K / (y_scale / u_scale), fit.T, fit.L], [1.0, 2.0, 1.3], rtol=1e-9)
    np.testing.assert_allclose(fit.u0, 0.0, atol=1e-9 * u_scale)


def fleet_with_several_changes(loops=1100, samples=400):
    """Noisy first-order loops, a third of them bumped up and down: more loops than one tile of any
    of the compiled passes holds."""
    rng = np.random.default_rng(11)
    t = np.arange(samples) * 0.05
    gain, lag, delay = rng.uniform(0.5, 3.0, loops), rng.uniform(0.2, 2.0, loops), rng.uniform(0.0, 1.5, loops)
    u = np.where(t[:, None] >= 1.0, 1.0, 0.0) * np.ones(loops)
    u[:, ::3] -= np.where(t[:, None] >= 10.0, 2.0, 0.0)
    y = np.zeros((samples, loops))
    for at, size in ((1.0, 1.0), (10.0, -2.0)):
        step = size * np.ones(loops)
        step[1::3] = step[2::3] = size if at == 1.0 else 0.0
        y += gain * step * -np.expm1(-np.clip(t[:, None] - at - delay, 0.0, None) / lag)
    return t, u, y + 0.02 * rng.standard_normal(y.shape)


@pytest.mark.parametrize("fit", [fit_fopdt, fit_sopdt])
def test_the_result_does_not_depend_on_the_thread_count(fit):
    t, u, y = fleet_with_several_changes()
    results = [fit(t, u, y, threads=n) for n in (1, 3, None)]
    for name in ("K", "L", "y0", "residual", "flags") + (("T",) if fit is fit_fopdt else ("T1", "T2")):
        for other in results[1:]:
            assert np.array_equal(getattr(results[0], name), getattr(other, name)), name
    assert results[0].ok.mean() > 0.9


@pytest.mark.parametrize("threads", [0, -2, 1.5, True, "4"])
def test_a_thread_count_that_is_not_a_positive_int_is_refused(threads):
    t, u, y = bump(100)
    with pytest.raises(ValueError, match="threads must be an int >= 1"):
        fit_fopdt(t, u, y, threads=threads)


def reference_misfit(t, y, gain, offset, taus, delay, change_time, change):
    """The misfit sums from the formulas, with an exponential per sample."""
    unit, tail = np.zeros_like(y), np.zeros_like(y)
    t1 = taus[0]
    t2 = taus[1] if len(taus) == 2 else None
    for when, size in zip(change_time, change):
        lag = t[:, None] - (when + delay)
        after = lag > 0
        x = np.where(after, lag, 0.0)
        decay = np.exp(-x / t1) if t2 is None else (t1 * np.exp(-x / t1) - t2 * np.exp(-x / t2)) / (t1 - t2)
        unit += np.where(after, size * (1 - decay), 0.0)
        tail += np.where(after, size * decay, 0.0)
    r = y - offset - gain * unit
    return (np.sum(r**2, axis=0), np.sum(np.diff(r, axis=0) ** 2, axis=0), gain**2 * np.sum(tail**2, axis=0),
            np.abs(gain) * np.max(np.abs(unit), axis=0))


@pytest.mark.parametrize("uniform", [True, False])
@pytest.mark.parametrize("lags", [1, 2])
@pytest.mark.parametrize("changes, shortest", [(1, 0.05), (2, 0.05), (1, 1e-4)],
                         ids=["bump", "two-changes", "lags-below-a-sample"])
def test_the_compiled_misfit_follows_the_formulas(uniform, lags, changes, shortest):
    from tesk import _control

    rng = np.random.default_rng(3)
    loops, samples = 150, 700  # tiles and segments that do not divide the loops and samples
    t = np.arange(samples) * 0.01 if uniform else np.cumsum(rng.uniform(0.005, 0.015, samples))
    y = rng.standard_normal((samples, loops))
    gain, offset, delay = rng.uniform(-3, 3, loops), rng.uniform(-1, 1, loops), rng.uniform(0, 2, loops)
    taus = np.sort(rng.uniform(shortest, 3.0, (lags, loops)), axis=0)[::-1].copy()
    taus[-1, :3] = shortest  # a lag far below the sample interval in the first tile
    change_time = np.stack([np.full(loops, 0.3), rng.uniform(1.0, 5.0, loops)])[:changes]
    change = np.stack([rng.uniform(-2, 2, loops), np.where(rng.random(loops) < 0.5, 0.0, 1.5)])[:changes]
    h = 0.01 if uniform else 0.0
    expected = reference_misfit(t, y, gain, offset, taus, delay, change_time, change)
    for layout in (y, np.asfortranarray(y)):
        got = _control._fit_misfit(t, layout, gain, offset, taus, delay, change_time, change, h, 2)
        for value, reference in zip(got, expected):
            np.testing.assert_allclose(value, reference, rtol=1e-12, atol=0)


def test_compiled_block_means_are_numpys():
    from tesk import _control

    y = np.random.default_rng(4).standard_normal((500, 1300))
    y[7, 3] = np.nan
    edges = np.array([0, 1, 5, 60, 499, 500])
    mean, top, low = _control._fit_block_means(y[:, ::-1], edges, 3)
    reference = np.stack([y[a:b, ::-1].mean(axis=0) for a, b in zip(edges[:-1], edges[1:])])
    assert np.array_equal(mean, reference, equal_nan=True)
    # The extremes pass over NaN: such a loop is masked by its NaN mean.
    assert np.array_equal(top, np.nanmax(y[:, ::-1], axis=0)) and np.array_equal(low, np.nanmin(y[:, ::-1], axis=0))


def compiled_call(name, **changes):
    from tesk import _control

    y, t, loops = np.ones((6, 3)), np.arange(6.0), np.ones(3)
    theta, times, sizes = np.zeros((2, 3)), np.zeros((1, 3)), np.ones((1, 3))
    arguments = {
        "_fit_block_means": dict(y=y, edges=np.array([0, 2, 6]), threads=1),
        "_fit_fopdt_normal": dict(theta=theta, index=np.arange(3), mean=np.ones((2, 3)), count=np.array([2.0, 4.0]),
                                  change_time=times, change=sizes, origin=0.0, h=1.0, threads=1),
        "_fit_misfit": dict(t=t, y=y, gain=loops, offset=loops, taus=theta[:1], delay=loops, change_time=times,
                            change=sizes, h=1.0, threads=1),
    }[name]
    arguments.update(changes)
    return lambda: getattr(_control, name)(*arguments.values())


@pytest.mark.parametrize("name, changes, error", [
    ("_fit_block_means", dict(y=[[1.0, 2.0]]), ValueError),
    ("_fit_block_means", dict(y=np.ones((6, 3), dtype=np.float32)), ValueError),
    ("_fit_block_means", dict(edges=np.array([0, 2, 7])), ValueError),
    ("_fit_block_means", dict(edges=np.array([0, 2, 2, 6])), ValueError),
    ("_fit_block_means", dict(edges=np.array([0, 6], dtype=np.int32)), ValueError),
    ("_fit_block_means", dict(threads="2"), TypeError),
    ("_fit_fopdt_normal", dict(index=np.array([0, 3, 1])), IndexError),
    ("_fit_fopdt_normal", dict(theta=np.zeros((3, 3))), ValueError),
    ("_fit_fopdt_normal", dict(count=np.array([2.0, 0.0])), ValueError),
    ("_fit_fopdt_normal", dict(count=np.array([2.0])), ValueError),
    ("_fit_fopdt_normal", dict(change=np.ones((2, 3))), ValueError),
    ("_fit_fopdt_normal", dict(h=0.0), ValueError),
    ("_fit_fopdt_normal", dict(origin=np.nan), ValueError),
    ("_fit_misfit", dict(taus=np.ones((3, 3))), ValueError),
    ("_fit_misfit", dict(y=np.ones((5, 3))), ValueError),
    ("_fit_misfit", dict(gain=np.ones(4)), ValueError),
    ("_fit_misfit", dict(change_time=np.zeros((1, 2)), change=np.zeros((1, 2))), ValueError),
    ("_fit_misfit", dict(t=np.ones((6, 1))), ValueError),
])
def test_the_compiled_passes_refuse_what_they_cannot_read(name, changes, error):
    with pytest.raises(error):
        compiled_call(name, **changes)()


def test_the_compiled_passes_take_their_arguments_by_position_only():
    from tesk import _control

    with pytest.raises(TypeError, match="takes 3 positional arguments"):
        _control._fit_block_means(np.ones((6, 3)), np.array([0, 6]))


@pytest.mark.parametrize("fit", [fit_fopdt, fit_sopdt])
@pytest.mark.parametrize("loops", [(0,), (2, 0)])
def test_an_empty_fleet_gives_empty_results(fit, loops):
    t, u, _ = bump(100)
    result = fit(t, u, np.zeros((100,) + loops))
    assert result.K.shape == result.L.shape == result.flags.shape == loops
