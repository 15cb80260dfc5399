"""What the demo measures on recorded signals, per loop, and the report's tables."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

Array = NDArray[np.float64]

SETTLING_BAND = 0.02  # of the step size


# --- per-loop measures ------------------------------------------------------------------------
# Signals are (samples, loops); every measure returns one value per loop.


@dataclass
class StepResponse:
    """Of one step per loop: rise time 10-90 %, overshoot [%] and settling time into the band [s].

    A time not reached within the samples is inf; an overshoot without a rise to 90 % is NaN.
    """

    rise: Array
    overshoot: Array
    settling: Array


def step_response(y: Array, before: Array | float, after: Array | float, dt: float) -> StepResponse:
    """The response y from the step's instant on, to a step of the set-point from before to after."""
    samples, loops = y.shape
    size = np.broadcast_to(np.asarray(after, dtype=float) - before, (loops,))
    with np.errstate(divide="ignore", invalid="ignore"):
        s = (y - before) / size  # 0 before the step, 1 at the new set-point
    rise, overshoot, settling = np.full(loops, math.inf), np.full(loops, math.nan), np.full(loops, math.inf)
    for j in range(loops):
        column = s[:, j]
        above_10, above_90 = np.flatnonzero(column >= 0.1), np.flatnonzero(column >= 0.9)
        if len(above_90):
            rise[j] = (above_90[0] - above_10[0]) * dt
            overshoot[j] = max(0.0, float(np.nanmax(column)) - 1.0) * 100.0
        outside = np.flatnonzero(~(np.abs(column - 1.0) <= SETTLING_BAND))
        if len(outside) == 0:
            settling[j] = 0.0
        elif outside[-1] < samples - 1:
            settling[j] = (outside[-1] + 1) * dt
    return StepResponse(rise, overshoot, settling)


def rms(x: Array) -> Array:
    return np.sqrt(np.mean(np.square(x), axis=0))


def peak(x: Array) -> Array:
    largest: Array = np.max(np.abs(x), axis=0)
    return largest


def integral_of_absolute(x: Array, dt: float) -> Array:
    total: Array = np.sum(np.abs(x), axis=0) * dt
    return total


def largest_rate(u: Array, dt: float) -> Array:
    """The largest |Δu|/h between two samples."""
    rate: Array = np.max(np.abs(np.diff(u, axis=0)), axis=0) / dt
    return rate


def share_at_limit(u: Array, low: Array | float, high: Array | float) -> Array:
    return np.mean((u <= low) | (u >= high), axis=0)


def nonfinite_count(u: Array) -> Array:
    return np.sum(~np.isfinite(u), axis=0)


# --- the report's tables ----------------------------------------------------------------------


def fmt(value: float, digits: int = 3) -> str:
    """A number to about `digits` significant digits; inf as 'never', NaN as '-'."""
    if math.isnan(value):
        return "-"
    if math.isinf(value):
        return "never"
    if value == 0.0:
        return "0"
    if abs(value) < 1e-3:
        return f"{value:.1e}"
    if abs(value) >= 10 ** (digits - 1):
        return f"{value:.0f}"
    decimals = max(0, digits - 1 - math.floor(math.log10(abs(value))))
    return f"{round(value, decimals) + 0.0:.{decimals}f}"  # + 0.0: no "-0.0"


def fmt_percent(value: float) -> str:
    return "-" if math.isnan(value) else f"{value:.1f} %"


@dataclass
class Table:
    """Columns of text, the first left-aligned and the others right-aligned, two spaces apart."""

    header: Sequence[str]
    rows: Sequence[Sequence[str]]

    def lines(self, indent: str = "  ") -> list[str]:
        widths = [max(len(row[c]) for row in [self.header, *self.rows]) for c in range(len(self.header))]

        def line(row: Sequence[str]) -> str:
            cells = [f"{row[0]:<{widths[0]}}", *(f"{cell:>{w}}" for cell, w in zip(row[1:], widths[1:]))]
            return (indent + "  ".join(cells)).rstrip()

        return [line(self.header), *(line(row) for row in self.rows)]


def worst(values: Array) -> float:
    """The largest value, NaN left out (NaN when all are)."""
    finite = values[~np.isnan(values)]
    return float(finite.max()) if finite.size else math.nan
