"""A sensor dropout: the zones' thermocouples read NaN for a while, with on_invalid='nan' and 'hold'."""

from __future__ import annotations

from typing import Any

import numpy as np

from tesk.control import PID
from tesk.demo.metrics import Table, fmt, nonfinite_count, peak
from tesk.demo.picture import (
    ACTUATOR, EVENT, LIMIT, MEASURED, OUTPUT, SETPOINT, LegendEntry, Page, Panel, Row, Section, draw_events,
    draw_limits, draw_lines,
)
from tesk.demo.plants import AMBIENT, ZONE_DT, Machines
from tesk.demo.simulation import Run, closed_loop, true_output, zone_plant

NAME = "dropout"
TITLE = "Sensor dropout: the thermocouples read NaN for 90 s during the warm-up"
CLAIM = "on_invalid='hold' keeps the last valid heater power through a dropout, where 'nan' sends NaN to the heater"

SAMPLES = 1200
SETPOINT_RISE = 75.0  # [K above ambient]
LOST = (300, 390)  # the samples without a reading


def run(machines: Machines) -> Section:
    zones = machines.zones
    low, high = zones.limits()
    k = np.arange(SAMPLES).reshape(-1, *([1] * len(zones.shape)))
    dropout = np.where((k >= LOST[0]) & (k < LOST[1]), np.nan, 0.0) + np.zeros(zones.shape)
    variants = [("no dropout", None, "nan"), ("on_invalid='nan' (default)", dropout, "nan"),
                ("on_invalid='hold'", dropout, "hold")]
    runs, temperatures = [], []
    for label, noise, policy in variants:
        pid = PID(**zones.gains(), dt=ZONE_DT, output_limits=(low, high), on_invalid=policy)
        runs.append(closed_loop(label, pid, zone_plant(zones), SETPOINT_RISE, SAMPLES, noise=noise))
        temperatures.append(true_output(zone_plant(zones), runs[-1].u.reshape(SAMPLES, *zones.shape)))
    sent = [nonfinite_count(run.u) for run in runs]
    lost = [~np.isfinite(t[-1]) for t in temperatures]
    away = [peak(t - temperatures[0]) for t in temperatures]  # from the run without a dropout
    header = ["zone", "NaN sent to the heater: 'nan'", "'hold'", "largest |ϑ - ϑ without dropout| [K]: 'hold'"]
    rows = [[name, f"{sent[1][j]}", f"{sent[2][j]}", fmt(away[2][j])] for j, name in enumerate(zones.names())]
    lines = [
        f"  warming from ambient to {AMBIENT + SETPOINT_RISE:g} °C; every reading from {LOST[0] * ZONE_DT:g} s to "
        f"{LOST[1] * ZONE_DT:g} s is NaN",
        *Table(header, rows[:6]).lines(),
        f"  ... ({len(rows)} zones in all)",
        f"  zones whose heater got NaN, and whose state the simulation loses from then on: {int(lost[1].sum())} "
        f"with 'nan', {int(lost[2].sum())} with 'hold'",
    ]
    facts = {"sent nan": float(sent[1].min()), "sent hold": float(sent[2].max()),
             "lost nan": float(lost[1].sum()), "lost hold": float(lost[2].sum()), "away hold": float(away[2].max())}
    shown = 0
    figure = page(runs, temperatures, shown, zones.names()[shown], (low, high), [int(s[shown]) for s in sent])
    return Section(NAME, TITLE, lines, figure, facts)


def page(runs: list[Run], temperatures: list[np.ndarray], j: int, name: str, limits: tuple[float, float],
         sent: list[int]) -> Page:
    def temperature(run: Run, true: np.ndarray) -> Panel:
        def draw(ax: Any) -> None:
            draw_lines(ax, run.t, (AMBIENT + run.r[:, j], SETPOINT), (AMBIENT + true[:, j], OUTPUT),
                       (AMBIENT + run.y[:, j], MEASURED))
            draw_events(ax, LOST[0] * ZONE_DT, LOST[1] * ZONE_DT)
        return Panel(f"{name}: temperature", draw)

    def power(run: Run, count: int) -> Panel:
        def draw(ax: Any) -> None:
            draw_lines(ax, run.t, (run.u[:, j], ACTUATOR))
            draw_limits(ax, *limits)
            draw_events(ax, LOST[0] * ZONE_DT, LOST[1] * ZONE_DT)
        return Panel(f"{name}: heater power, {count} NaN sent", draw)

    return Page(
        columns=[run.label for run in runs],
        rows=[Row("temperature [°C]", [temperature(r, t) for r, t in zip(runs, temperatures)]),
              Row("power [W]", [power(r, s) for r, s in zip(runs, sent)])],
        legend=[LegendEntry("true temperature", OUTPUT), LegendEntry("reading (gaps: NaN)", MEASURED),
                LegendEntry("set-point", SETPOINT), LegendEntry("heater power (gaps: NaN)", ACTUATOR),
                LegendEntry("0 and full power", LIMIT), LegendEntry("dropout", EVENT)],
    )
