"""The pictures: one page per section, its variants side by side in columns, and the files they go to."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

Array = NDArray[np.float64]

# --- what a section draws ---------------------------------------------------------------------
# Panels draw on a matplotlib Axes handed to them; only write_pictures imports matplotlib.


@dataclass
class Panel:
    title: str
    draw: Callable[[Any], None]


@dataclass
class Row:
    """One quantity across the variants: a panel per column, on a shared y axis unless told not to."""

    ylabel: str
    panels: list[Panel]
    share_y: bool = True
    xlabel: str = "time [s]"
    ylim: tuple[float, float] | None = None  # a window, where one variant would dwarf the others


@dataclass
class LegendEntry:
    label: str
    style: dict[str, Any]  # matplotlib line properties


@dataclass
class Page:
    columns: list[str]  # what each column shows: the variants compared
    rows: list[Row]
    legend: list[LegendEntry]


@dataclass
class Section:
    """What one section contributes: its block of the report, its page, and its claims in numbers."""

    name: str
    title: str
    lines: list[str]
    page: Page
    facts: dict[str, float] = field(default_factory=dict)
    failed: bool = False  # the section found a fault; the demo exits with status 1


# --- styles and drawing helpers ---------------------------------------------------------------

OUTPUT = {"color": "tab:blue", "lw": 1.4}
SETPOINT = {"color": "k", "lw": 0.9, "ls": "--"}
ACTUATOR = {"color": "tab:red", "lw": 1.1}
LIMIT = {"color": "0.35", "lw": 0.9, "ls": "-."}
INTEGRAL = {"color": "tab:purple", "lw": 1.1}
MEASURED = {"color": "0.6", "lw": 0.6}
MODEL = {"color": "tab:orange", "lw": 1.3, "ls": "--"}
EVENT = {"color": "tab:green", "lw": 0.8, "ls": ":"}


def draw_lines(ax: Any, t: Array, *pairs: tuple[Array, dict[str, Any]]) -> None:
    for y, style in pairs:
        ax.plot(t, y, **style)
    ax.set_xlim(t[0], t[-1])  # the whole run, also where its signals turned NaN


def draw_limits(ax: Any, *limits: float) -> None:
    for limit in limits:
        ax.axhline(limit, **LIMIT)


def draw_events(ax: Any, *times: float) -> None:
    for time in times:
        ax.axvline(time, **EVENT)


def tracking_legend(output: str, tracked: str = "set-point") -> list[LegendEntry]:
    return [LegendEntry(output, OUTPUT), LegendEntry(tracked, SETPOINT)]


# --- the files --------------------------------------------------------------------------------

COLUMN_WIDTH = 5.2  # [in]
ROW_HEIGHT = 2.3  # [in]


def picture_paths(path: Path, names: Sequence[str]) -> list[Path]:
    """A PDF takes every section as a page; any other format gets one file per section, NAME-section.suffix."""
    if path.suffix.lower() == ".pdf":
        return [path]
    return [path.with_name(f"{path.stem}-{name}{path.suffix}") for name in names]


def draw_page(section: Section) -> Any:
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D

    page = section.page
    columns, rows = len(page.columns), len(page.rows)
    figure = Figure(figsize=(max(8.0, COLUMN_WIDTH * columns), ROW_HEIGHT * rows + 1.1), layout="constrained")
    figure.suptitle(section.title, fontsize=12, fontweight="bold")
    grid = figure.subplots(rows, columns, squeeze=False)
    for r, row in enumerate(page.rows):
        for c, panel in enumerate(row.panels):
            ax = grid[r, c]
            if row.share_y and c > 0:
                ax.sharey(grid[r, 0])
            panel.draw(ax)
            if row.ylim is not None:
                ax.set_ylim(*row.ylim)
            title = f"{page.columns[c]}\n{panel.title}" if r == 0 else panel.title
            ax.set_title(title, fontsize=9, fontweight="normal")
            ax.grid(alpha=0.3)
            ax.tick_params(labelsize=8)
            if c == 0:
                ax.set_ylabel(row.ylabel, fontsize=9)
            if r == rows - 1:
                ax.set_xlabel(row.xlabel, fontsize=9)
    handles = [Line2D([], [], label=entry.label, **entry.style) for entry in page.legend]
    if handles:
        figure.legend(handles=handles, loc="outside lower center", ncol=min(len(handles), 6), fontsize=8)
    return figure


def write_pictures(sections: Sequence[Section], path: Path) -> list[Path]:
    """Draws every section and writes the files; returns them."""
    paths = picture_paths(path, [section.name for section in sections])
    if len(paths) == 1 and path.suffix.lower() == ".pdf":
        from matplotlib.backends.backend_pdf import PdfPages

        with PdfPages(path) as pdf:
            for section in sections:
                pdf.savefig(draw_page(section))
        return paths
    for section, target in zip(sections, paths):
        draw_page(section).savefig(target, format=target.suffix[1:].lower(), dpi=100)
    return paths


def time_span(t: Array) -> tuple[float, float]:
    return float(t[0]), float(t[-1])


def finite_or_nan(x: Array) -> Array:
    return np.where(np.isfinite(x), x, np.nan)
