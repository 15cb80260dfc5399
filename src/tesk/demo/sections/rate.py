"""The output rate limit: heating zones whose heater power may rise or fall only so fast."""

from __future__ import annotations

from typing import Any

import numpy as np

from tesk.demo.metrics import Table, fmt, fmt_percent, largest_rate, step_response
from tesk.demo.picture import (
    ACTUATOR, LIMIT, OUTPUT, SETPOINT, LegendEntry, Page, Panel, Row, Section, draw_limits, draw_lines,
)
from tesk.demo.plants import AMBIENT, ZONE_DT, Machines
from tesk.demo.simulation import Run, closed_loop, zone_pid, zone_plant

NAME = "rate"
CLAIM = "output_rate_limit bounds the heater's ramp, and the anti-windup tracks the ramp: no windup against it"

SAMPLES = 600
SETPOINT_RISE = 75.0  # [K above ambient]
RATE = 50.0  # [W/s]: full power in 40 s, as heating elements that must not see thermal shock
TITLE = f"Output rate limit: heater power that may change by at most {RATE:g} W/s"
VARIANTS: list[tuple[str, dict[str, Any]]] = [
    ("no rate limit", {}),
    (f"output_rate_limit={RATE:g} W/s", {"output_rate_limit": RATE}),
    ("... with anti_windup='none'", {"output_rate_limit": RATE, "anti_windup": "none"}),
]


def run(machines: Machines) -> Section:
    zones = machines.zones
    low, high = zones.power_range()
    runs = []
    for label, options in VARIANTS:
        pid = zone_pid(zones, **options)
        pid.reset(output=0.0, setpoint=0.0, measurement=0.0)  # the heaters are off: the ramp starts from 0
        runs.append(closed_loop(label, pid, zone_plant(zones), SETPOINT_RISE, SAMPLES))
    rates = [largest_rate(np.vstack([np.zeros((1, run.u.shape[1])), run.u]), ZONE_DT) for run in runs]  # from off
    responses = [step_response(run.y, 0.0, SETPOINT_RISE, ZONE_DT) for run in runs]
    tags = ("free", "limited", "limited, no anti-windup")
    header = ["zone", *(f"{h} {tag}" for tag in tags for h in ("rate [W/s]", "overshoot"))]
    rows = [[name, *(cell for v in range(3) for cell in (fmt(rates[v][j]), fmt_percent(responses[v].overshoot[j])))]
            for j, name in enumerate(zones.names())]
    lines = [
        f"  from ambient to {AMBIENT + SETPOINT_RISE:g} °C, heaters from 0 to {high:g} W, off before the start "
        "(reset(output=0)); the zones' PI gains;",
        "  rate: the largest |Δ power|/h; the third run has anti_windup='none', so its integral winds up",
        "  against the power limit and the rate",
        *Table(header, rows[:6]).lines(),
        f"  ... ({len(rows)} zones in all)",
    ]
    facts = {f"largest rate {tag}": float(r.max()) for tag, r in zip(tags, rates)}
    facts |= {f"overshoot {tag}": float(np.nanmax(r.overshoot)) for tag, r in zip(tags, responses)}
    shown = 0
    numbers = [(float(r[shown]), float(s.overshoot[shown])) for r, s in zip(rates, responses)]
    return Section(NAME, TITLE, lines, page(runs, shown, zones.names()[shown], (low, high), numbers), facts)


def page(runs: list[Run], j: int, name: str, limits: tuple[float, float], numbers: list[tuple[float, float]]) -> Page:
    def temperature(run: Run, overshoot: float) -> Panel:
        return Panel(f"{name}: temperature, overshoot {fmt_percent(overshoot)}",
                     lambda ax: draw_lines(ax, run.t, (AMBIENT + run.r[:, j], SETPOINT),
                                           (AMBIENT + run.y[:, j], OUTPUT)))

    def power(run: Run) -> Panel:
        def draw(ax: Any) -> None:
            draw_lines(ax, run.t, (run.u[:, j], ACTUATOR))
            draw_limits(ax, *limits)
        return Panel(f"{name}: heater power", draw)

    def slope(run: Run, largest: float) -> Panel:
        def draw(ax: Any) -> None:
            draw_lines(ax, run.t, (np.diff(run.u[:, j], prepend=0.0) / ZONE_DT, ACTUATOR))
            draw_limits(ax, -RATE, RATE)
        return Panel(f"{name}: rate of the heater power, largest {fmt(largest)} W/s", draw)

    return Page(
        columns=[run.label for run in runs],
        rows=[Row("temperature [°C]", [temperature(r, o) for r, (_, o) in zip(runs, numbers)]),
              Row("power [W]", [power(r) for r in runs]),
              Row("rate [W/s]", [slope(r, g) for r, (g, _) in zip(runs, numbers)], ylim=(-4 * RATE, 4 * RATE))],
        legend=[LegendEntry("temperature", OUTPUT), LegendEntry("set-point", SETPOINT),
                LegendEntry("heater power, its rate", ACTUATOR), LegendEntry(f"power range; rate limit ±{RATE:g} W/s", LIMIT)],
    )
