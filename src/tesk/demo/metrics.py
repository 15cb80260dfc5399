"""Step-response metrics and the report's tables."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from tesk.demo.plants import DT, SEGMENTS, SETTLING_BAND
from tesk.demo.simulation import (
    Loop,
    Simulation,
    Trajectory,
    segment_of,
    segment_starts,
)

Array = NDArray[np.float64]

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
