"""The picture: panels of each section and the figure that holds them."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tesk.demo.metrics import Units
from tesk.demo.plants import DT, SEGMENTS, SHOWN_AXES
from tesk.demo.simulation import Trajectory, segment_of

Array = NDArray[np.float64]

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


@dataclass
class Section:
    """What one run contributes: its block of the report and its panels of the picture."""

    title: str
    lines: list[str]
    panels: list[Panel]
    legend: list[LegendEntry]
    failed: bool = False  # the run found a fault; the demo exits with status 1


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
