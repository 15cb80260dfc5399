"""The demo's actuator-saturation section: clipping in user code against tesk.control.PID's anti-windup."""

import importlib.util
import math
import re

import numpy as np
import pytest

from tesk.demo import metrics, plants, sections
from tesk.servon import PIDController, PIDControllerXd

STEPS = 1500  # each set-point held 0.5 s: long enough to saturate, short enough to be quick
TORQUE = (-plants.TORQUE_LIMIT, plants.TORQUE_LIMIT)
POWER = (0.0, plants.HEATER_POWER)


@pytest.fixture(scope="module")
def machines():
    rng = np.random.default_rng(7)
    return plants.make_joints(3, rng), plants.make_zones(rng)


@pytest.fixture(scope="module")
def saturations(machines):
    joints, zones = machines
    return {
        "joints": sections.run_saturation(joints, PIDController, sections.JOINT_UNITS, TORQUE, STEPS),
        "zones": sections.run_saturation(zones, PIDControllerXd, sections.ZONE_UNITS, POWER, STEPS),
    }


def worst_overshoot(run):
    return metrics.worst([m.overshoot for m in run.metrics])


@pytest.mark.parametrize("machine", ["joints", "zones"])
def test_anti_windup_overshoots_well_under_clipping_in_user_code(saturations, machine):
    saturation = saturations[machine]
    assert worst_overshoot(saturation.limited) < worst_overshoot(saturation.clipped) / 3
    low, high = saturation.limits
    for run in saturation.runs():
        controls = run.trajectory.controls
        assert low <= controls.min() and controls.max() <= high  # heaters never get negative power


def test_the_clipped_integral_winds_up_and_the_anti_windup_one_is_held_back(saturations):
    joints, zones = saturations["joints"], saturations["zones"]
    assert np.abs(joints.limited.integrals).max() < np.abs(joints.clipped.integrals).max() / 1.5
    # A heater switched off while its zone cools: the clipped integral winds down below zero power.
    assert zones.clipped.integrals.min() < 0.0 < zones.limited.integrals.min()


def test_the_two_runs_differ_only_in_how_they_handle_saturation(machines):
    # With limits no actuator reaches, PID with these options computes servon's law: the runs agree to
    # rounding (the two keep the integral in different units, so not bit for bit).
    joints, _ = machines
    unlimited = sections.run_saturation(joints, PIDController, sections.JOINT_UNITS, (-math.inf, math.inf), 500)
    clipped, limited = unlimited.clipped.trajectory, unlimited.limited.trajectory
    for mine, theirs in [
        (clipped.outputs, limited.outputs),
        (clipped.controls, limited.controls),
        (unlimited.clipped.integrals, unlimited.limited.integrals),
    ]:
        np.testing.assert_allclose(mine, theirs, rtol=1e-9, atol=1e-9)


def test_the_section_reports_both_runs_of_every_axis(machines):
    joints, zones = machines
    section = sections.saturation_section(joints, zones, 300)
    text = "\n".join(section.lines)
    rows = re.findall(r"^  (\S.*?)?  +(clipped|anti-windup)  +[>\d]", text, flags=re.MULTILINE)
    zone_rows = ["zone (1,1)", "zone (1,2)", "zone (1,3)", "zone (4,6)"]  # the first three and the last
    names = [name for name, label in rows if label == "clipped"]
    assert names == [*joints.names(), *zone_rows]
    assert [label for _, label in rows] == ["clipped", "anti-windup"] * len(names)
    assert "(24 zones in all)" in text and "worst overshoot:" in text


@pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None, reason="needs matplotlib")
def test_each_panel_draws_both_runs_joints_left_zones_right(machines):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    joints, zones = machines
    section = sections.saturation_section(joints, zones, 300)
    shown = [re.split(r", the |: ", panel.title)[0] for panel in section.panels]
    assert shown[0] in joints.names() and shown[1] in zones.names() and shown == shown[:2] * 3
    figure, axes = plt.subplots(3, 2)
    try:
        for ax, panel in zip(axes.ravel(), section.panels):
            panel.draw(ax, np.arange(1, 301) * plants.DT)
            colors = {line.get_color() for line in ax.get_lines()}
            assert {"tab:red", "tab:blue"} <= colors, panel.title
    finally:
        plt.close(figure)
