"""Closed-loop demo of the tesk controllers.

Four simulations run at 1 kHz, each with controllers driving a set of
independent plants through a schedule of three set-points:

* six robot-arm joints (``--axes``), each a rotating inertia with viscous
  friction, J·θ'' + b·θ' = u, driven by ``PIDController``;
* the same joints driven by ``AdaptiveController``, started with half the
  tuned proportional gain so the adaptation has something to recover;
* a 4 x 6 grid of first-order heating zones, τ·T' = −(T − T_ambient) + K·u,
  driven by ``PIDControllerXd`` as a PI controller (kd = 0);
* the same joints and zones with real actuators, a torque limit of ±30 N·m
  and a heater power range of 0..100 W, each run twice: with the servon
  controller's output clipped in user code, whose integral winds up while the
  actuator is at its limit, and with ``tesk.control.PID`` given the limits,
  whose back-calculation anti-windup holds the integral back.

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
signal and the wall time of one call (the saturation run adds the range of the
integral term and the share of the run at a limit). Half-way through the
adaptive run it pickles the controller, the plant and the set-point filter,
restores all three from the bytes, finishes the run with the restored objects
and checks that the resumed trajectory is bit for bit the uninterrupted one
(exit status 1 if not).

It then draws, for each run, the plant outputs against the reference each loop
tracks, the control signals and the tracking errors (and the adapted gain of
the adaptive run; for the saturation run, the output, control signal and
integral term of both controllers on one joint and one zone) into one picture,
``tesk-demo.png`` unless ``--plot PATH`` names another file or ``--no-plot``
skips it. The picture needs matplotlib.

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

from tesk.control import PID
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
TORQUE_LIMIT = 30.0  # the saturation run's joint actuators: ±TORQUE_LIMIT [N·m]
HEATER_POWER = 100.0  # the saturation run's heaters: 0..HEATER_POWER [W], enough for every set-point above ambient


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


class Machine(Protocol):
    """A set of plants with their tuned gains and schedule: the joints or the zones."""

    setpoints: Array  # (SEGMENTS, *shape)

    def gains(self) -> tuple[Array, Array, Array]: ...

    def plant(self) -> Plant: ...

    def setpoint_filter(self) -> SetpointFilter: ...

    def names(self) -> list[str]: ...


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


def pickled_field(controller: Controller, position: int) -> Array:
    """A copy of one field of a tesk.servon controller, read from the state tuple of its pickled form.

    The fields are not attributes; the state tuple lists them in the alphabetical order of their
    names: integral, kd, ki, kp, previous_error (AdaptiveController: error_history first).
    """
    recipe: Any = controller.__reduce__()
    field: Array = recipe[2][position]
    return field.copy()


def adapted_kp(controller: Controller) -> Array:
    return pickled_field(controller, 4)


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


def fmt_range(low: float, high: float) -> str:
    return f"{fmt_number(low)} .. {fmt_number(high)}"


def fmt_span(low: float, high: float) -> str:
    """low .. high, both to the decimals that give the larger three significant digits."""
    largest = max(abs(low), abs(high))
    decimals = max(0, 2 - math.floor(math.log10(largest))) if largest > 0 else 0
    return " .. ".join(f"{round(v, decimals) + 0.0:.{decimals}f}" for v in (low, high))  # + 0.0: no "-0.0"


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
    name_width: int  # of the first column

    def lines(self) -> list[str]:
        return [self.header, *self.rows, *self.footnotes]

    def abbreviated(self, head: int, tail: int, note: str) -> list[str]:
        """The lines with only the first head and the last tail rows, and a row '...  (note)' between."""
        if head + tail >= len(self.rows):
            return self.lines()
        ellipsis = f"  {'...':<{self.name_width}}  ({note})"
        return [self.header, *self.rows[:head], ellipsis, *self.rows[-tail:], *self.footnotes]


def metrics_table(
    names: Sequence[str], metrics: Sequence[Metrics], units: Units, steps: int, extra: dict[str, list[str]]
) -> Table:
    """One row per axis; extra adds columns (title: one cell per axis)."""
    width = max(len(name) for name in names)
    error_title, control_title = f"final error [{units.error_unit}]", f"u [{units.control_unit}]"
    ranges = [fmt_range(*m.control_range) for m in metrics]
    range_width = max(len(control_title), *(len(r) for r in ranges))
    extra_widths = [max(8, len(title), *(len(cell) for cell in cells)) for title, cells in extra.items()]
    header = f"  {'axis':<{width}}  {'rise [s]':>8}  {'overshoot':>9}  {'settling [s]':>12}  {error_title:>17}"
    header += f"  {control_title:>{range_width}}" + "".join(f"  {t:>{w}}" for t, w in zip(extra, extra_widths))
    table = Table(header, [], [], width)
    for i, (name, m) in enumerate(zip(names, metrics)):
        overshoot = f"{'-':>9}" if math.isnan(m.overshoot) else f"{m.overshoot:8.1f}%"
        row = f"  {name:<{width}}  {fmt_time(m.rise, 8, steps)}  {overshoot}  {fmt_time(m.settling, 12, steps)}"
        row += f"  {m.final_error:17.1e}  {ranges[i]:>{range_width}}"
        table.rows.append(row + "".join(f"  {cells[i]:>{w}}" for cells, w in zip(extra.values(), extra_widths)))
    if any(math.isinf(v) for m in metrics for v in (m.rise, m.settling)):
        held = hold_time(steps)
        table.footnotes.append(
            f"  >{held:.3f}: not reached while the set-point was held ({held:.3f} s); "
            "a longer run (--steps) gives the loops time"
        )
    return table


def call_us(trajectory: Trajectory) -> float:
    """Wall time of one controller call [µs]."""
    return trajectory.call_ns / len(trajectory.outputs) / 1000


def timing_line(trajectory: Trajectory) -> str:
    return f"  compute_control: {call_us(trajectory):.2f} µs per call"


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


def held_setpoints(setpoints: Array, steps: int) -> Array:
    """(steps, axes): the raw set-point in force at each step."""
    return setpoints.reshape(SEGMENTS, -1)[[segment_of(k, steps) for k in range(steps)]]


OUTPUT_STYLE = {"lw": 1.3}
REFERENCE_STYLE = {"lw": 0.9, "ls": "--"}
SETPOINT_STYLE = {"lw": 0.7, "ls": ":"}  # the raw set-point, where the loop tracks a filtered one


def tracked_name(filtered: bool) -> str:
    return "filtered reference" if filtered else "set-point"


def draw_tracked(ax: Any, t: Array, reference: Array, setpoint: Array, color: str, filtered: bool) -> None:
    """What one loop tracks (dashed) and, when that is a filtered reference, the raw set-point (dotted)."""
    ax.plot(t, reference, color=color, **REFERENCE_STYLE)
    if filtered:
        ax.plot(t, setpoint, color=color, **SETPOINT_STYLE)


def tracked_legend(filtered: bool) -> list[LegendEntry]:
    entries = [LegendEntry(tracked_name(filtered), {"color": "k", **REFERENCE_STYLE})]
    if filtered:
        entries.append(LegendEntry("set-point", {"color": "k", **SETPOINT_STYLE}))
    return entries


def zero_line(ax: Any) -> None:
    ax.axhline(0.0, color="0.4", lw=0.6)


def response_panels(
    trajectory: Trajectory, setpoints: Array, shown: range, note: str, units: Units, filtered: bool
) -> list[Panel]:
    """Output against reference, control signal and tracking error of the shown axes."""
    outputs, references, controls = flat(trajectory.outputs), flat(trajectory.references), flat(trajectory.controls)
    schedule = held_setpoints(setpoints, len(outputs))

    def draw_outputs(ax: Any, t: Array) -> None:
        for i in shown:
            ax.plot(t, outputs[:, i], color=axis_color(i), **OUTPUT_STYLE)
            draw_tracked(ax, t, references[:, i], schedule[:, i], axis_color(i), filtered)

    def draw_controls(ax: Any, t: Array) -> None:
        for i in shown:
            ax.plot(t, controls[:, i], lw=1.0, color=axis_color(i))
        zero_line(ax)

    def draw_errors(ax: Any, t: Array) -> None:
        for i in shown:
            ax.plot(t, references[:, i] - outputs[:, i], lw=1.0, color=axis_color(i))
        zero_line(ax)

    tracked = tracked_name(filtered)
    return [
        Panel(
            f"{units.output} and the {tracked} it tracks{note}", f"{units.output} [{units.output_unit}]", draw_outputs
        ),
        Panel(f"control signal: {units.control}{note}", f"u [{units.control_unit}]", draw_controls),
        Panel(f"tracking error: {tracked} − {units.output}{note}", f"error [{units.error_unit}]", draw_errors),
    ]


def response_legend(names: Sequence[str], shown: range, units: Units, filtered: bool) -> list[LegendEntry]:
    entries = [LegendEntry(names[i], {"color": axis_color(i), **OUTPUT_STYLE}) for i in shown]
    return [*entries, LegendEntry(units.output, {"color": "k", **OUTPUT_STYLE}), *tracked_legend(filtered)]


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
