"""Bumpless transfer on the heating zones: manual to automatic, and a scheduled change of the gains."""

from __future__ import annotations

from typing import Any

import numpy as np

from tesk.demo.metrics import Table, fmt, peak
from tesk.demo.picture import (
    ACTUATOR, EVENT, LIMIT, OUTPUT, SETPOINT, LegendEntry, Page, Panel, Row, Section, draw_events, draw_limits,
    draw_lines,
)
from tesk.demo.plants import AMBIENT, ZONE_DT, Machines, Zones
from tesk.demo.simulation import Run, closed_loop, held_input, joined, zone_pid, zone_plant

NAME = "bumpless"
TITLE = "Bumpless transfer: heating zones from manual to automatic, and a scheduled gain change"
CLAIM = "reset(output=) and bumpless=True keep the heater power continuous where a plain switch jumps"

MANUAL = 1200  # samples in manual, then automatic
AUTOMATIC = 1200
MANUAL_SHARE = 0.3  # of full power, held by the operator
STEP_AFTER = 600  # samples into automatic, the set-point rises
STEP = 15.0  # [K]
SCHEDULE_SAMPLES = 1200
SCHEDULE_AT = 600  # samples after the start, at the set-point, the gains switch to those of the upper range
SCHEDULE_SETPOINT = 75.0  # [K above ambient]
SCHEDULE_KP = 0.5  # the upper range's kp, as a share of the lower range's
SETPOINT_WEIGHT = 0.5  # so that P is not zero at the set-point: P = kp·(b·r − y)


def manual_to_automatic(zones: Zones, reset: bool) -> Run:
    """The operator holds the heaters, then switches to automatic at the temperature reached."""
    plant = zone_plant(zones)
    high = zones.heater_power
    manual = held_input(plant, MANUAL_SHARE * high, MANUAL)
    held = manual.y[-1].reshape(zones.shape)  # the set-point: where the operator hands over
    pid = zone_pid(zones)
    if reset:
        pid.reset(output=MANUAL_SHARE * high, setpoint=held, measurement=held)
    k = np.arange(AUTOMATIC).reshape(-1, *([1] * len(zones.shape)))
    r = held + np.where(k >= STEP_AFTER, STEP, 0.0)
    label = "reset(output=manual power)" if reset else "no reset: a fresh controller"
    automatic = closed_loop(label, pid, plant, r, AUTOMATIC, start=MANUAL * ZONE_DT)
    return joined(label, manual, automatic)


def gain_change(zones: Zones, bumpless: bool) -> Run:
    plant = zone_plant(zones)
    pid = zone_pid(zones, setpoint_weight=SETPOINT_WEIGHT, bumpless=bumpless)
    label = f"bumpless={bumpless}"
    lower = closed_loop(label, pid, plant, SCHEDULE_SETPOINT, SCHEDULE_AT)
    pid.kp = SCHEDULE_KP * zones.gains()["kp"]
    upper = closed_loop(label, pid, plant, SCHEDULE_SETPOINT, SCHEDULE_SAMPLES - SCHEDULE_AT,
                        start=SCHEDULE_AT * ZONE_DT)
    return joined(label, lower, upper)


def jump(u: np.ndarray, at: int) -> np.ndarray:
    """|Δu| across the switch, per loop."""
    change: np.ndarray = np.abs(u[at] - u[at - 1])
    return change


def run(machines: Machines) -> Section:
    zones = machines.zones
    transfer = [manual_to_automatic(zones, reset) for reset in (False, True)]
    scheduled = [gain_change(zones, bumpless) for bumpless in (False, True)]
    transfer_jump = [jump(r.u, MANUAL) for r in transfer]
    dip = [peak((r.r - r.y)[MANUAL:MANUAL + STEP_AFTER]) for r in transfer]
    schedule_jump = [jump(r.u, SCHEDULE_AT) for r in scheduled]
    header = ["zone", "manual->auto jump [W]: fresh", "reset", "dip [K]: fresh", "reset",
              "gain change jump [W]: bumpless=False", "True"]
    rows = [[name, fmt(transfer_jump[0][j]), fmt(transfer_jump[1][j]), fmt(dip[0][j]), fmt(dip[1][j]),
             fmt(schedule_jump[0][j]), fmt(schedule_jump[1][j])] for j, name in enumerate(zones.names())]
    lines = [
        f"  manual: the heaters held at {MANUAL_SHARE:.0%} of full power for {MANUAL * ZONE_DT:g} s, then automatic "
        f"at the temperature reached; +{STEP:g} K after {STEP_AFTER * ZONE_DT:g} s more",
        f"  gain change: at {AMBIENT + SCHEDULE_SETPOINT:g} °C with setpoint_weight={SETPOINT_WEIGHT:g}, kp falls to "
        f"{SCHEDULE_KP:g} x at {SCHEDULE_AT * ZONE_DT:g} s (the upper range's gains)",
        "  jump: |Δ heater power| across the switch; dip: largest |set-point - temperature| before the set-point step",
        *Table(header, [*rows[:6], [f"worst of {len(rows)}", *(fmt(float(v.max())) for v in
                                                           (*transfer_jump, *dip, *schedule_jump))]]).lines(),
    ]
    facts = {"transfer jump fresh": float(transfer_jump[0].min()), "transfer jump reset": float(transfer_jump[1].max()),
             "dip fresh": float(dip[0].min()), "dip reset": float(dip[1].max()),
             "schedule jump off": float(schedule_jump[0].min()), "schedule jump on": float(schedule_jump[1].max())}
    shown = 0
    name = zones.names()[shown]
    numbers = [(float(a[shown]), float(b[shown])) for a, b in zip(transfer_jump, schedule_jump)]
    return Section(NAME, TITLE, lines, page(transfer, scheduled, shown, name, zones.power_range(), numbers), facts)


def page(transfer: list[Run], scheduled: list[Run], j: int, name: str, limits: tuple[float, float],
         numbers: list[tuple[float, float]]) -> Page:
    def temperature(run: Run, at: float, what: str) -> Panel:
        def draw(ax: Any) -> None:
            draw_lines(ax, run.t, (AMBIENT + run.r[:, j], SETPOINT), (AMBIENT + run.y[:, j], OUTPUT))
            draw_events(ax, at)
        return Panel(f"{name}: {what}", draw)

    def power(run: Run, at: float, size: float) -> Panel:
        def draw(ax: Any) -> None:
            draw_lines(ax, run.t, (run.u[:, j], ACTUATOR))
            draw_limits(ax, *limits)
            draw_events(ax, at)
        return Panel(f"{name}: heater power, jump {fmt(size)} W at the switch", draw)

    switch, schedule = MANUAL * ZONE_DT, SCHEDULE_AT * ZONE_DT
    return Page(
        columns=["without: a fresh controller / bumpless=False", "with: reset(output=) / bumpless=True"],
        rows=[Row("temperature [°C]", [temperature(r, switch, "manual, then automatic") for r in transfer]),
              Row("power [W]", [power(r, switch, a) for r, (a, _) in zip(transfer, numbers)]),
              Row("temperature [°C]", [temperature(r, schedule, f"at the set-point, kp x {SCHEDULE_KP:g} at the switch") for r in scheduled]),
              Row("power [W]", [power(r, schedule, b) for r, (_, b) in zip(scheduled, numbers)])],
        legend=[LegendEntry("temperature", OUTPUT), LegendEntry("set-point (automatic)", SETPOINT),
                LegendEntry("heater power", ACTUATOR), LegendEntry("0 and full power", LIMIT),
                LegendEntry("switch", EVENT)],
    )
