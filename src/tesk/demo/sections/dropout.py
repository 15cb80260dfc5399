"""A sensor dropout: the zones' thermocouples read NaN for a while, with on_invalid='nan' and 'hold'."""

from __future__ import annotations

import copy
from typing import Any

import numpy as np

from tesk.demo.metrics import Table, fmt, nonfinite_count, peak
from tesk.demo.picture import (
    ACTUATOR, EVENT, LIMIT, MEASURED, OUTPUT, SETPOINT, LegendEntry, Page, Panel, Row, Section, draw_events,
    draw_limits, draw_lines,
)
from tesk.demo.plants import AMBIENT, ZONE_DT, Machines, Zones
from tesk.demo.simulation import Run, closed_loop, held_input, joined, zone_pid, zone_plant

NAME = "dropout"
TITLE = "Sensor dropout: the thermocouples read NaN for 90 s, and a cold load enters the zones meanwhile"
CLAIM = ("on_invalid='hold' keeps the heaters at their last power through a dropout, blind to a load change, "
         "where 'nan' sends NaN to the heaters")

SAMPLES = 1200
SETPOINT_RISE = 75.0  # [K above ambient]
LOST = (400, 490)  # the samples without a reading
LOAD_AT = 430  # a cold charge enters every zone and stays, 30 s into the dropout
LOAD = -300.0  # [W]: the heat it draws, a plant input disturbance


def load(first: int, end: int, loops: tuple[int, ...]) -> np.ndarray:
    """The load's heat flow over the samples [first, end), one row per step."""
    k = np.arange(first, end).reshape((-1,) + (1,) * len(loops))
    return np.where(k >= LOAD_AT, LOAD, 0.0) + np.zeros((end - first,) + loops)


def warm_up(zones: Zones, label: str, policy: str, dropout: bool) -> tuple[Run, np.ndarray]:
    """The warm-up in three calls (before, during and after the dropout), and the true temperature.

    The readings are NaN during the dropout, so the true temperature there comes from a copy of
    the plant given what the heaters got: with 'hold', each heater's last power (and the load).
    """
    pid = zone_pid(zones, on_invalid=policy)
    plant = zone_plant(zones)
    before = closed_loop(label, pid, plant, SETPOINT_RISE, LOST[0])
    shadow = copy.deepcopy(plant)
    inside = load(LOST[0], LOST[1], zones.shape)
    during = closed_loop(label, pid, plant, SETPOINT_RISE, LOST[1] - LOST[0], disturbance=inside,
                         noise=np.nan if dropout else None, start=LOST[0] * ZONE_DT)
    after = closed_loop(label, pid, plant, SETPOINT_RISE, SAMPLES - LOST[1], disturbance=LOAD,
                        start=LOST[1] * ZONE_DT)
    whole = joined(label, joined(label, before, during), after)
    true = whole.y.copy()
    held = during.u[0]
    if np.all(np.isfinite(held)) and np.all(during.u == held):
        true[LOST[0]:LOST[1]] = held_input(shadow, held.reshape(zones.shape), LOST[1] - LOST[0],
                                           disturbance=inside).y
    else:
        true[LOST[0]:LOST[1]] = np.where(np.isfinite(during.u), during.y, np.nan)  # unknown once NaN got in
    return whole, true


def run(machines: Machines) -> Section:
    zones = machines.zones
    low, high = zones.power_range()
    variants = [("no dropout", "nan", False), ("on_invalid='nan' (default)", "nan", True),
                ("on_invalid='hold'", "hold", True)]
    runs, temperatures = [], []
    for label, policy, dropout in variants:
        whole, true = warm_up(zones, label, policy, dropout)
        runs.append(whole)
        temperatures.append(true)
    sent = [nonfinite_count(run.u) for run in runs]
    lost = [~np.isfinite(t[-1]) for t in temperatures]
    # The largest drop below the set-point from the load on: what the loop with its readings lets
    # through, and what holding the power blind through the dropout costs.
    drop = [peak(np.fmin(t[LOAD_AT:] - SETPOINT_RISE, 0.0)) for t in temperatures]
    recovered = [np.abs(t[-1] - SETPOINT_RISE) for t in temperatures]
    header = ["zone", "NaN sent to the heater: 'nan'", "'hold'", "largest drop [K]: with readings", "'hold'",
              "|ϑ - set-point| at the end [K]: 'hold'"]
    rows = [[name, f"{sent[1][j]}", f"{sent[2][j]}", fmt(drop[0][j]), fmt(drop[2][j]), fmt(recovered[2][j])]
            for j, name in enumerate(zones.names())]
    lines = [
        f"  the zones warm from ambient to {AMBIENT + SETPOINT_RISE:g} °C and hold it; every reading from "
        f"{LOST[0] * ZONE_DT:g} s to {LOST[1] * ZONE_DT:g} s is NaN, and at {LOAD_AT * ZONE_DT:g} s a cold load "
        f"starts to draw {-LOAD:g} W from every zone",
        *Table(header, rows[:6]).lines(),
        f"  ... ({len(rows)} zones in all)",
        f"  zones whose heater got NaN, and whose state the simulation loses from then on: {int(lost[1].sum())} "
        f"with 'nan', {int(lost[2].sum())} with 'hold'",
    ]
    facts = {"sent nan": float(sent[1].min()), "sent hold": float(sent[2].max()),
             "lost nan": float(lost[1].sum()), "lost hold": float(lost[2].sum()),
             "drop readings": float(drop[0].max()), "drop hold": float(drop[2].max()),
             "drop hold least": float(np.min(drop[2] - drop[0])), "recovered hold": float(recovered[2].max())}
    shown = 0
    figure = page(runs, temperatures, shown, zones.names()[shown], (low, high), [int(s[shown]) for s in sent])
    return Section(NAME, TITLE, lines, figure, facts)


def page(runs: list[Run], temperatures: list[np.ndarray], j: int, name: str, limits: tuple[float, float],
         sent: list[int]) -> Page:
    def temperature(run: Run, true: np.ndarray) -> Panel:
        lost = np.flatnonzero(~np.isfinite(true[:, j]))
        state = f", unknown from {fmt(run.t[lost[0]])} s on" if len(lost) else ""
        def draw(ax: Any) -> None:
            draw_lines(ax, run.t, (AMBIENT + run.r[:, j], SETPOINT), (AMBIENT + true[:, j], OUTPUT),
                       (AMBIENT + run.y[:, j], MEASURED))
            draw_events(ax, LOST[0] * ZONE_DT, LOST[1] * ZONE_DT)
            ax.axvline(LOAD_AT * ZONE_DT, color="0.3", linestyle=":", linewidth=1.0)
        return Panel(f"{name}: temperature{state}", draw)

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
                LegendEntry("0 and full power", LIMIT), LegendEntry("dropout (dotted: the load arrives)", EVENT)],
    )
