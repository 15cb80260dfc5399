"""Set-point weighting: one set-point step with and without derivative kick, and with a weighted P."""

from __future__ import annotations

from typing import Any

import numpy as np

from tesk.demo.metrics import Table, fmt, fmt_percent, peak, step_response
from tesk.demo.picture import (
    ACTUATOR, LIMIT, OUTPUT, SETPOINT, LegendEntry, Page, Panel, Row, Section, draw_limits, draw_lines,
)
from tesk.demo.plants import JOINT_DT, Machines
from tesk.demo.simulation import Run, closed_loop, joint_pid, joint_plant

NAME = "weighting"
TITLE = "Set-point weighting: a set-point step with and without derivative kick"
CLAIM = "derivative on the measurement takes the kick off the torque limit; b = 0.5 also ends the overshoot"

SAMPLES = 1000
STEP_AT = 100
P_KICK = 0.3  # the step's size is what gives a proportional kick of this share of the torque limit
KICK_WINDOW = 5  # samples after the step in which the kick is measured
VARIANTS = [
    ("derivative_weight=1: D on the error", {"derivative_weight": 1.0}),
    ("derivative_weight=0 (default): D on the measurement", {}),
    ("... and setpoint_weight=0.5", {"setpoint_weight": 0.5}),
]


def run(machines: Machines) -> Section:
    joints = machines.joints
    high = joints.torque_limit
    gains = joints.gains()
    size = P_KICK * joints.torque_limit / gains["kp"]
    r = np.where(np.arange(SAMPLES)[:, None] >= STEP_AT, size, 0.0)
    runs = [closed_loop(label, joint_pid(joints, **options), joint_plant(joints), r, SAMPLES)
            for label, options in VARIANTS]
    kick = [peak(run.u[STEP_AT:STEP_AT + KICK_WINDOW]) / high for run in runs]
    response = [step_response(run.y[STEP_AT:], 0.0, size, JOINT_DT) for run in runs]
    header = ["joint", "step [mrad]", *(f"{h} {tag}" for tag in ("c=1", "c=0", "b=0.5") for h in ("kick", "overshoot")),
              "rise [ms] c=0", "b=0.5"]
    rows = [[name, fmt(1e3 * size[j]),
             *(cell for v in range(3) for cell in (f"{kick[v][j]:.0%}", fmt_percent(response[v].overshoot[j]))),
             fmt(1e3 * response[1].rise[j]), fmt(1e3 * response[2].rise[j])]
            for j, name in enumerate(joints.names())]
    lines = [
        f"  a raw set-point step at {STEP_AT * JOINT_DT:g} s, sized for a proportional kick of {P_KICK:.0%} of the "
        "torque limit;",
        f"  kick: largest |torque| in the {KICK_WINDOW} samples after the step, as a share of the limit; "
        "c: derivative_weight, b: setpoint_weight",
        *Table(header, rows).lines(),
    ]
    facts = {f"kick {i}": float(k.max()) for i, k in enumerate(kick)}
    facts |= {f"overshoot {i}": float(np.nanmax(r.overshoot)) for i, r in enumerate(response)}
    shown = 0
    return Section(NAME, TITLE, lines,
                   page(runs, shown, joints.names()[shown], float(high[shown]),
                        [(float(k[shown]), float(r.overshoot[shown])) for k, r in zip(kick, response)]), facts)


def page(runs: list[Run], j: int, name: str, limit: float, numbers: list[tuple[float, float]]) -> Page:
    def angle(run: Run, overshoot: float) -> Panel:
        return Panel(f"{name}: angle, overshoot {fmt_percent(overshoot)}",
                     lambda ax: draw_lines(ax, run.t, (1e3 * run.r[:, j], SETPOINT), (1e3 * run.y[:, j], OUTPUT)))

    def torque(run: Run, kick: float) -> Panel:
        def draw(ax: Any) -> None:
            draw_lines(ax, run.t, (run.u[:, j], ACTUATOR))
            draw_limits(ax, -limit, limit)
        return Panel(f"{name}: motor torque, kick {kick:.0%} of the limit", draw)

    return Page(
        columns=[run.label for run in runs],
        rows=[Row("angle [mrad]", [angle(r, o) for r, (_, o) in zip(runs, numbers)]),
              Row("torque [N·m]", [torque(r, k) for r, (k, _) in zip(runs, numbers)])],
        legend=[LegendEntry("angle", OUTPUT), LegendEntry("set-point", SETPOINT), LegendEntry("motor torque", ACTUATOR),
                LegendEntry("torque limit", LIMIT)],
    )
