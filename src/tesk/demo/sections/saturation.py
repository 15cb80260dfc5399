"""Actuator saturation: the joints' torque-limited motors on large set-point steps, with and without anti-windup."""

from __future__ import annotations

from typing import Any

import numpy as np

from tesk.demo.metrics import Table, fmt, fmt_percent, share_at_limit, step_response, worst
from tesk.demo.picture import (
    INTEGRAL, LIMIT, OUTPUT, SETPOINT, ACTUATOR, LegendEntry, Page, Panel, Row, Section, draw_limits, draw_lines,
)
from tesk.demo.plants import JOINT_DT, Machines
from tesk.demo.simulation import Run, closed_loop, joint_pid, joint_plant

NAME = "saturation"
TITLE = "Actuator saturation: set-point steps beyond the motors' torque, with and without anti-windup"
CLAIM = "without anti-windup the integral winds up while the motor sits at its limit and the joints overshoot far; with it they do not"

SAMPLES = 3000
FIRST, SECOND = 100, 1600  # the set-point steps, as sample indices
# [rad]: a 14° move and back to 6°, which every joint makes within its travel even without
# anti-windup; the raw step still asks several times the motor's torque, so the motor saturates.
MOVES = (0.25, 0.1)
ANGLE_WINDOW = (-0.05, 0.5)  # [rad]
VARIANTS = [
    ("anti_windup='none'", "none"),
    ("anti_windup='clamping'", "clamping"),
    ("anti_windup='back_calculation' (default)", "back_calculation"),
]


def setpoints() -> np.ndarray:
    k = np.arange(SAMPLES)
    return np.where(k < FIRST, 0.0, np.where(k < SECOND, MOVES[0], MOVES[1]))


def run(machines: Machines) -> Section:
    joints = machines.joints
    low, high = joints.limits()
    r = np.repeat(setpoints()[:, None], joints.count, axis=1)
    runs = [
        closed_loop(label, joint_pid(joints, anti_windup=mode), joint_plant(joints), r, SAMPLES)
        for label, mode in VARIANTS
    ]
    overshoot = [np.fmax(first.overshoot, second.overshoot) for first, second in (steps(run) for run in runs)]
    settling = [steps(run)[0].settling for run in runs]
    shown = int(np.nanargmax(overshoot[0]))  # where windup does the most harm
    lines = [
        "  the joints' PID gains (triple pole at -12..-30 rad/s), raw set-point steps of "
        f"{MOVES[0]:g} rad and back to {MOVES[1]:g} rad;",
        f"  motors limited to ±{fmt(high[0])} .. ±{fmt(high[-1])} N·m; anti_windup is the only difference",
        *table(joints.names(), runs, overshoot, settling, low, high).lines(),
    ]
    facts = {f"overshoot {mode}": worst(o) for (_, mode), o in zip(VARIANTS, overshoot)}
    facts |= {f"integral range {mode}": float(np.ptp(r.i[:, shown])) for (_, mode), r in zip(VARIANTS, runs)}
    facts["peak angle none"] = float(np.max(np.abs(runs[0].y)))
    shown_overshoot = [float(o[shown]) for o in overshoot]
    figure = page(runs, shown_overshoot, shown, joints.names()[shown], float(low[shown]), float(high[shown]))
    return Section(NAME, TITLE, lines, figure, facts)


def steps(run: Run) -> tuple[Any, Any]:
    y = run.y
    return (step_response(y[FIRST:SECOND], 0.0, MOVES[0], JOINT_DT),
            step_response(y[SECOND:], MOVES[0], MOVES[1], JOINT_DT))


def table(names: list[str], runs: list[Run], overshoot: list[np.ndarray], settling: list[np.ndarray],
          low: np.ndarray, high: np.ndarray) -> Table:
    header = ["joint", "anti_windup", "overshoot", "settling [s]", "at limit", "I range [N·m]"]
    rows = []
    for j, name in enumerate(names):
        for v, ((_, mode), run) in enumerate(zip(VARIANTS, runs)):
            at_limit = share_at_limit(run.u[:, j:j + 1], low[j], high[j])[0]
            rows.append([name if v == 0 else "", mode, fmt_percent(overshoot[v][j]), fmt(settling[v][j]),
                         f"{at_limit:.0%}", f"{fmt(run.i[:, j].min())} .. {fmt(run.i[:, j].max())}"])
    return Table(header, rows)


def page(runs: list[Run], overshoot: list[float], j: int, name: str, low: float, high: float) -> Page:
    def tracking(run: Run, overshoot: float) -> Panel:
        return Panel(f"{name}: angle, overshoot {fmt_percent(overshoot)}",
                     lambda ax: draw_lines(ax, run.t, (run.r[:, j], SETPOINT), (run.y[:, j], OUTPUT)))

    def torque(run: Run) -> Panel:
        def draw(ax: Any) -> None:
            draw_lines(ax, run.t, (run.u[:, j], ACTUATOR))
            draw_limits(ax, low, high)
        return Panel(f"{name}: motor torque, limited to ±{fmt(high)} N·m", draw)

    def integral(run: Run) -> Panel:
        span = f"{fmt(run.i[:, j].min())} .. {fmt(run.i[:, j].max())} N·m"
        return Panel(f"{name}: integral term, {span}", lambda ax: draw_lines(ax, run.t, (run.i[:, j], INTEGRAL)))

    return Page(
        columns=[run.label for run in runs],
        rows=[Row("angle [rad]", [tracking(r, o) for r, o in zip(runs, overshoot)], ylim=ANGLE_WINDOW),
              Row("torque [N·m]", [torque(r) for r in runs]),
              Row("integral [N·m]", [integral(r) for r in runs], share_y=False)],
        legend=[LegendEntry("angle", OUTPUT), LegendEntry("set-point", SETPOINT), LegendEntry("torque", ACTUATOR),
                LegendEntry("torque limit", LIMIT), LegendEntry("integral term", INTEGRAL)],
    )


