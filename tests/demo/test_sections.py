"""Each section of the demo shows what it claims, in numbers, on plants of three joints and the zones."""

import math

import numpy as np
import pytest

from tesk.demo import metrics
from tesk.demo.plants import make_machines
from tesk.demo.sections import SECTIONS


@pytest.fixture(scope="module")
def facts():
    machines = make_machines(3, 7)
    runs = {}

    def of(name):
        if name not in runs:
            runs[name] = SECTIONS[name].run(machines)
        return runs[name].facts

    return of


def test_without_anti_windup_the_joints_swing_and_with_it_they_settle(facts):
    f = facts("saturation")
    assert f["overshoot none"] > 50.0  # percent: the integral winds up while the motor is at its limit
    assert f["peak angle none"] < 1.0  # rad: a move the arm can make, within its travel, even without it
    for mode in ("clamping", "back_calculation"):
        assert f[f"overshoot {mode}"] < 0.5 * f["overshoot none"]
        assert f[f"integral range {mode}"] < f["integral range none"] / 3


def test_the_integral_term_removes_the_offset_a_load_leaves(facts):
    f = facts("load")
    assert f["offset PD"] > 5e-3  # rad: load / kp
    assert f["offset PID"] < 1e-5
    assert f["peak PID"] < f["peak PD"]
    assert f["torque over limit PID"] < 1.0  # the motors hold the payload without saturating


def test_the_derivative_filter_cuts_the_torque_noise(facts):
    f = facts("noise")
    assert f["noise ratio"] > 4.0
    assert f["error filtered"] < 2 * f["error unfiltered"]


def test_set_point_weights_remove_the_kick(facts):
    f = facts("weighting")
    assert f["kick 0"] == 1.0  # derivative on the error: the motor at its limit
    assert f["kick 1"] == pytest.approx(0.3)  # the proportional kick alone
    assert f["kick 2"] == pytest.approx(0.15)
    assert f["overshoot 2"] < f["overshoot 1"] / 10


def test_bumpless_switches_keep_the_heater_power_continuous(facts):
    f = facts("bumpless")
    assert f["transfer jump fresh"] > 100.0  # W, of 2000: the fresh controller starts from its P alone
    assert f["transfer jump reset"] < 2.0  # what the temperature moved in one sample
    assert f["dip reset"] < f["dip fresh"] / 10
    assert f["schedule jump off"] > 100.0
    assert f["schedule jump on"] < 5.0


def test_the_rate_limit_bounds_the_ramp_without_winding_up(facts):
    f = facts("rate")
    assert f["largest rate free"] > 100.0  # W/s
    assert f["largest rate limited"] <= 50.0 * (1 + 1e-12)
    assert f["overshoot limited"] < f["overshoot limited, no anti-windup"] / 2


def test_hold_sends_no_nan_to_the_heaters_through_a_dropout(facts):
    f = facts("dropout")
    assert f["sent nan"] >= 90 and f["lost nan"] == 24
    assert f["sent hold"] == 0 and f["lost hold"] == 0
    # Holding blind through the load change costs every zone more than the loop with its readings
    # lets through, and the loop takes the load once the readings return.
    assert f["drop hold least"] > 1.0 and f["drop hold"] > 1.5 * f["drop readings"]  # K
    assert f["recovered hold"] < 1.0


def test_the_tuning_pipeline_identifies_the_zones_and_tracks(facts):
    f = facts("tuning")
    assert max(f["fit error K"], f["fit error T"]) < 0.01
    assert f["fit error L"] < 0.15  # the dead time is the hardest to see through the noise
    for rule in ("simc", "amigo"):
        assert f[f"overshoot {rule}"] < 20.0
        assert math.isfinite(f[f"settling {rule}"])


@pytest.mark.parametrize(
    "before, after, y, expected",
    [
        # rise 10-90 % of a first-order lag is τ·ln 9, settling into 2 % takes τ·ln 50
        (0.0, 1.0, 1.0 - np.exp(-np.arange(2000) / 100.0), (100 * math.log(9), 0.0, 100 * math.log(50))),
        # the same going down from 2 to 1
        (2.0, 1.0, 1.0 + np.exp(-np.arange(2000) / 100.0), (100 * math.log(9), 0.0, 100 * math.log(50))),
        # never at 90 %: no rise, nothing to overshoot, not settled
        (0.0, 1.0, 0.5 * (1.0 - np.exp(-np.arange(2000) / 100.0)), (math.inf, math.nan, math.inf)),
    ],
    ids=["rise", "fall", "not risen"],
)
def test_step_response(before, after, y, expected):
    response = metrics.step_response(y[:, None], before, after, 1.0)
    for value, want in zip((response.rise[0], response.overshoot[0], response.settling[0]), expected):
        if math.isnan(want):
            assert math.isnan(value)
        else:
            assert value == pytest.approx(want, abs=1.0)


def test_overshoot_of_a_damped_oscillation():
    t = np.arange(3000) * 1e-3
    zeta, omega = 0.5, 30.0
    damped = omega * math.sqrt(1 - zeta**2)
    y = 1.0 - np.exp(-zeta * omega * t) * (np.cos(damped * t) + zeta / math.sqrt(1 - zeta**2) * np.sin(damped * t))
    response = metrics.step_response(y[:, None], 0.0, 1.0, 1e-3)
    assert response.overshoot[0] == pytest.approx(100 * math.exp(-math.pi * zeta / math.sqrt(1 - zeta**2)), rel=1e-3)
