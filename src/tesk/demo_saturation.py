"""Actuator saturation: tesk.servon's PIDController with its output clipped in user code against
tesk.control.PID with output limits and anti-windup, on the demo's plants.

* The demo's robot-arm joints get a torque limit (±30 N·m by default). PIDController's command is
  clipped before it reaches the joint; its integral keeps integrating the error the clipped torque
  cannot remove (windup) and the joint overshoots far past each set-point. PID is given the limit
  and back-calculation: the integral is pulled back while the torque is at its limit.
* A 4 x 6 grid of heating zones gets a 0..P_max power range: heaters cannot cool, so every
  downward set-point step saturates at 0 W. Clipped, the integral winds down far below zero
  while the zone cools, and the zone then undershoots; PID tracks the limit instead.

Both controllers see the same gains, set-points and exactly discretised (zero-order hold) plants;
PID uses the same law otherwise (derivative on the error, c = 1), so the difference is the
saturation handling alone. Run ``python -m tesk.demo_saturation`` for the table (``--plot FILE``
writes the panels as a PNG and needs matplotlib).
"""

from __future__ import annotations

import argparse
import importlib.util
import math
import sys
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tesk.control import PID
# Only the demo's plants, schedule and constants are shared; the figures below are this section's own.
from tesk.demo import AMBIENT, DT, GRID, SEGMENTS, ZONE_BANDWIDTH, SetpointFilter, ZonePlant, make_joints, segment_of
from tesk.servon import PIDController, PIDControllerXd

Array = NDArray[np.float64]

TORQUE_LIMIT = 30.0  # [N·m]
HEATER_POWER = 50.0  # P_max [W]
SETTLING_BAND = 0.02
CLIPPED = "PIDController, clipped in user code"
LIMITED = "tesk.control.PID, limits + back-calculation"


@dataclass
class Loops:
    """One plant family: what both controllers are run on."""

    title: str
    unit: str
    axis_names: list[str]
    setpoints: Array  # (SEGMENTS, *shape)
    kp: Array
    ki: Array
    kd: Array
    low: float
    high: float
    make_plant: Any  # () -> a plant with .output and .step(u)
    make_filter: Any  # () -> SetpointFilter


@dataclass
class Metrics:
    """The worst over one loop's set-point steps."""

    overshoot: float  # [%] of the step size
    settling: float  # [s] into the 2 % band; NaN: not settled within its segment


def step_figures(y: Array, start: float, target: float) -> tuple[float, float]:
    size = target - start
    if size == 0.0:
        return 0.0, 0.0
    s = (y - start) / size
    overshoot = max(0.0, float(s.max()) - 1.0) * 100.0
    outside = np.nonzero(np.abs(s - 1.0) > SETTLING_BAND)[0]
    if len(outside) == 0:
        return overshoot, 0.0
    return overshoot, math.nan if outside[-1] == len(s) - 1 else (outside[-1] + 1) * DT


def loop_metrics(y: Array, setpoints: Array, initial: float) -> Metrics:
    steps = len(y)
    starts = sorted({-(-j * steps // SEGMENTS) for j in range(SEGMENTS)} - {steps})
    figures = []
    for first, end in zip(starts, [*starts[1:], steps]):
        start = initial if first == 0 else float(y[first - 1])
        figures.append(step_figures(y[first:end], start, float(setpoints[segment_of(first, steps)])))
    overshoot = max(f[0] for f in figures)
    settling = math.nan if any(math.isnan(f[1]) for f in figures) else max(f[1] for f in figures)
    return Metrics(overshoot, settling)


@dataclass
class Trace:
    """One controller's run: per step the plant output, the applied control and the integral term."""

    label: str
    outputs: Array
    controls: Array
    integrals: Array
    metrics: list[Metrics]

    def saturated_fraction(self, low: float, high: float) -> float:
        return float(np.mean((self.controls <= low) | (self.controls >= high)))


@dataclass
class Comparison:
    loops: Loops
    clipped: Trace
    limited: Trace


def joint_loops(axes: int, rng: np.random.Generator, torque: float) -> Loops:
    joints = make_joints(axes, rng)
    kp, ki, kd = joints.gains()
    names = [f"J{i + 1} ({j:.2f} kg·m²)" for i, j in enumerate(joints.inertia)]
    return Loops(f"{axes} joints, torque limit ±{torque:g} N·m", "rad", names, joints.setpoints,
                 kp, ki, kd, -torque, torque, joints.plant, joints.setpoint_filter)


def heater_loops(rng: np.random.Generator, power: float) -> Loops:
    tau = rng.uniform(0.2, 0.6, GRID)  # [s]
    gain = rng.uniform(1.5, 3.0, GRID)  # [K/W]
    # Heat up, cool down (the heaters switch off: only the ambient cools), heat up again; every
    # set-point well above ambient and within reach of P_max.
    first = rng.uniform(55.0, 80.0, GRID)
    down, up = rng.uniform(15.0, 25.0, GRID), rng.uniform(10.0, 25.0, GRID)
    setpoints = np.stack([first, first - down, first - down + up])
    # PI with its zero on the plant pole: a first-order closed loop of the demo's bandwidth.
    kp, ki = ZONE_BANDWIDTH * tau / gain, ZONE_BANDWIDTH / gain
    rows, cols = GRID
    return Loops(f"{rows} x {cols} heating zones, power 0..{power:g} W", "K",
                 [f"zone ({r + 1},{c + 1})" for r in range(rows) for c in range(cols)], setpoints,
                 kp, ki, np.zeros(GRID), 0.0, power, lambda: ZonePlant.at_ambient(tau, gain, DT),
                 lambda: SetpointFilter(np.full(GRID, AMBIENT), np.ones(GRID)))


def run(loops: Loops, steps: int, limited: bool) -> Trace:
    plant, setpoint_filter = loops.make_plant(), loops.make_filter()
    initial = plant.output.copy()
    shape = initial.shape
    if limited:
        pid = PID(loops.kp, loops.ki, loops.kd, dt=DT, output_limits=(loops.low, loops.high),
                  derivative_weight=1.0, first_derivative="from_zero")
    else:
        servon = (PIDController if len(shape) == 1 else PIDControllerXd)(loops.kp, loops.ki, loops.kd)
        integral = np.zeros(shape)  # the law's own ∫e dt, accumulated alongside to show its term
    outputs, controls, integrals = (np.empty((steps, *shape)) for _ in range(3))
    for k in range(steps):
        target = setpoint_filter(loops.setpoints[segment_of(k, steps)])
        if limited:
            u = pid.step(target, plant.output)
            integrals[k] = pid.integral
        else:
            error = target - plant.output
            u = np.clip(servon.compute_control(target, plant.output, DT), loops.low, loops.high)
            integral += error * DT
            integrals[k] = loops.ki * integral
        plant.step(u)
        outputs[k], controls[k] = plant.output, u
    n = initial.size
    flat, schedule = outputs.reshape(steps, n), loops.setpoints.reshape(SEGMENTS, n)
    metrics = [loop_metrics(flat[:, i], schedule[:, i], float(initial.reshape(n)[i])) for i in range(n)]
    return Trace(LIMITED if limited else CLIPPED, outputs, controls, integrals, metrics)


def compare(loops: Loops, steps: int) -> Comparison:
    return Comparison(loops, run(loops, steps, limited=False), run(loops, steps, limited=True))


def run_saturation(steps: int = 3000, axes: int = 6, seed: int = 7, torque: float = TORQUE_LIMIT,
                   power: float = HEATER_POWER) -> list[Comparison]:
    """The comparison on the joints and on the heating zones."""
    rng = np.random.default_rng(seed)
    return [compare(joint_loops(axes, rng, torque), steps), compare(heater_loops(rng, power), steps)]


def fmt(value: float, width: int, decimals: int) -> str:
    return f"{'-':>{width}}" if math.isnan(value) else f"{value:{width}.{decimals}f}"


def worst_of(metrics: list[Metrics], field: str) -> float:
    values = [getattr(m, field) for m in metrics]
    return math.nan if any(math.isnan(v) for v in values) else max(values)


def print_saturation_table(comparisons: list[Comparison]) -> None:
    for c in comparisons:
        loops = c.loops
        print(f"\n{loops.title}")
        print(f"  {'controller':<44}  {'overshoot':>9}  {'worst':>7}  {'settling [s]':>12}  "
              f"{'|I| max':>8}  {'saturated':>9}")
        for trace in (c.clipped, c.limited):
            overshoots = [m.overshoot for m in trace.metrics]
            print(f"  {trace.label:<44}  {fmt(float(np.mean(overshoots)), 8, 1)}%  {fmt(max(overshoots), 6, 1)}%"
                  f"  {fmt(worst_of(trace.metrics, 'settling'), 12, 2)}  {np.max(np.abs(trace.integrals)):>8.1f}"
                  f"  {trace.saturated_fraction(loops.low, loops.high) * 100:>8.0f}%")
    print("\n  overshoot: mean over the axes of each axis's worst step, and the worst of all; settling: worst "
          "time into the 2 % band ('-': never settled);\n  |I| max: the largest integral term [output units]; "
          "saturated: share of samples with the control at a limit.")


def most_wound(comparison: Comparison) -> int:
    """The loop whose clipped run overshoots most: where the difference shows best."""
    return int(np.argmax([m.overshoot for m in comparison.clipped.metrics]))


def draw_saturation_panels(axes: Sequence[Any], comparison: Comparison, axis: int | None = None) -> None:
    """Output, control signal and integral term of one loop (default: the most wound one), both
    controllers, on the three matplotlib axes given."""
    loops, steps = comparison.loops, len(comparison.clipped.outputs)
    axis = most_wound(comparison) if axis is None else axis
    t = np.arange(1, steps + 1) * DT
    schedule = loops.setpoints.reshape(SEGMENTS, -1)[[segment_of(k, steps) for k in range(steps)], axis]
    output_ax, control_ax, integral_ax = axes
    for trace, color in ((comparison.clipped, "tab:red"), (comparison.limited, "tab:blue")):
        output_ax.plot(t, trace.outputs.reshape(steps, -1)[:, axis], color=color, lw=1.2, label=trace.label)
        control_ax.plot(t, trace.controls.reshape(steps, -1)[:, axis], color=color, lw=1.0)
        integral_ax.plot(t, trace.integrals.reshape(steps, -1)[:, axis], color=color, lw=1.0)
    output_ax.plot(t, schedule, color="black", lw=0.8, ls="--", label="set-point")
    for limit in (loops.low, loops.high):
        control_ax.axhline(limit, color="gray", lw=0.8, ls=":")
    unit = "rad" if loops.unit == "rad" else "°C"
    control_unit = "N·m" if loops.unit == "rad" else "W"
    output_ax.set_title(f"{loops.title}: {loops.axis_names[axis]}", fontsize=9)
    output_ax.set_ylabel(f"output [{unit}]")
    control_ax.set_ylabel(f"control [{control_unit}]")
    integral_ax.set_ylabel(f"integral term [{control_unit}]")
    integral_ax.set_xlabel("time [s]")
    output_ax.legend(fontsize=7, loc="best")
    for ax in axes:
        ax.grid(alpha=0.3)


def write_saturation_plot(comparisons: list[Comparison], path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, grid = plt.subplots(3, len(comparisons), figsize=(6 * len(comparisons), 8), sharex="col",
                                layout="constrained")
    for column, comparison in enumerate(comparisons):
        draw_saturation_panels(grid[:, column], comparison)
    figure.savefig(path, dpi=110)
    plt.close(figure)


def positive_int(text: str) -> int:
    value = int(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be a positive integer, not {text}")
    return value


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m tesk.demo_saturation",
                                     description="Actuator saturation: clipping in user code against PID's limits.")
    parser.add_argument("--steps", type=positive_int, default=3000, help="control periods (default: 3000, 3 s)")
    parser.add_argument("--axes", type=positive_int, default=6, help="number of joints (default: 6)")
    parser.add_argument("--seed", type=int, default=7, help="seed of plants and set-points (default: 7)")
    parser.add_argument("--torque", type=float, default=TORQUE_LIMIT, help="joint torque limit [N·m]")
    parser.add_argument("--power", type=float, default=HEATER_POWER, help="heater power limit P_max [W]")
    parser.add_argument("--plot", metavar="FILE", help="write the panels to FILE as a PNG (needs matplotlib)")
    args = parser.parse_args(argv)
    if args.plot and importlib.util.find_spec("matplotlib") is None:
        print("--plot needs matplotlib: pip install matplotlib", file=sys.stderr)
        return 2
    comparisons = run_saturation(args.steps, args.axes, args.seed, args.torque, args.power)
    print_saturation_table(comparisons)
    if args.plot:
        write_saturation_plot(comparisons, args.plot)
        print(f"\nwrote {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
