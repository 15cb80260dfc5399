"""Measurement noise: encoder noise through the derivative term, with and without its filter."""

from __future__ import annotations

from typing import Any

import numpy as np

from tesk.demo.metrics import Table, fmt, rms
from tesk.demo.picture import (
    ACTUATOR, LIMIT, OUTPUT, LegendEntry, Page, Panel, Row, Section, draw_limits, draw_lines,
)
from tesk.demo.plants import JOINT_DT, Machines, smooth_move
from tesk.demo.simulation import Run, closed_loop, joint_pid, joint_plant, time_axis

NAME = "noise"
TITLE = "Measurement noise: encoder noise through the derivative, with and without the derivative filter"
CLAIM = "a derivative filter of Td/10 cuts the torque noise several-fold, and the joints track about as well"

SAMPLES = 2000
NOISE = 2e-4  # standard deviation of the encoder noise [rad]
FILTER_RATIO = 10.0  # derivative_filter = Td / FILTER_RATIO, Td = kd / kp
MOVE = (0.3, 0.5, 0.6)  # start [s], duration [s], distance [rad]
AT_REST = 1300  # from this sample on the joints hold the end of the move


def run(machines: Machines) -> Section:
    joints = machines.joints
    high = joints.torque_limit
    gains = joints.gains()
    t = time_axis(SAMPLES, JOINT_DT)
    reference = smooth_move(np.zeros(joints.count), np.full(joints.count, MOVE[2]), MOVE[0], MOVE[1], t)
    noise = NOISE * machines.noise_source().standard_normal((SAMPLES, joints.count))
    filters: dict[str, Any] = {"derivative_filter=0: unfiltered": 0.0,
               f"derivative_filter=Td/{FILTER_RATIO:g}": gains["kd"] / gains["kp"] / FILTER_RATIO}
    runs, torque_noise, error = [], [], []
    for label, tf in filters.items():
        noisy = closed_loop(label, joint_pid(joints, derivative_filter=tf), joint_plant(joints), reference, SAMPLES,
                            noise=noise)
        clean = closed_loop(label, joint_pid(joints, derivative_filter=tf), joint_plant(joints), reference, SAMPLES)
        runs.append(noisy)
        torque_noise.append(rms(noisy.u - clean.u))
        error.append(rms((noisy.r - (noisy.y - noise))[AT_REST:]))  # against the true angle
    header = ["joint", "Tf [ms]", "torque noise, unfiltered [N·m]", "filtered [N·m]", "ratio",
              "error at rest, unfiltered [µrad]", "filtered [µrad]"]
    tf_values = np.broadcast_to(list(filters.values())[1], (joints.count,))
    rows = [[name, fmt(1e3 * tf_values[j]), fmt(torque_noise[0][j]), fmt(torque_noise[1][j]),
             fmt(torque_noise[0][j] / torque_noise[1][j]), fmt(1e6 * error[0][j]), fmt(1e6 * error[1][j])]
            for j, name in enumerate(joints.names())]
    lines = [
        f"  a move of {MOVE[2]:g} rad in {MOVE[1]:g} s; the encoder reads the angle with noise of "
        f"{NOISE * 1e3:g} mrad RMS",
        "  torque noise: RMS of the torque minus that of the same loop without noise;",
        f"  error at rest: RMS of reference - true angle from {AT_REST * JOINT_DT:g} s on",
        *Table(header, rows).lines(),
    ]
    facts = {"noise ratio": float((torque_noise[0] / torque_noise[1]).min()),
             "error unfiltered": float(error[0].max()), "error filtered": float(error[1].max())}
    shown = 0
    return Section(NAME, TITLE, lines, page(runs, noise, shown, joints.names()[shown], float(high[shown]),
                                           [float(n[shown]) for n in torque_noise]), facts)


def page(runs: list[Run], noise: np.ndarray, j: int, name: str, limit: float, torque_noise: list[float]) -> Page:
    def error(run: Run) -> Panel:
        true_error = 1e3 * (run.r[:, j] - (run.y[:, j] - noise[:, j]))
        return Panel(f"{name}: tracking error (of the true angle)", lambda ax: draw_lines(ax, run.t, (true_error, OUTPUT)))

    def torque(run: Run, spread: float) -> Panel:
        def draw(ax: Any) -> None:
            draw_lines(ax, run.t, (run.u[:, j], ACTUATOR))
            draw_limits(ax, -limit, limit)
        return Panel(f"{name}: motor torque, noise {fmt(spread)} N·m RMS", draw)

    return Page(
        columns=[run.label for run in runs],
        rows=[Row("error [mrad]", [error(r) for r in runs]),
              Row("torque [N·m]", [torque(r, s) for r, s in zip(runs, torque_noise)])],
        legend=[LegendEntry("reference − true angle", OUTPUT),
                LegendEntry("motor torque", ACTUATOR), LegendEntry("torque limit", LIMIT)],
    )
