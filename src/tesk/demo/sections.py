"""The demo's sections: each simulates, and returns its report lines and its panels."""

from __future__ import annotations

import argparse
import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tesk.control import PID
from tesk.demo.metrics import (
    Metrics,
    Table,
    Units,
    all_metrics,
    call_us,
    checkpoint_line,
    fmt_span,
    metrics_table,
    timing_line,
    worst,
)
from tesk.demo.picture import (
    OUTPUT_STYLE,
    REFERENCE_STYLE,
    SETPOINT_STYLE,
    LegendEntry,
    Panel,
    Section,
    axis_color,
    draw_tracked,
    flat,
    held_setpoints,
    response_legend,
    response_panels,
    shown_axes,
    zero_line,
)
from tesk.demo.plants import (
    ADAPTIVE_KP_START,
    GRID,
    HEATER_POWER,
    LEARNING_RATE,
    MAX_ADJUSTMENT,
    TORQUE_LIMIT,
    ZONE_BANDWIDTH,
    Controller,
    Joints,
    Machine,
    Zones,
    make_joints,
    make_zones,
    plural,
)
from tesk.demo.simulation import (
    Loop,
    Simulation,
    Trajectory,
    adapted_kp,
    pickled_field,
    simulate,
)
from tesk.servon import AdaptiveController, PIDController, PIDControllerXd

Array = NDArray[np.float64]

# --- sections -------------------------------------------------------------------------------


JOINT_UNITS = Units(output="angle", output_unit="rad", error_unit="rad", control="torque", control_unit="N·m")
ZONE_UNITS = Units(output="temperature", output_unit="°C", error_unit="K", control="heater power", control_unit="W")


def machine_loop(machine: Machine, make_controller: Callable[[], Controller], **options: Any) -> Loop:
    return Loop(make_controller, machine.plant, machine.setpoint_filter, machine.setpoints, **options)


def joint_section(
    controller_name: str,
    joints: Joints,
    simulation: Simulation,
    lines: list[str],
    extra_panels: Sequence[Panel] = (),
    failed: bool = False,
) -> Section:
    """A joint run's section: its lines, then the response panels of its joints and any of its own."""
    names = joints.names()
    shown, note = shown_axes(names, "joint")
    panels = response_panels(simulation.trajectory, joints.setpoints, shown, note, JOINT_UNITS, filtered=True)
    return Section(
        title=f"{plural(len(names), 'joint')}, {controller_name}",
        lines=lines,
        panels=[*panels, *extra_panels],
        legend=response_legend(names, shown, JOINT_UNITS, filtered=True),
        failed=failed,
    )


def pid_joints_section(joints: Joints, steps: int) -> Section:
    kp, ki, kd = joints.gains()
    loop = machine_loop(joints, lambda: PIDController(kp, ki, kd))
    simulation = simulate(loop, steps)
    lines = ["  gains: triple closed-loop pole at -(12..30) rad/s for the nominal joint"]
    lines += metrics_table(joints.names(), all_metrics(loop, simulation), JOINT_UNITS, steps, {}).lines()
    lines.append(timing_line(simulation.trajectory))
    return joint_section("PIDController", joints, simulation, lines)


def adapted_gain_panel(joints: Joints, relative_kp: Array) -> Panel:
    shown, note = shown_axes(joints.names(), "joint")

    def draw(ax: Any, t: Array) -> None:
        for i in shown:
            ax.plot(t, relative_kp[:, i], lw=1.2, color=axis_color(i))
        ax.axhline(1.0, color="0.4", lw=0.8, ls="--")

    return Panel(f"adapted kp / tuned kp (dashed: 1){note}", "kp / tuned kp", draw)


def adaptive_joints_section(joints: Joints, steps: int) -> Section:
    kp, ki, kd = joints.gains()
    initial_kp = ADAPTIVE_KP_START * kp
    loop = machine_loop(
        joints,
        lambda: AdaptiveController(initial_kp, ki, kd, learning_rate=LEARNING_RATE, max_adjustment=MAX_ADJUSTMENT),
        observe=adapted_kp,
    )
    simulation = simulate(loop, steps, checkpoint=True)
    observed_kp = simulation.trajectory.observed
    assert observed_kp is not None
    lines = [
        f"  kp starts at {ADAPTIVE_KP_START:g} x the tuned gain; "
        f"learning_rate {LEARNING_RATE:g}, max_adjustment {MAX_ADJUSTMENT:g}"
    ]
    gain_columns = {"kp start": [f"{v:.0f}" for v in initial_kp], "kp end": [f"{v:.0f}" for v in observed_kp[-1]]}
    lines += metrics_table(joints.names(), all_metrics(loop, simulation), JOINT_UNITS, steps, gain_columns).lines()
    lines.append(timing_line(simulation.trajectory))
    lines += checkpoint_line(simulation, steps)
    return joint_section(
        "AdaptiveController",
        joints,
        simulation,
        lines,
        extra_panels=[adapted_gain_panel(joints, observed_kp / kp)],
        failed=simulation.resumed_identical is False,
    )


def zones_section(zones: Zones, steps: int) -> Section:
    kp, ki, kd = zones.gains()
    loop = machine_loop(zones, lambda: PIDControllerXd(kp, ki, kd))
    simulation = simulate(loop, steps)
    names = zones.names()
    metrics = all_metrics(loop, simulation)
    rows, cols = GRID
    shown = range(cols)  # the first row of the grid
    note = f" (row 1: {cols} of {rows * cols} zones shown)"
    lines = [f"  PI (kd = 0), first-order closed loop at {ZONE_BANDWIDTH:g} rad/s for the nominal zone"]
    lines += metrics_table(names, metrics, ZONE_UNITS, steps, {}).abbreviated(3, 1, f"{len(names)} zones in all")
    lines.append(timing_line(simulation.trajectory))
    return Section(
        title=f"{rows} x {cols} heating zones, PIDControllerXd",
        lines=lines,
        panels=response_panels(simulation.trajectory, zones.setpoints, shown, note, ZONE_UNITS, filtered=False),
        legend=response_legend(names, shown, ZONE_UNITS, filtered=False),
    )


# --- actuator saturation --------------------------------------------------------------------
# The joints and zones above, with their gains and set-points, now drive actuators that saturate.
# Each runs twice: tesk.servon's controller with its command clipped in user code, whose integral
# goes on integrating the error that the clipped command cannot remove (windup), and
# tesk.control.PID, which is told the limits and pulls its integral back while the actuator is at
# one (back-calculation).


@dataclass
class ClippedInUserCode:
    """A tesk.servon controller whose command is clipped to the actuator's range after each call."""

    controller: PIDController | PIDControllerXd
    ki: Array
    limits: tuple[float, float]

    def compute_control(self, target_position: Array, current_position: Array, dt: float) -> Array:
        command = self.controller.compute_control(target_position, current_position, dt)
        return np.clip(command, *self.limits)

    def integral_term(self) -> Array:
        return self.ki * pickled_field(self.controller, 0)  # the law integrates the error: ki·∫e dt


@dataclass
class WithAntiWindup:
    """tesk.control.PID, told the actuator's range, behind the demo's controller interface."""

    pid: PID

    @classmethod
    def like_servon(cls, gains: tuple[Array, Array, Array], limits: tuple[float, float]) -> WithAntiWindup:
        # servon's law otherwise (derivative on the error, backward integrator, first derivative
        # from zero): the two runs differ in how they handle saturation and in nothing else.
        pid = PID(
            *gains, output_limits=limits, derivative_weight=1.0, integrator="backward", first_derivative="from_zero"
        )
        return cls(pid)

    def compute_control(self, target_position: Array, current_position: Array, dt: float) -> Array:
        return self.pid.step(target_position, current_position, dt)

    def integral_term(self) -> Array:
        return self.pid.integral  # kept in output units: the integral term itself


def integral_term(controller: Controller) -> Array:
    assert isinstance(controller, (ClippedInUserCode, WithAntiWindup))
    return controller.integral_term()


@dataclass
class SaturationRun:
    label: str  # how the run handles saturation
    color: str
    simulation: Simulation
    metrics: list[Metrics]

    @property
    def trajectory(self) -> Trajectory:
        return self.simulation.trajectory

    @property
    def integrals(self) -> Array:
        """(steps, axes): the integral term after each call."""
        assert self.trajectory.observed is not None
        return flat(self.trajectory.observed)

    def at_limit(self, limits: tuple[float, float]) -> Array:
        """Per axis, the share of the run with the control signal at a limit."""
        controls = flat(self.trajectory.controls)
        return np.mean((controls <= limits[0]) | (controls >= limits[1]), axis=0)


@dataclass
class Saturation:
    """One machine's loops with a saturating actuator, clipped in user code and with anti-windup."""

    machine: Machine
    units: Units
    limits: tuple[float, float]
    clipped: SaturationRun
    limited: SaturationRun

    def runs(self) -> tuple[SaturationRun, SaturationRun]:
        return self.clipped, self.limited


def run_saturation(
    machine: Machine,
    servon_type: type[PIDController | PIDControllerXd],
    units: Units,
    limits: tuple[float, float],
    steps: int,
) -> Saturation:
    gains = machine.gains()

    def run(label: str, color: str, make_controller: Callable[[], Controller]) -> SaturationRun:
        loop = machine_loop(machine, make_controller, observe=integral_term)
        simulation = simulate(loop, steps)
        return SaturationRun(label, color, simulation, all_metrics(loop, simulation))

    clipped = run("clipped", "tab:red", lambda: ClippedInUserCode(servon_type(*gains), gains[1], limits))
    limited = run("anti-windup", "tab:blue", lambda: WithAntiWindup.like_servon(gains, limits))
    return Saturation(machine, units, limits, clipped, limited)


def saturation_table(saturation: Saturation, steps: int) -> Table:
    """Two rows per axis, clipped then anti-windup, with the integral term's range and the time at a limit."""
    names, runs = saturation.machine.names(), saturation.runs()
    width = max(len(name) for name in names)
    rows = [(i, run) for i in range(len(names)) for run in runs]
    labels = [f"{names[i] if run is runs[0] else '':<{width}}  {run.label}" for i, run in rows]
    at_limit = {run.label: run.at_limit(saturation.limits) for run in runs}
    extra = {
        f"I [{saturation.units.control_unit}]": [
            fmt_span(float(run.integrals[:, i].min()), float(run.integrals[:, i].max())) for i, run in rows
        ],
        "at limit": [f"{at_limit[run.label][i]:.0%}" for i, run in rows],
    }
    table = metrics_table(labels, [run.metrics[i] for i, run in rows], saturation.units, steps, extra)
    table.footnotes.append("  I: range of the integral term; at limit: share of the run with u at a limit")
    return table


def saturation_summary(saturation: Saturation, noun: str) -> list[str]:
    clipped, limited = saturation.runs()

    def overshoot(run: SaturationRun) -> str:
        value = worst([m.overshoot for m in run.metrics])
        return "-" if math.isnan(value) else f"{value:.1f} %"

    def unsettled(run: SaturationRun) -> int:
        return sum(math.isinf(m.settling) for m in run.metrics)

    return [
        f"  worst overshoot: {overshoot(clipped)} clipped, {overshoot(limited)} with anti-windup",
        f"  not settled while a set-point was held: {unsettled(clipped)} of {plural(len(clipped.metrics), noun)} "
        f"clipped, {unsettled(limited)} with anti-windup",
        f"  per call: {call_us(clipped.trajectory):.2f} µs clipped (compute_control, then np.clip), "
        f"{call_us(limited.trajectory):.2f} µs with anti-windup (PID.step)",
    ]


def most_wound(saturation: Saturation) -> int | None:
    """The axis that overshoots most when clipped, of those whose set-points the actuator can reach.

    An axis that settles in no step even with anti-windup (a zone set below ambient, which a heater
    cannot reach) shows the actuator's reach, not windup. None when no axis qualifies (a short run).
    """
    reachable = [i for i, m in enumerate(saturation.limited.metrics) if not math.isinf(m.settling)]
    overshoots = [(saturation.clipped.metrics[i].overshoot, i) for i in reachable]
    overshoots = [(value, i) for value, i in overshoots if not math.isnan(value)]
    return max(overshoots, key=lambda pair: pair[0])[1] if overshoots else None


LIMIT_STYLE = {"color": "0.35", "lw": 0.9, "ls": "-."}


def saturation_panels(saturation: Saturation, noun: str, filtered: bool) -> list[Panel]:
    """Output, control signal and integral term of both runs, on the axis that clipping winds up most."""
    wound = most_wound(saturation)
    i = 0 if wound is None else wound
    why = "" if wound is None else f", the {noun} clipping winds up most"
    name, units, runs = saturation.machine.names()[i], saturation.units, saturation.runs()
    reference = flat(saturation.clipped.trajectory.references)[:, i]  # the same for both runs
    setpoint = held_setpoints(saturation.machine.setpoints, len(reference))[:, i]

    def draw_outputs(ax: Any, t: Array) -> None:
        for run in runs:
            ax.plot(t, flat(run.trajectory.outputs)[:, i], color=run.color, **OUTPUT_STYLE)
        draw_tracked(ax, t, reference, setpoint, "k", filtered)

    def draw_controls(ax: Any, t: Array) -> None:
        for run in runs:
            ax.plot(t, flat(run.trajectory.controls)[:, i], color=run.color, lw=1.0)
        for limit in saturation.limits:
            ax.axhline(limit, **LIMIT_STYLE)

    def draw_integrals(ax: Any, t: Array) -> None:
        for run in runs:
            ax.plot(t, run.integrals[:, i], color=run.color, lw=1.0)
        zero_line(ax)

    low, high = saturation.limits
    limits = f"±{high:g}" if low == -high else f"{low:g}..{high:g}"
    return [
        Panel(
            f"{name}{why}: {units.output}",
            f"{units.output} [{units.output_unit}]",
            draw_outputs,
        ),
        Panel(
            f"{name}: {units.control}, limited to {limits} {units.control_unit}",
            f"u [{units.control_unit}]",
            draw_controls,
        ),
        Panel(f"{name}: integral term", f"I [{units.control_unit}]", draw_integrals),
    ]


def saturation_legend(saturation: Saturation) -> list[LegendEntry]:
    return [
        LegendEntry("clipped: servon controller, np.clip", {"color": saturation.clipped.color, **OUTPUT_STYLE}),
        LegendEntry("anti-windup: tesk.control.PID", {"color": saturation.limited.color, **OUTPUT_STYLE}),
        LegendEntry("reference tracked", {"color": "k", **REFERENCE_STYLE}),
        LegendEntry("set-point (joints)", {"color": "k", **SETPOINT_STYLE}),
        LegendEntry("actuator limit", LIMIT_STYLE),
    ]


def saturation_section(joints: Joints, zones: Zones, steps: int) -> Section:
    limited_joints = run_saturation(joints, PIDController, JOINT_UNITS, (-TORQUE_LIMIT, TORQUE_LIMIT), steps)
    limited_zones = run_saturation(zones, PIDControllerXd, ZONE_UNITS, (0.0, HEATER_POWER), steps)
    joint_count, zone_count = len(joints.names()), len(zones.names())
    lines = [
        "  the plants, gains and set-points above; clipped: PIDController(Xd) with its output clipped by np.clip;",
        "  anti-windup: tesk.control.PID with output_limits and back-calculation, the same law otherwise",
        "",
        f"  {plural(joint_count, 'joint')}, torque limited to ±{TORQUE_LIMIT:g} N·m",
        *saturation_table(limited_joints, steps).lines(),
        *saturation_summary(limited_joints, "joint"),
        "",
        f"  {GRID[0]} x {GRID[1]} heating zones, heater power limited to 0..{HEATER_POWER:g} W",
        *saturation_table(limited_zones, steps).abbreviated(6, 2, f"{zone_count} zones in all"),
        *saturation_summary(limited_zones, "zone"),
    ]
    joint_panels = saturation_panels(limited_joints, "joint", filtered=True)
    zone_panels = saturation_panels(limited_zones, "zone", filtered=False)
    return Section(
        title="Actuator saturation: clipped in user code against tesk.control.PID's anti-windup",
        lines=lines,
        panels=[panel for pair in zip(joint_panels, zone_panels) for panel in pair],  # joints left, zones right
        legend=saturation_legend(limited_joints),
    )


def sections(args: argparse.Namespace) -> list[Callable[[int], Section]]:
    """The demo's runs in report order; each takes the number of steps and returns its section."""
    rng = np.random.default_rng(args.seed)
    joints = make_joints(args.axes, rng)
    zones = make_zones(rng)
    return [
        lambda steps: pid_joints_section(joints, steps),
        lambda steps: adaptive_joints_section(joints, steps),
        lambda steps: zones_section(zones, steps),
        lambda steps: saturation_section(joints, zones, steps),
    ]
