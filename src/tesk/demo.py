"""Closed-loop demo of the tesk controllers.

Three simulations run at 1 kHz, each with one controller driving a set of
independent plants through a schedule of three set-points:

* six robot-arm joints (``--axes``), each a rotating inertia with viscous
  friction, J·θ'' + b·θ' = u, driven by ``PIDController``;
* the same joints driven by ``AdaptiveController``, started with half the
  tuned proportional gain so the adaptation has something to recover;
* a 4 x 6 grid of first-order heating zones, τ·T' = −(T − T_ambient) + K·u,
  driven by ``PIDControllerXd`` as a PI controller (kd = 0).

The plants are advanced with the exact zero-order-hold update of their linear
dynamics (the control signal is held constant over each 1 ms period). Gains are
tuned from nominal plant parameters by pole placement; the simulated plants
deviate from the nominal ones by up to ±15 %, so every axis responds a little
differently. The joints see their set-points through a first-order set-point
filter, as a motion trajectory generator would provide, so the derivative term
does not kick at each step.

For every run the demo prints, per axis, the rise time (10-90 %), overshoot
and settling time (2 % band) of each step from one set-point to the next, the
worst over the steps, the error at the end of the run, the range of the control
signal and the wall time of one ``compute_control`` call. Half-way through the
adaptive run it pickles the controller, the plant and the set-point filter,
restores all three from the bytes, finishes the run with the restored objects
and checks that the resumed trajectory is bit for bit the uninterrupted one
(exit status 1 if not).

It then draws, for each run, the plant outputs against the reference each loop
tracks, the control signals and the tracking errors (and the adapted gain of
the adaptive run) into one picture, ``tesk-demo.png`` unless ``--plot PATH``
names another file or ``--no-plot`` skips it. The picture needs matplotlib.

Each run is a *section*: a function that simulates, and returns its lines of
the report and its panels of the picture. ``sections`` lists them in order.

Run it with ``python -m tesk.demo`` (``--help`` lists the options).
"""

from __future__ import annotations

import argparse
import math
import os
import pickle
import shlex
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Protocol

import numpy as np
from numpy.typing import NDArray

from tesk.servon import AdaptiveController, PIDController, PIDControllerXd

Array = NDArray[np.float64]

DT = 1e-3  # control period [s]
SEGMENTS = 3  # set-points per schedule
AMBIENT = 25.0  # heating zones start here [°C]
GRID = (4, 6)  # heating zones, rows x columns
ZONE_BANDWIDTH = 12.0  # closed-loop bandwidth of the zone loops [rad/s]
ADAPTIVE_KP_START = 0.5  # fraction of the tuned kp the adaptive run starts from
LEARNING_RATE = 1000.0
MAX_ADJUSTMENT = 1.0
SETTLING_BAND = 0.02
SHOWN_AXES = 6  # lines per panel; more would be unreadable
DEFAULT_PICTURE = "tesk-demo.png"


class Controller(Protocol):
    def compute_control(self, target_position: Array, current_position: Array, dt: float) -> Array: ...


class Plant(Protocol):
    @property
    def output(self) -> Array: ...

    def step(self, u: Array) -> None: ...


# --- plants ---------------------------------------------------------------------------------


@dataclass
class JointPlant:
    """Rotating inertias with viscous friction, J·θ'' + b·θ' = u, advanced by exact ZOH."""

    position: Array
    velocity: Array
    decay: Array  # e^(−b/J·h)
    position_from_velocity: Array  # (1 − e^(−a·h)) / a
    position_from_torque: Array  # (h − (1 − e^(−a·h)) / a) / b
    velocity_from_torque: Array  # (1 − e^(−a·h)) / b

    @classmethod
    def at_rest(cls, inertia: Array, friction: Array, h: float) -> JointPlant:
        a = friction / inertia
        decay = np.exp(-a * h)
        lag = (1.0 - decay) / a
        zeros = np.zeros_like(inertia)
        return cls(zeros, zeros.copy(), decay, lag, (h - lag) / friction, (1.0 - decay) / friction)

    @property
    def output(self) -> Array:
        return self.position

    def step(self, u: Array) -> None:
        self.position = self.position + self.velocity * self.position_from_velocity + u * self.position_from_torque
        self.velocity = self.velocity * self.decay + u * self.velocity_from_torque


@dataclass
class ZonePlant:
    """First-order heating zones, τ·T' = −(T − T_ambient) + K·u, advanced by exact ZOH."""

    temperature: Array
    decay: Array  # e^(−h/τ)
    gain: Array  # K·(1 − e^(−h/τ))

    @classmethod
    def at_ambient(cls, time_constant: Array, heater_gain: Array, h: float) -> ZonePlant:
        decay = np.exp(-h / time_constant)
        return cls(np.full_like(time_constant, AMBIENT), decay, heater_gain * (1.0 - decay))

    @property
    def output(self) -> Array:
        return self.temperature

    def step(self, u: Array) -> None:
        self.temperature = AMBIENT + (self.temperature - AMBIENT) * self.decay + u * self.gain


@dataclass
class SetpointFilter:
    """First-order set-point filter; smoothing 1 passes set-points through unchanged."""

    value: Array
    smoothing: Array

    def __call__(self, setpoint: Array) -> Array:
        self.value = self.value + (setpoint - self.value) * self.smoothing
        return self.value


# --- the simulated machines -----------------------------------------------------------------


@dataclass
class Joints:
    inertia: Array
    friction: Array
    nominal_inertia: Array
    nominal_friction: Array
    bandwidth: Array
    setpoints: Array  # (SEGMENTS, axes)

    def gains(self) -> tuple[Array, Array, Array]:
        """Triple closed-loop pole at −bandwidth for the nominal joint."""
        j, w = self.nominal_inertia, self.bandwidth
        return 3.0 * j * w**2, j * w**3, 3.0 * j * w - self.nominal_friction

    def plant(self) -> JointPlant:
        return JointPlant.at_rest(self.inertia, self.friction, DT)

    def setpoint_filter(self) -> SetpointFilter:
        return SetpointFilter(np.zeros_like(self.inertia), 1.0 - np.exp(-DT * self.bandwidth))

    def names(self) -> list[str]:
        return [f"J{i + 1} ({j:.2f} kg·m²)" for i, j in enumerate(self.inertia)]


def make_joints(axes: int, rng: np.random.Generator) -> Joints:
    nominal_inertia = np.geomspace(2.0, 0.05, axes)  # base joint heaviest, wrist lightest [kg·m²]
    nominal_friction = 0.2 * nominal_inertia**0.7  # [N·m·s/rad]
    bandwidth = np.geomspace(12.0, 30.0, axes)  # light joints are tuned faster [rad/s]
    moves = rng.uniform(0.3, 1.0, (SEGMENTS, axes)) * rng.choice([-1.0, 1.0], (SEGMENTS, axes))
    return Joints(
        inertia=nominal_inertia * rng.uniform(0.85, 1.15, axes),
        friction=nominal_friction * rng.uniform(0.85, 1.15, axes),
        nominal_inertia=nominal_inertia,
        nominal_friction=nominal_friction,
        bandwidth=bandwidth,
        setpoints=np.cumsum(moves, axis=0),
    )


@dataclass
class Zones:
    time_constant: Array
    heater_gain: Array
    nominal_time_constant: Array
    nominal_heater_gain: Array
    setpoints: Array  # (SEGMENTS, *GRID)

    def gains(self) -> tuple[Array, Array, Array]:
        """PI with its zero on the nominal zone's pole: a first-order closed loop at ZONE_BANDWIDTH."""
        kp = ZONE_BANDWIDTH * self.nominal_time_constant / self.nominal_heater_gain
        return kp, ZONE_BANDWIDTH / self.nominal_heater_gain, np.zeros(GRID)

    def plant(self) -> ZonePlant:
        return ZonePlant.at_ambient(self.time_constant, self.heater_gain, DT)

    def setpoint_filter(self) -> SetpointFilter:
        return SetpointFilter(np.full(GRID, AMBIENT), np.ones(GRID))

    def names(self) -> list[str]:
        rows, cols = GRID
        return [f"zone ({r + 1},{c + 1})" for r in range(rows) for c in range(cols)]


def make_zones(rng: np.random.Generator) -> Zones:
    nominal_tau = rng.uniform(0.2, 0.6, GRID)  # [s]
    nominal_gain = rng.uniform(1.5, 3.0, GRID)  # [K/W]
    tau = nominal_tau * rng.uniform(0.85, 1.15, GRID)
    gain = nominal_gain * rng.uniform(0.85, 1.15, GRID)
    first = rng.uniform(60.0, 90.0, GRID)
    moves = rng.uniform(10.0, 25.0, (SEGMENTS - 1, *GRID)) * rng.choice([-1.0, 1.0], (SEGMENTS - 1, *GRID))
    setpoints = np.cumsum(np.concatenate([first[None], moves]), axis=0)
    return Zones(tau, gain, nominal_tau, nominal_gain, setpoints)


def plural(count: int, noun: str) -> str:
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"


# --- simulation -----------------------------------------------------------------------------


def segment_of(step: int, steps: int) -> int:
    """Index of the set-point in force at step (SEGMENTS equal parts of the run)."""
    return min(step * SEGMENTS // steps, SEGMENTS - 1)


def segment_starts(steps: int) -> list[int]:
    """First step of each non-empty segment: the smallest k with segment_of(k) == j."""
    return sorted({-(-j * steps // SEGMENTS) for j in range(SEGMENTS)} - {steps})


@dataclass
class Loop:
    """One closed loop to simulate: how to make its parts, and what to record besides the signals."""

    make_controller: Callable[[], Controller]
    make_plant: Callable[[], Plant]
    make_filter: Callable[[], SetpointFilter]
    setpoints: Array  # (SEGMENTS, *shape): the raw schedule
    observe: Callable[[Controller], Array] | None = None  # controller state to record after each call


@dataclass
class Trajectory:
    outputs: Array  # (steps, *shape): plant output after each step
    references: Array  # (steps, *shape): the filtered set-point the controller was given
    controls: Array  # (steps, *shape)
    observed: Array | None  # (steps, *shape): what Loop.observe returned after each call
    call_ns: int  # wall time spent in compute_control

    def matches(self, other: Trajectory, start: int) -> bool:
        """Whether other, a run resumed at step start, is bit for bit the tail of this one."""
        pairs = [(self.outputs, other.outputs), (self.references, other.references), (self.controls, other.controls)]
        if self.observed is not None and other.observed is not None:
            pairs.append((self.observed, other.observed))
        return all(np.array_equal(mine[start:], theirs) for mine, theirs in pairs)


def run_loop(
    loop: Loop,
    parts: tuple[Controller, Plant, SetpointFilter],
    steps: int,
    start: int = 0,
    checkpoint_at: int | None = None,
) -> tuple[Trajectory, bytes | None]:
    """Runs steps start..steps-1; optionally pickles (controller, plant, filter) before step checkpoint_at."""
    controller, plant, setpoint_filter = parts
    shape = (steps - start, *plant.output.shape)
    outputs, references, controls = np.empty(shape), np.empty(shape), np.empty(shape)
    observed = np.empty(shape) if loop.observe is not None else None
    snapshot = None
    call_ns = 0
    for k in range(start, steps):
        if k == checkpoint_at:
            snapshot = pickle.dumps(parts)
        target = setpoint_filter(loop.setpoints[segment_of(k, steps)])
        t0 = time.perf_counter_ns()
        u = controller.compute_control(target, plant.output, DT)
        call_ns += time.perf_counter_ns() - t0
        plant.step(u)
        outputs[k - start], references[k - start], controls[k - start] = plant.output, target, u
        if observed is not None and loop.observe is not None:
            observed[k - start] = loop.observe(controller)
    return Trajectory(outputs, references, controls, observed, call_ns), snapshot


@dataclass
class Simulation:
    trajectory: Trajectory
    initial_output: Array
    resumed_identical: bool | None  # None: no checkpoint in this run


def simulate(loop: Loop, steps: int, checkpoint: bool = False) -> Simulation:
    """Runs the loop; with checkpoint, also resumes it from a pickle taken half-way and compares."""
    parts = (loop.make_controller(), loop.make_plant(), loop.make_filter())
    initial_output = parts[1].output.copy()
    checkpoint_at = steps // 2 if checkpoint else None
    trajectory, snapshot = run_loop(loop, parts, steps, 0, checkpoint_at)
    resumed_identical = None
    if snapshot is not None and checkpoint_at is not None:
        resumed, _ = run_loop(loop, pickle.loads(snapshot), steps, start=checkpoint_at)
        resumed_identical = trajectory.matches(resumed, checkpoint_at)
    return Simulation(trajectory, initial_output, resumed_identical)


def adapted_kp(controller: Controller) -> Array:
    # The adapted gain is not an attribute; the pickled state carries it (item 4 of the state tuple).
    recipe: Any = controller.__reduce__()
    kp: Array = recipe[2][4]
    return kp.copy()


# --- step-response metrics ------------------------------------------------------------------
# A step runs from one set-point to the next. A value that was not reached while the set-point
# was held is infinite; a value that does not apply (no step, or no rise to overshoot from) is NaN.


@dataclass
class Metrics:
    rise: float  # [s]
    overshoot: float  # [%]
    settling: float  # [s]
    final_error: float
    control_range: tuple[float, float]


def step_metrics(y: Array, start_value: float, setpoint: float) -> tuple[float, float, float] | None:
    """Rise time, overshoot and settling time of one step response y (one sample per period)."""
    size = setpoint - start_value
    if size == 0.0:
        return None
    s = (y - start_value) / size
    above_10, above_90 = np.flatnonzero(s >= 0.1), np.flatnonzero(s >= 0.9)
    outside = np.flatnonzero(np.abs(s - 1.0) > SETTLING_BAND)
    if len(outside) == 0:
        settling = 0.0
    elif outside[-1] == len(s) - 1:
        settling = math.inf
    else:
        settling = (outside[-1] + 1) * DT
    if len(above_90) == 0:
        return math.inf, math.nan, settling
    rise = (above_90[0] - above_10[0]) * DT
    return rise, max(0.0, float(s.max()) - 1.0) * 100.0, settling


def worst(values: Sequence[float]) -> float:
    """The largest value; values that do not apply (NaN) are left out."""
    applicable = [v for v in values if not math.isnan(v)]
    return max(applicable) if applicable else math.nan


def axis_metrics(outputs: Array, controls: Array, setpoints: Array, initial: float) -> Metrics:
    """Worst metrics over the set-point steps of one axis (outputs: (steps,), setpoints: (SEGMENTS,))."""
    steps = len(outputs)
    bounds = [*segment_starts(steps), steps]
    per_step = []
    for first, end in zip(bounds, bounds[1:]):
        segment = segment_of(first, steps)
        start_value = initial if segment == 0 else float(setpoints[segment - 1])
        metrics = step_metrics(outputs[first:end], start_value, float(setpoints[segment]))
        if metrics is not None:
            per_step.append(metrics)
    rise, overshoot, settling = (worst([m[i] for m in per_step]) for i in range(3))
    final_error = float(setpoints[segment_of(steps - 1, steps)] - outputs[-1])
    return Metrics(rise, overshoot, settling, final_error, (float(controls.min()), float(controls.max())))


def all_metrics(loop: Loop, simulation: Simulation) -> list[Metrics]:
    trajectory = simulation.trajectory
    steps, n = len(trajectory.outputs), simulation.initial_output.size
    outputs, controls = trajectory.outputs.reshape(steps, n), trajectory.controls.reshape(steps, n)
    setpoints = loop.setpoints.reshape(SEGMENTS, n)
    initial = simulation.initial_output.reshape(n)
    return [axis_metrics(outputs[:, i], controls[:, i], setpoints[:, i], float(initial[i])) for i in range(n)]


# --- the report's tables --------------------------------------------------------------------


def hold_time(steps: int) -> float:
    """How long each set-point is held (the shortest segment)."""
    bounds = [*segment_starts(steps), steps]
    return min(end - first for first, end in zip(bounds, bounds[1:])) * DT


def fmt_time(value: float, width: int, steps: int) -> str:
    if math.isnan(value):
        return f"{'-':>{width}}"
    if math.isinf(value):
        return f"{f'>{hold_time(steps):.3f}':>{width}}"
    return f"{value:{width}.3f}"


def fmt_number(value: float) -> str:
    return f"{value:.0f}" if abs(value) >= 100 else f"{value:#.3g}"


@dataclass
class Units:
    output: str  # what the plant output is, e.g. "angle"
    output_unit: str
    error_unit: str  # of a difference of two outputs
    control: str  # what the control signal is, e.g. "torque"
    control_unit: str


@dataclass
class Table:
    header: str
    rows: list[str]  # one per axis
    footnotes: list[str]

    def lines(self) -> list[str]:
        return [self.header, *self.rows, *self.footnotes]


def metrics_table(
    names: Sequence[str], metrics: Sequence[Metrics], units: Units, steps: int, extra: dict[str, list[str]]
) -> Table:
    """One row per axis; extra adds columns (title: one cell per axis)."""
    width = max(len(name) for name in names)
    error_title, control_title = f"final error [{units.error_unit}]", f"u [{units.control_unit}]"
    ranges = [f"{fmt_number(m.control_range[0])} .. {fmt_number(m.control_range[1])}" for m in metrics]
    range_width = max(len(control_title), *(len(r) for r in ranges))
    header = f"  {'axis':<{width}}  {'rise [s]':>8}  {'overshoot':>9}  {'settling [s]':>12}  {error_title:>17}"
    table = Table(header + f"  {control_title:>{range_width}}" + "".join(f"  {title:>8}" for title in extra), [], [])
    for i, (name, m) in enumerate(zip(names, metrics)):
        overshoot = f"{'-':>9}" if math.isnan(m.overshoot) else f"{m.overshoot:8.1f}%"
        row = f"  {name:<{width}}  {fmt_time(m.rise, 8, steps)}  {overshoot}  {fmt_time(m.settling, 12, steps)}"
        row += f"  {m.final_error:17.1e}  {ranges[i]:>{range_width}}"
        table.rows.append(row + "".join(f"  {values[i]:>8}" for values in extra.values()))
    if any(math.isinf(v) for m in metrics for v in (m.rise, m.settling)):
        held = hold_time(steps)
        table.footnotes.append(
            f"  >{held:.3f}: not reached while the set-point was held ({held:.3f} s); "
            "a longer run (--steps) gives the loops time"
        )
    return table


def timing_line(trajectory: Trajectory) -> str:
    return f"  compute_control: {trajectory.call_ns / len(trajectory.outputs) / 1000:.2f} µs per call"


def checkpoint_line(simulation: Simulation, steps: int) -> list[str]:
    if simulation.resumed_identical is None:
        return []
    verdict = "identical to" if simulation.resumed_identical else "DIFFERS from"
    return [f"  checkpoint at step {steps // 2}: resumed trajectory {verdict} the uninterrupted one (bit for bit)"]


# --- the picture's panels -------------------------------------------------------------------
# Panels draw on a matplotlib Axes handed to them; only write_picture imports matplotlib.


@dataclass
class Panel:
    title: str
    ylabel: str
    draw: Callable[[Any, Array], None]  # (axes, time of each sample)


@dataclass
class LegendEntry:
    label: str
    style: dict[str, Any]  # matplotlib line properties


def axis_color(i: int) -> str:
    return f"C{i % 10}"


def shown_axes(names: Sequence[str], noun: str) -> tuple[range, str]:
    """The axes drawn (the first SHOWN_AXES) and a note for panel titles when that is not all of them."""
    shown = range(min(len(names), SHOWN_AXES))
    note = "" if len(shown) == len(names) else f" ({len(shown)} of {len(names)} {noun}s shown)"
    return shown, note


def flat(signal: Array) -> Array:
    """(steps, *shape) to (steps, axes)."""
    return signal.reshape(len(signal), -1)


def response_panels(
    trajectory: Trajectory, setpoints: Array, shown: range, note: str, units: Units, filtered: bool
) -> list[Panel]:
    """Output against reference, control signal and tracking error of the shown axes."""
    outputs, references, controls = flat(trajectory.outputs), flat(trajectory.references), flat(trajectory.controls)
    steps = len(outputs)
    schedule = setpoints.reshape(SEGMENTS, -1)[[segment_of(k, steps) for k in range(steps)]]

    def draw_outputs(ax: Any, t: Array) -> None:
        for i in shown:
            ax.plot(t, outputs[:, i], lw=1.3, color=axis_color(i))
            ax.plot(t, references[:, i], lw=0.9, ls="--", color=axis_color(i))
            if filtered:
                ax.plot(t, schedule[:, i], lw=0.7, ls=":", color=axis_color(i))

    def draw_controls(ax: Any, t: Array) -> None:
        for i in shown:
            ax.plot(t, controls[:, i], lw=1.0, color=axis_color(i))
        ax.axhline(0.0, color="0.4", lw=0.6)

    def draw_errors(ax: Any, t: Array) -> None:
        for i in shown:
            ax.plot(t, references[:, i] - outputs[:, i], lw=1.0, color=axis_color(i))
        ax.axhline(0.0, color="0.4", lw=0.6)

    tracked = "filtered reference" if filtered else "set-point"
    return [
        Panel(
            f"{units.output} and the {tracked} it tracks{note}", f"{units.output} [{units.output_unit}]", draw_outputs
        ),
        Panel(f"control signal: {units.control}{note}", f"u [{units.control_unit}]", draw_controls),
        Panel(f"tracking error: {tracked} − {units.output}{note}", f"error [{units.error_unit}]", draw_errors),
    ]


def response_legend(names: Sequence[str], shown: range, units: Units, filtered: bool) -> list[LegendEntry]:
    entries = [LegendEntry(names[i], {"color": axis_color(i), "lw": 1.3}) for i in shown]
    entries.append(LegendEntry(units.output, {"color": "k", "lw": 1.3}))
    if filtered:
        entries.append(LegendEntry("filtered reference", {"color": "k", "lw": 0.9, "ls": "--"}))
        entries.append(LegendEntry("set-point", {"color": "k", "lw": 0.7, "ls": ":"}))
    else:
        entries.append(LegendEntry("set-point", {"color": "k", "lw": 0.9, "ls": "--"}))
    return entries


# --- sections -------------------------------------------------------------------------------


@dataclass
class Section:
    """What one run contributes: its block of the report and its panels of the picture."""

    title: str
    lines: list[str]
    panels: list[Panel]
    legend: list[LegendEntry]
    failed: bool = False  # the run found a fault; the demo exits with status 1


JOINT_UNITS = Units(output="angle", output_unit="rad", error_unit="rad", control="torque", control_unit="N·m")
ZONE_UNITS = Units(output="temperature", output_unit="°C", error_unit="K", control="heater power", control_unit="W")


def joint_loop(joints: Joints, make_controller: Callable[[], Controller], **options: Any) -> Loop:
    return Loop(make_controller, joints.plant, joints.setpoint_filter, joints.setpoints, **options)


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
    loop = joint_loop(joints, lambda: PIDController(kp, ki, kd))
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
    loop = joint_loop(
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
    loop = Loop(lambda: PIDControllerXd(kp, ki, kd), zones.plant, zones.setpoint_filter, zones.setpoints)
    simulation = simulate(loop, steps)
    names = zones.names()
    metrics = all_metrics(loop, simulation)
    rows, cols = GRID
    shown = range(cols)  # the first row of the grid
    note = f" (row 1: {cols} of {rows * cols} zones shown)"
    lines = [f"  PI (kd = 0), first-order closed loop at {ZONE_BANDWIDTH:g} rad/s for the nominal zone"]
    table = metrics_table(names, metrics, ZONE_UNITS, steps, {})
    ellipsis = f"  {'...':<{len(names[-1])}}  ({len(names)} zones in all)"
    lines += [table.header, *table.rows[:3], ellipsis, table.rows[-1], *table.footnotes]
    lines.append(timing_line(simulation.trajectory))
    return Section(
        title=f"{rows} x {cols} heating zones, PIDControllerXd",
        lines=lines,
        panels=response_panels(simulation.trajectory, zones.setpoints, shown, note, ZONE_UNITS, filtered=False),
        legend=response_legend(names, shown, ZONE_UNITS, filtered=False),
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
    ]


# --- the picture ----------------------------------------------------------------------------

PANEL_COLUMNS = 2
PANEL_HEIGHT = 2.5  # [in]
FIGURE_WIDTH = 12.0  # [in]


def panel_rows(section: Section) -> int:
    return -(-len(section.panels) // PANEL_COLUMNS)


def legend_row(section: Section) -> bool:
    """Whether the legend needs a row of its own below the panels (no grid slot is left free)."""
    return len(section.panels) % PANEL_COLUMNS == 0


def write_picture(results: Sequence[Section], steps: int, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D

    t = np.linspace(DT, steps * DT, steps)
    heights = [panel_rows(s) + (0.45 if legend_row(s) else 0.0) + 0.2 for s in results]
    figure = plt.figure(figsize=(FIGURE_WIDTH, PANEL_HEIGHT * sum(heights)), layout="constrained")
    subfigures = figure.subfigures(len(results), 1, height_ratios=heights, squeeze=False).ravel()
    for section, subfigure in zip(results, subfigures):
        subfigure.suptitle(section.title, fontsize=11, fontweight="bold")
        grid = subfigure.subplots(panel_rows(section), PANEL_COLUMNS, sharex=True, squeeze=False).ravel()
        for ax, panel in zip(grid, section.panels):
            panel.draw(ax, t)
            ax.set_title(panel.title, fontsize=9)
            ax.set_ylabel(panel.ylabel, fontsize=9)
            ax.tick_params(labelsize=8)
            ax.grid(alpha=0.3)
            ax.set_xlim(t[0] - DT, t[-1])
        for ax in grid[len(section.panels) - PANEL_COLUMNS : len(section.panels)]:
            ax.set_xlabel("time [s]", fontsize=9)
            ax.tick_params(labelbottom=True)
        handles = [Line2D([], [], label=e.label, **e.style) for e in section.legend]
        if legend_row(section):
            subfigure.legend(handles=handles, loc="outside lower center", ncol=min(len(handles), 5), fontsize=8)
        else:
            spare = grid[-1]
            spare.axis("off")
            spare.legend(handles=handles, loc="center", ncol=2, fontsize=8, frameon=False)
    figure.savefig(path, format=path.suffix[1:].lower(), dpi=100)
    plt.close(figure)


# --- command line ---------------------------------------------------------------------------


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


PICTURE_HELP = (
    f"write the picture to PATH (default: {DEFAULT_PICTURE} in the working directory). The suffix picks "
    "the format: .png, .pdf, .svg, .eps, .ps, .jpg, .tif, .webp and the others matplotlib writes; "
    "a PATH without a suffix gets .png. Needs matplotlib."
)


def parse_args(argv: Sequence[str] | None) -> tuple[argparse.ArgumentParser, argparse.Namespace]:
    parser = argparse.ArgumentParser(
        prog="python -m tesk.demo",
        description="Closed-loop simulation of robot joints and heating zones with the tesk controllers at 1 kHz.",
    )
    parser.add_argument("--steps", type=positive_int, default=3000, help="control periods per run (default: 3000, 3 s)")
    parser.add_argument("--axes", type=positive_int, default=6, help="number of joints (default: 6)")
    parser.add_argument("--seed", type=int, default=7, help="seed of plant parameters and set-points (default: 7)")
    picture = parser.add_mutually_exclusive_group()
    picture.add_argument("--plot", metavar="PATH", default=DEFAULT_PICTURE, help=PICTURE_HELP)
    picture.add_argument("--no-plot", action="store_true", help="do not draw the picture (no matplotlib needed)")
    return parser, parser.parse_args(argv)


def picture_path(text: str) -> Path | str:
    """The file the picture goes to (text, with .png added when it has no suffix), or why there is none.

    Checked before any simulation runs, by opening the file for appending and removing it again
    if it was not there before.
    """
    if not text or text.endswith(os.sep) or Path(text).is_dir():
        return f"--plot {text!r}: give the name of a file, not of a directory"
    path = Path(text)
    if not path.suffix:
        path = path.with_name(path.name + ".png")
    if not path.parent.exists():
        return f"--plot {text}: the directory {path.parent} does not exist"
    if not path.parent.is_dir():
        return f"--plot {text}: {path.parent} is not a directory"
    existed = path.exists()
    try:
        with open(path, "ab"):
            pass
    except OSError as error:
        return f"--plot {text}: cannot write {path} ({error.strerror or error})"
    if not existed:
        path.unlink()
    return path


def format_problem(path: Path) -> str | None:
    """Whether matplotlib can write the format that path's suffix names (matplotlib must import)."""
    from matplotlib.figure import Figure

    formats = Figure().canvas.get_supported_filetypes()
    if path.suffix[1:].lower() in formats:
        return None
    return f"--plot {str(path)}: matplotlib writes no {path.suffix!r} files; use one of " + ", ".join(
        f".{name}" for name in sorted(formats)
    )


def matplotlib_missing() -> str:
    python = shlex.quote(sys.executable)
    return (
        f"The demo draws its picture with matplotlib, which this Python ({sys.executable}) does not have.\n"
        f"Install it into this same environment with\n"
        f"    {python} -m pip install matplotlib\n"
        f"or, from a clone of tesk, run the demo with `make demo`, which installs it into .venv.\n"
        f"To run without the picture, pass --no-plot."
    )


def has_matplotlib() -> bool:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def main(argv: Sequence[str] | None = None) -> int:
    parser, args = parse_args(argv)
    picture = None if args.no_plot else picture_path(args.plot)
    if isinstance(picture, str):
        parser.error(picture)
    if picture is not None:
        if not has_matplotlib():
            print(matplotlib_missing(), file=sys.stderr)
            return 2
        problem = format_problem(picture)
        if problem is not None:
            parser.error(problem)
    print(
        f"tesk demo: {plural(args.axes, 'joint')} and {GRID[0]} x {GRID[1]} heating zones, "
        f"{args.steps} steps at {1 / DT:.0f} Hz ({args.steps * DT:g} s), seed {args.seed}"
    )
    print("Per axis, worst over the set-point steps: rise time (10-90 %), overshoot, settling time (2 % band).")
    print("u is the range of the control signal over the run.")
    results = []
    for run in sections(args):
        section = run(args.steps)
        print(f"\n{section.title}")
        print("\n".join(section.lines))
        results.append(section)
    if picture is not None:
        try:
            write_picture(results, args.steps, picture)
        except OSError as error:
            print(f"\ncould not write the picture to {picture}: {error.strerror or error}", file=sys.stderr)
            return 1
        print(f"\npicture written to {picture}")
    return 1 if any(section.failed for section in results) else 0


if __name__ == "__main__":
    sys.exit(main())
