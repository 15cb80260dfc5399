"""simulate(metrics_on='clean'): the metrics read the plant's output before the noise, while the
controller still reads the noisy one."""

import numpy as np
import pytest

from tesk.control import PID, Plant, simulate

STEPS, H = 600, 0.1


def loops(n=40):
    gains = np.linspace(0.5, 1.5, n)
    return PID(kp=0.2, ki=0.3, dt=H, shape=n), Plant.fopdt(gains, 1.0, 0.3, dt=H)


def settling_time(y, r, band):
    outside = np.abs(y - r) > band * np.abs(r)
    last = np.where(outside.any(axis=0), STEPS - 1 - np.argmax(outside[::-1], axis=0), -1)
    return np.where(last == STEPS - 1, np.nan, (last + 1) * H)


def test_clean_metrics_call_a_noisy_loop_settled():
    noise = np.random.default_rng(3).normal(0, 0.04, (STEPS, 40))  # larger than the 2 % band
    measured = simulate(*loops(), 1.0, noise=noise).metrics
    clean = simulate(*loops(), 1.0, noise=noise, metrics_on="clean", record=("y",))
    # The noise leaves the band to the end: not settled, or "settled" by chance in the last samples.
    assert np.all(np.isnan(measured.settling_time) | (measured.settling_time > 0.9 * STEPS * H))
    assert np.all(clean.metrics.settling_time < 0.5 * STEPS * H)
    # The same run: the controller saw the same noisy output, so the records agree bit for bit.
    again = simulate(*loops(), 1.0, noise=noise, record=("y",))
    assert np.array_equal(clean.y, again.y)
    output = clean.y - noise  # the plant's output (C = 1, D = 0)
    np.testing.assert_allclose(clean.metrics.settling_time, settling_time(output, 1.0, 0.02), atol=1e-9)
    np.testing.assert_allclose(clean.metrics.iae, np.sum(np.abs(1.0 - output), axis=0) * H, rtol=1e-9)


def test_without_noise_both_read_the_same_output():
    first = simulate(*loops(), 1.0, STEPS).metrics
    second = simulate(*loops(), 1.0, STEPS, metrics_on="clean").metrics
    for name in first.__slots__:
        assert np.array_equal(getattr(first, name), getattr(second, name), equal_nan=True), name


def test_metrics_on_is_checked():
    with pytest.raises(ValueError, match="metrics_on must be 'measured' or 'clean'"):
        simulate(*loops(), 1.0, 10, metrics_on="noisy")
