"""The step's tight loops for its common shapes (the forward law with uniform settings) against the
general loop and the NumPy transcription of the law, bit for bit: every state array, the outputs
and the last outputs that a rate limit, 'hold' or a mask switched on later acts on."""

import math

import numpy as np
import pytest

from .reference import ReferencePID
from tesk.control import PID

STATE = ("integral", "derivative", "last_setpoint", "last_measurement", "last_output")


def bits(a):
    """The 64 bits of every element, any NaN as one NaN (the loop promises NaN, not its payload)."""
    a = np.array(a, dtype=np.float64)
    a[np.isnan(a)] = np.nan
    return a.view(np.uint64)


def assert_same_bits(a, b, what):
    assert np.array_equal(bits(a), bits(b)), what


def samples(rng, n, step, scalar_setpoint):
    """A set-point and a measurement; some steps carry NaN or inf in a few loops (one block only on
    some), and a huge set-point whose terms overflow."""
    r = 1.25 if scalar_setpoint else rng.uniform(-2, 2, n)
    y = rng.uniform(-2, 2, n)
    if step % 3 == 1:
        y[rng.integers(0, n, max(1, n // 97))] = math.nan
    if step % 5 == 2:
        y[n - 1] = math.inf
    if step == 7 and not scalar_setpoint:
        r[0] = 1e308
    return r, y


# n about the block of 256 loops: one short block, exactly one, one and one loop, several; and from
# 2**17 loops, where the outputs go out with streaming stores, with a short last block.
@pytest.mark.parametrize("n", [1, 3, 255, 256, 257, 700, 2**17 + 3])
@pytest.mark.parametrize("anti_windup", ["back_calculation", "clamping", "none"])
@pytest.mark.parametrize("per_loop_gains, limits, scalar_setpoint", [
    (False, False, False),  # the plain law, uniform gains
    (True, False, True),    # per-loop gains, a scalar set-point spread over the blocks
    (True, True, False),    # limits on output and integral
    (False, True, True),
])
def test_each_profile_steps_as_the_general_loop_and_the_equations(n, anti_windup, per_loop_gains, limits,
                                                                   scalar_setpoint):
    rng = np.random.default_rng([n, per_loop_gains, limits, scalar_setpoint])
    gains = {"kp": 2.0, "ki": 15.0, "kd": 0.05}
    if per_loop_gains:  # kd stays uniform: a uniform member of a per-loop group
        gains.update(kp=2.0 * (1 + 0.1 * rng.uniform(-1, 1, n)), ki=15.0 * (1 + 0.1 * rng.uniform(-1, 1, n)))
    options = dict(gains, setpoint_weight=0.8, derivative_weight=0.5, derivative_filter=0.01,
                   anti_windup=anti_windup, first_derivative="from_zero")
    if limits:
        options.update(output_limits=(-1.0, 1.5), integral_limits=(-1.2, 1.2))
    h = 0.01
    tight = PID(shape=(n,), **options)
    general = PID(shape=(n,), **options)  # a per-loop dt of one value takes the general loop
    ref = ReferencePID((n,), **options)
    for step in range(10):
        r, y = samples(rng, n, step, scalar_setpoint)
        u = tight.step(r, y, dt=h)
        assert_same_bits(u, general.step(r, y, dt=np.full(n, h)), ("general", step))
        assert_same_bits(u, ref.step(r, y, h), ("reference", step))
        for name in STATE:
            assert_same_bits(getattr(tight, name), getattr(general, name), (name, step))
            assert_same_bits(getattr(tight, name), getattr(ref, name), (name, step))


@pytest.mark.parametrize("switch_on", [
    lambda pid: setattr(pid, "output_rate_limit", 4.0),
    lambda pid: setattr(pid, "on_invalid", "hold"),
])
def test_last_outputs_recorded_across_blocks_with_invalid_samples_serve_an_option_switched_on(switch_on):
    n = 600
    rng = np.random.default_rng(5)
    kp = rng.uniform(1.0, 3.0, n)
    pid = PID(kp, 1.0, dt=0.5, output_limits=(0, 100))
    ref = ReferencePID((n,), kp, 1.0, output_limits=(0, 100))
    for step in range(4):
        y = np.full(n, 20.0)
        y[300 + step] = math.nan  # the second block is invalid in one loop at each step
        assert_same_bits(pid.step(30.0, y), ref.step(30.0, y, 0.5), step)
    assert_same_bits(pid.last_output, ref.last_output, "last_output")
    switch_on(pid)
    if pid.on_invalid == "hold":
        ref.hold = True
    else:
        ref.set("output_rate_limit", 4.0)
    ref.update_extended()
    y = np.full(n, 20.0)
    y[::7] = math.nan
    assert_same_bits(pid.step(90.0, y), ref.step(90.0, y, 0.5), "after the switch")
