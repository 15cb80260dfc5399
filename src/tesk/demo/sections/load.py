"""Load disturbance: the joints hold their position while a payload's torque comes and goes."""

from __future__ import annotations

from typing import Any

import numpy as np

from tesk.demo.metrics import Table, fmt, integral_of_absolute, peak
from tesk.demo.picture import (
    ACTUATOR, EVENT, LIMIT, OUTPUT, SETPOINT, LegendEntry, Page, Panel, Row, Section, draw_events, draw_limits,
    draw_lines,
)
from tesk.demo.plants import JOINT_DT, Machines
from tesk.demo.simulation import Run, closed_loop, joint_pid, joint_plant

NAME = "load"
TITLE = "Load disturbance: a payload's torque on joints holding position"
CLAIM = "the integral term removes the offset a payload leaves under PD control, within the torque limit"

SAMPLES = 3000
ON, OFF = 500, 2000  # the payload is picked up and put down, as sample indices
LOAD_SHARE = 0.4  # of each motor's torque limit
VARIANTS = [("PD (ki = 0): no integral term", 0.0), ("PID", 1.0)]


def load_torque(limit: np.ndarray) -> np.ndarray:
    """(samples, joints): the payload's torque on each joint while it is held [N·m]."""
    k = np.arange(SAMPLES)[:, None]
    return np.where((k >= ON) & (k < OFF), -LOAD_SHARE * limit, 0.0)


def run(machines: Machines) -> Section:
    joints = machines.joints
    high = joints.torque_limit
    load = load_torque(joints.torque_limit)
    runs = []
    for label, integral in VARIANTS:
        pid = joint_pid(joints, ki=integral * joints.gains()["ki"])
        runs.append(closed_loop(label, pid, joint_plant(joints), 0.0, SAMPLES, disturbance=load))
    held = slice(OFF - 200, OFF)  # the last 0.2 s with the payload
    offset = [np.abs(run.y[held]).mean(axis=0) for run in runs]
    deviation = [peak(run.y[ON:]) for run in runs]
    iae = [integral_of_absolute(run.y[ON:], JOINT_DT) for run in runs]
    header = ["joint", "load [N·m]", *(f"{h} {tag}" for tag in ("PD", "PID") for h in
                                       ("peak [mrad]", "offset [mrad]", "IAE [mrad·s]"))]
    rows = [[name, fmt(LOAD_SHARE * joints.torque_limit[j]),
             *(fmt(1e3 * v[j]) for r in range(2) for v in (deviation[r], offset[r], iae[r]))]
            for j, name in enumerate(joints.names())]
    lines = [
        f"  each joint holds 0 rad; at {ON * JOINT_DT:g} s a payload loads it with {LOAD_SHARE:.0%} of its motor's "
        f"torque limit, released at {OFF * JOINT_DT:g} s",
        "  offset: mean |angle| over the last 0.2 s with the payload",
        *Table(header, rows).lines(),
    ]
    facts = {"offset PD": float(offset[0].max()), "offset PID": float(offset[1].max()),
             "peak PD": float(deviation[0].max()), "peak PID": float(deviation[1].max()),
             "torque over limit PID": float((peak(runs[1].u) / high).max())}
    return Section(NAME, TITLE, lines, page(runs, load, 0, joints.names()[0], float(high[0]), offset), facts)


def page(runs: list[Run], load: np.ndarray, j: int, name: str, limit: float, offset: list[np.ndarray]) -> Page:
    def angle(run: Run, offset: float) -> Panel:
        def draw(ax: Any) -> None:
            draw_lines(ax, run.t, (run.r[:, j] * 1e3, SETPOINT), (run.y[:, j] * 1e3, OUTPUT))
            draw_events(ax, ON * JOINT_DT, OFF * JOINT_DT)
        return Panel(f"{name}: angle, offset under load {fmt(offset * 1e3)} mrad", draw)

    def torque(run: Run) -> Panel:
        def draw(ax: Any) -> None:
            draw_lines(ax, run.t, (run.u[:, j], ACTUATOR), (-load[:, j], {"color": "k", "lw": 0.8, "ls": ":"}))
            draw_limits(ax, -limit, limit)
        return Panel(f"{name}: motor torque, limit ±{fmt(limit)} N·m", draw)

    return Page(
        columns=[run.label for run in runs],
        rows=[Row("angle [mrad]", [angle(r, float(o[j])) for r, o in zip(runs, offset)]),
              Row("torque [N·m]", [torque(r) for r in runs])],
        legend=[LegendEntry("angle", OUTPUT), LegendEntry("set-point", SETPOINT), LegendEntry("motor torque", ACTUATOR),
                LegendEntry("torque that cancels the load", {"color": "k", "lw": 0.8, "ls": ":"}),
                LegendEntry("torque limit", LIMIT), LegendEntry("payload on / off", EVENT)],
    )
