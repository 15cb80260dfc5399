"""Closed-loop demo of the tesk controllers.

Three simulations run at 1 kHz, each with one controller driving a set of
independent plants through a schedule of three set-points:

* six robot-arm joints (``--axes``), each a rotating inertia with viscous
  friction, J·θ'' + b·θ' = u, driven by ``PIDController``;
* the same joints driven by ``AdaptiveController``, started with half the
  tuned proportional gain so the adaptation has something to recover;
* a 4 x 6 grid of first-order heating zones, τ·T' = −(T − T_ambient) + K·u,
  driven by ``PIDControllerXd`` as a PI controller (kd = 0).

The plants are advanced with the exact zero-order-hold update of their linear
dynamics (the control signal is held constant over each 1 ms period). Gains are
tuned from nominal plant parameters by pole placement; the simulated plants
deviate from the nominal ones by up to ±15 %, so every axis responds a little
differently. The joints see their set-points through a first-order set-point
filter, as a motion trajectory generator would provide, so the derivative term
does not kick at each step.

For every run the demo prints, per axis, the rise time (10-90 %), overshoot
and settling time (2 % band), each the worst over the set-point steps, the
error at the end of the run, and the wall time of one ``compute_control`` call.
Half-way through the adaptive run it pickles the controller, the plant and the
set-point filter, restores all three from the bytes, finishes the run with the
restored objects and checks that the resumed trajectory is bit for bit the
uninterrupted one (exit status 1 if not).

Run it with ``python -m tesk.demo`` (``--help`` lists the options; ``--plot
FILE`` writes the step responses as a PNG and needs matplotlib).
"""

from __future__ import annotations

import argparse
import importlib.util
import math
import pickle
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, Protocol

import numpy as np
from numpy.typing import NDArray

from tesk.servon import AdaptiveController, PIDController, PIDControllerXd

Array = NDArray[np.float64]

DT = 1e-3  # control period [s]
SEGMENTS = 3  # set-points per schedule
AMBIENT = 25.0  # heating zones start here [°C]
GRID = (4, 6)  # heating zones, rows x columns
ZONE_BANDWIDTH = 12.0  # closed-loop bandwidth of the zone loops [rad/s]
ADAPTIVE_KP_START = 0.5  # fraction of the tuned kp the adaptive run starts from
LEARNING_RATE = 1000.0
MAX_ADJUSTMENT = 1.0
SETTLING_BAND = 0.02


class Controller(Protocol):
    def compute_control(self, target_position: Array, current_position: Array, dt: float) -> Array: ...


class Plant(Protocol):
    @property
    def output(self) -> Array: ...

    def step(self, u: Array) -> None: ...


# --- plants ---------------------------------------------------------------------------------


@dataclass
class JointPlant:
    """Rotating inertias with viscous friction, J·θ'' + b·θ' = u, advanced by exact ZOH."""

    position: Array
    velocity: Array
    decay: Array  # e^(−b/J·h)
    position_from_velocity: Array  # (1 − e^(−a·h)) / a
    position_from_torque: Array  # (h − (1 − e^(−a·h)) / a) / b
    velocity_from_torque: Array  # (1 − e^(−a·h)) / b

    @classmethod
    def at_rest(cls, inertia: Array, friction: Array, h: float) -> JointPlant:
        a = friction / inertia
        decay = np.exp(-a * h)
        lag = (1.0 - decay) / a
        zeros = np.zeros_like(inertia)
        return cls(zeros, zeros.copy(), decay, lag, (h - lag) / friction, (1.0 - decay) / friction)

    @property
    def output(self) -> Array:
        return self.position

    def step(self, u: Array) -> None:
        self.position = self.position + self.velocity * self.position_from_velocity + u * self.position_from_torque
        self.velocity = self.velocity * self.decay + u * self.velocity_from_torque


@dataclass
class ZonePlant:
    """First-order heating zones, τ·T' = −(T − T_ambient) + K·u, advanced by exact ZOH."""

    temperature: Array
    decay: Array  # e^(−h/τ)
    gain: Array  # K·(1 − e^(−h/τ))

    @classmethod
    def at_ambient(cls, time_constant: Array, heater_gain: Array, h: float) -> ZonePlant:
        decay = np.exp(-h / time_constant)
        return cls(np.full_like(time_constant, AMBIENT), decay, heater_gain * (1.0 - decay))

    @property
    def output(self) -> Array:
        return self.temperature

    def step(self, u: Array) -> None:
        self.temperature = AMBIENT + (self.temperature - AMBIENT) * self.decay + u * self.gain


@dataclass
class SetpointFilter:
    """First-order set-point filter; smoothing 1 passes set-points through unchanged."""

    value: Array
    smoothing: Array

    def __call__(self, setpoint: Array) -> Array:
        self.value = self.value + (setpoint - self.value) * self.smoothing
        return self.value


# --- scenarios ------------------------------------------------------------------------------


@dataclass
class Scenario:
    title: str
    axis_names: list[str]
    setpoints: Array  # (SEGMENTS, *shape): the raw schedule
    make_controller: Callable[[], Controller]
    make_plant: Callable[[], Plant]
    make_filter: Callable[[], SetpointFilter]
    unit: str
    notes: list[str]
    checkpoint: bool = False  # pickle and resume half-way through


@dataclass
class Joints:
    inertia: Array
    friction: Array
    nominal_inertia: Array
    nominal_friction: Array
    bandwidth: Array
    setpoints: Array

    def gains(self) -> tuple[Array, Array, Array]:
        """Triple closed-loop pole at −bandwidth for the nominal joint."""
        j, w = self.nominal_inertia, self.bandwidth
        return 3.0 * j * w**2, j * w**3, 3.0 * j * w - self.nominal_friction

    def plant(self) -> JointPlant:
        return JointPlant.at_rest(self.inertia, self.friction, DT)

    def setpoint_filter(self) -> SetpointFilter:
        return SetpointFilter(np.zeros_like(self.inertia), 1.0 - np.exp(-DT * self.bandwidth))


def make_joints(axes: int, rng: np.random.Generator) -> Joints:
    nominal_inertia = np.geomspace(2.0, 0.05, axes)  # base joint heaviest, wrist lightest [kg·m²]
    nominal_friction = 0.2 * nominal_inertia**0.7  # [N·m·s/rad]
    bandwidth = np.geomspace(12.0, 30.0, axes)  # light joints are tuned faster [rad/s]
    moves = rng.uniform(0.3, 1.0, (SEGMENTS, axes)) * rng.choice([-1.0, 1.0], (SEGMENTS, axes))
    return Joints(
        inertia=nominal_inertia * rng.uniform(0.85, 1.15, axes),
        friction=nominal_friction * rng.uniform(0.85, 1.15, axes),
        nominal_inertia=nominal_inertia,
        nominal_friction=nominal_friction,
        bandwidth=bandwidth,
        setpoints=np.cumsum(moves, axis=0),
    )


def plural(count: int, noun: str) -> str:
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"


def joint_names(joints: Joints) -> list[str]:
    return [f"J{i + 1} ({j:.2f} kg·m²)" for i, j in enumerate(joints.inertia)]


def pid_joint_scenario(joints: Joints) -> Scenario:
    kp, ki, kd = joints.gains()
    return Scenario(
        title=f"{plural(len(kp), 'joint')}, PIDController",
        axis_names=joint_names(joints),
        setpoints=joints.setpoints,
        make_controller=lambda: PIDController(kp, ki, kd),
        make_plant=joints.plant,
        make_filter=joints.setpoint_filter,
        unit="rad",
        notes=["gains: triple closed-loop pole at -(12..30) rad/s for the nominal joint"],
    )


def adaptive_joint_scenario(joints: Joints) -> Scenario:
    kp, ki, kd = joints.gains()
    return Scenario(
        title=f"{plural(len(kp), 'joint')}, AdaptiveController",
        axis_names=joint_names(joints),
        setpoints=joints.setpoints,
        make_controller=lambda: AdaptiveController(
            ADAPTIVE_KP_START * kp, ki, kd, learning_rate=LEARNING_RATE, max_adjustment=MAX_ADJUSTMENT
        ),
        make_plant=joints.plant,
        make_filter=joints.setpoint_filter,
        unit="rad",
        notes=[
            f"kp starts at {ADAPTIVE_KP_START:g} x the tuned gain; "
            f"learning_rate {LEARNING_RATE:g}, max_adjustment {MAX_ADJUSTMENT:g}"
        ],
        checkpoint=True,
    )


def zone_scenario(rng: np.random.Generator) -> Scenario:
    nominal_tau = rng.uniform(0.2, 0.6, GRID)  # [s]
    nominal_gain = rng.uniform(1.5, 3.0, GRID)  # [K/W]
    tau = nominal_tau * rng.uniform(0.85, 1.15, GRID)
    gain = nominal_gain * rng.uniform(0.85, 1.15, GRID)
    first = rng.uniform(60.0, 90.0, GRID)
    moves = rng.uniform(10.0, 25.0, (SEGMENTS - 1, *GRID)) * rng.choice([-1.0, 1.0], (SEGMENTS - 1, *GRID))
    setpoints = np.cumsum(np.concatenate([first[None], moves]), axis=0)
    # PI with the zero on the nominal plant pole: a first-order closed loop of the given bandwidth.
    kp = ZONE_BANDWIDTH * nominal_tau / nominal_gain
    ki = ZONE_BANDWIDTH / nominal_gain
    kd = np.zeros(GRID)
    rows, cols = GRID
    return Scenario(
        title=f"{rows} x {cols} heating zones, PIDControllerXd",
        axis_names=[f"zone ({r + 1},{c + 1})" for r in range(rows) for c in range(cols)],
        setpoints=setpoints,
        make_controller=lambda: PIDControllerXd(kp, ki, kd),
        make_plant=lambda: ZonePlant.at_ambient(tau, gain, DT),
        make_filter=lambda: SetpointFilter(np.full(GRID, AMBIENT), np.ones(GRID)),
        unit="K",
        notes=[f"PI (kd = 0), first-order closed loop at {ZONE_BANDWIDTH:g} rad/s for the nominal zone"],
    )


# --- simulation -----------------------------------------------------------------------------


def segment_of(step: int, steps: int) -> int:
    """Index of the set-point in force at step (SEGMENTS equal parts of the run)."""
    return min(step * SEGMENTS // steps, SEGMENTS - 1)


def segment_starts(steps: int) -> list[int]:
    """First step of each non-empty segment: the smallest k with segment_of(k) == j."""
    return sorted({-(-j * steps // SEGMENTS) for j in range(SEGMENTS)} - {steps})


@dataclass
class Trajectory:
    outputs: Array  # (steps, *shape): plant output after each step
    controls: Array  # (steps, *shape)
    call_ns: int  # wall time spent in compute_control


def run_loop(
    controller: Controller,
    plant: Plant,
    setpoint_filter: SetpointFilter,
    setpoints: Array,
    steps: int,
    start: int = 0,
    checkpoint_at: int | None = None,
) -> tuple[Trajectory, bytes | None]:
    """Runs steps start..steps-1; optionally pickles (controller, plant, filter) before step checkpoint_at."""
    shape = plant.output.shape
    outputs = np.empty((steps - start, *shape))
    controls = np.empty((steps - start, *shape))
    snapshot = None
    call_ns = 0
    for k in range(start, steps):
        if k == checkpoint_at:
            snapshot = pickle.dumps((controller, plant, setpoint_filter))
        target = setpoint_filter(setpoints[segment_of(k, steps)])
        t0 = time.perf_counter_ns()
        u = controller.compute_control(target, plant.output, DT)
        call_ns += time.perf_counter_ns() - t0
        plant.step(u)
        outputs[k - start] = plant.output
        controls[k - start] = u
    return Trajectory(outputs, controls, call_ns), snapshot


def resume_matches(snapshot: bytes, scenario: Scenario, steps: int, start: int, full: Trajectory) -> bool:
    controller, plant, setpoint_filter = pickle.loads(snapshot)
    resumed, _ = run_loop(controller, plant, setpoint_filter, scenario.setpoints, steps, start=start)
    return np.array_equal(resumed.outputs, full.outputs[start:]) and np.array_equal(
        resumed.controls, full.controls[start:]
    )


# --- step-response metrics ------------------------------------------------------------------


@dataclass
class Metrics:
    rise: float  # [s], NaN if 90 % was never reached
    overshoot: float  # [%]
    settling: float  # [s], NaN if not inside the band at the end of the segment
    final_error: float


def step_metrics(y: Array, start_value: float, setpoint: float) -> tuple[float, float, float]:
    """Rise time, overshoot and settling time of one step response y (one sample per period)."""
    size = setpoint - start_value
    if size == 0.0:
        return math.nan, math.nan, math.nan
    s = (y - start_value) / size
    above_10, above_90 = np.nonzero(s >= 0.1)[0], np.nonzero(s >= 0.9)[0]
    rise = (above_90[0] - above_10[0]) * DT if len(above_90) else math.nan
    overshoot = max(0.0, float(s.max()) - 1.0) * 100.0
    outside = np.nonzero(np.abs(s - 1.0) > SETTLING_BAND)[0]
    if len(outside) == 0:
        settling = 0.0
    elif outside[-1] == len(s) - 1:
        settling = math.nan
    else:
        settling = (outside[-1] + 1) * DT
    return rise, overshoot, settling


def worst(values: Sequence[float]) -> float:
    finite = [v for v in values if not math.isnan(v)]
    return math.nan if len(finite) < len(values) or not finite else max(finite)


def axis_metrics(outputs: Array, setpoints: Array, initial: float) -> Metrics:
    """Worst metrics over the set-point steps of one axis (outputs: (steps,), setpoints: (SEGMENTS,))."""
    steps = len(outputs)
    bounds = [*segment_starts(steps), steps]
    per_step = []
    for first, end in zip(bounds, bounds[1:]):
        start_value = initial if first == 0 else float(outputs[first - 1])
        per_step.append(step_metrics(outputs[first:end], start_value, float(setpoints[segment_of(first, steps)])))
    rise, overshoot, settling = (worst([m[i] for m in per_step]) for i in range(3))
    final_error = float(setpoints[segment_of(steps - 1, steps)] - outputs[-1])
    return Metrics(rise, overshoot, settling, final_error)


def all_metrics(scenario: Scenario, trajectory: Trajectory, initial: Array) -> list[Metrics]:
    n = initial.size
    outputs = trajectory.outputs.reshape(len(trajectory.outputs), n)
    setpoints = scenario.setpoints.reshape(SEGMENTS, n)
    flat_initial = initial.reshape(n)
    return [axis_metrics(outputs[:, i], setpoints[:, i], float(flat_initial[i])) for i in range(n)]


# --- runs -----------------------------------------------------------------------------------


@dataclass
class Run:
    scenario: Scenario
    trajectory: Trajectory
    metrics: list[Metrics]
    initial_kp: Array | None  # adaptive runs: the proportional gain before and after the run
    final_kp: Array | None
    resumed_identical: bool | None  # None: no checkpoint in this run


def adapted_kp(controller: Controller) -> Array | None:
    # The adapted gain is not an attribute; the pickled state carries it (item 4 of the state tuple).
    if not isinstance(controller, AdaptiveController):
        return None
    kp: Array = controller.__reduce__()[2][4]
    return kp.copy()


def simulate(scenario: Scenario, steps: int) -> Run:
    controller, plant, setpoint_filter = scenario.make_controller(), scenario.make_plant(), scenario.make_filter()
    initial_output, initial_kp = plant.output.copy(), adapted_kp(controller)
    checkpoint_at = steps // 2 if scenario.checkpoint else None
    trajectory, snapshot = run_loop(controller, plant, setpoint_filter, scenario.setpoints, steps, 0, checkpoint_at)
    resumed = None
    if snapshot is not None and checkpoint_at is not None:
        resumed = resume_matches(snapshot, scenario, steps, checkpoint_at, trajectory)
    metrics = all_metrics(scenario, trajectory, initial_output)
    return Run(scenario, trajectory, metrics, initial_kp, adapted_kp(controller), resumed)


# --- report ---------------------------------------------------------------------------------


def fmt(value: float, width: int, decimals: int) -> str:
    return f"{'-':>{width}}" if math.isnan(value) else f"{value:{width}.{decimals}f}"


def gain_columns(run: Run) -> dict[str, list[str]]:
    if run.initial_kp is None or run.final_kp is None:
        return {}
    return {"kp start": [f"{v:.0f}" for v in run.initial_kp], "kp end": [f"{v:.0f}" for v in run.final_kp]}


def print_table(scenario: Scenario, metrics: list[Metrics], extra: dict[str, list[str]]) -> None:
    width = max(len(name) for name in scenario.axis_names)
    error_title = f"final error [{scenario.unit}]"
    header = f"  {'axis':<{width}}  {'rise [s]':>8}  {'overshoot':>9}  {'settling [s]':>12}  {error_title:>16}"
    print(header + "".join(f"  {title:>8}" for title in extra))
    for i, (name, m) in enumerate(zip(scenario.axis_names, metrics)):
        row = f"  {name:<{width}}  {fmt(m.rise, 8, 3)}  {fmt(m.overshoot, 8, 1)}%"
        row += f"  {fmt(m.settling, 12, 3)}  {m.final_error:16.1e}"
        print(row + "".join(f"  {values[i]:>8}" for values in extra.values()))


def print_run(run: Run, steps: int) -> None:
    print(f"\n{run.scenario.title}")
    for note in run.scenario.notes:
        print(f"  {note}")
    print_table(run.scenario, run.metrics, gain_columns(run))
    print(f"  compute_control: {run.trajectory.call_ns / steps / 1000:.2f} µs per call")
    if run.resumed_identical is True:
        print(f"  checkpoint at step {steps // 2}: resumed trajectory identical to the uninterrupted one (bit for bit)")
    elif run.resumed_identical is False:
        print(f"  checkpoint at step {steps // 2}: resumed trajectory DIFFERS from the uninterrupted one")


def write_plot(runs: list[Run], steps: int, path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    t = np.linspace(DT, steps * DT, steps)
    figure, axes = plt.subplots(len(runs), 1, figsize=(9, 3.2 * len(runs)), sharex=True, layout="constrained")
    for ax, run in zip(np.atleast_1d(axes), runs):
        plot_run(ax, run, t)
    np.atleast_1d(axes)[-1].set_xlabel("time [s]")
    figure.savefig(path, dpi=110)
    plt.close(figure)


def plot_run(ax: Any, run: Run, t: Array) -> None:
    scenario, steps = run.scenario, len(t)
    outputs = run.trajectory.outputs.reshape(steps, -1)
    schedule = scenario.setpoints.reshape(SEGMENTS, -1)[[segment_of(k, steps) for k in range(steps)]]
    shown = range(min(outputs.shape[1], 6))  # the heating grid: its first row of zones
    for i in shown:
        (line,) = ax.plot(t, outputs[:, i], lw=1.2, label=scenario.axis_names[i])
        ax.plot(t, schedule[:, i], lw=0.8, ls="--", color=line.get_color())
    more = "" if outputs.shape[1] <= 6 else f" (first {len(shown)} of {outputs.shape[1]} zones)"
    ax.set_title(scenario.title + more, fontsize=10)
    ax.set_ylabel("position [rad]" if scenario.unit == "rad" else "temperature [°C]")
    ax.grid(alpha=0.3)
    ax.legend(fontsize=7, ncol=3, loc="best")


# --- main -----------------------------------------------------------------------------------


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m tesk.demo",
        description="Closed-loop simulation of robot joints and heating zones with the tesk controllers at 1 kHz.",
    )
    parser.add_argument("--steps", type=positive_int, default=3000, help="control periods per run (default: 3000, 3 s)")
    parser.add_argument("--axes", type=positive_int, default=6, help="number of joints (default: 6)")
    parser.add_argument("--seed", type=int, default=7, help="seed of plant parameters and set-points (default: 7)")
    parser.add_argument("--plot", metavar="FILE", help="write the step responses to FILE as a PNG (needs matplotlib)")
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    if args.plot and importlib.util.find_spec("matplotlib") is None:
        print(MATPLOTLIB_MISSING, file=sys.stderr)
        return 2
    rng = np.random.default_rng(args.seed)
    joints = make_joints(args.axes, rng)
    scenarios = [pid_joint_scenario(joints), adaptive_joint_scenario(joints), zone_scenario(rng)]
    print(
        f"tesk demo: {plural(args.axes, 'joint')} and {GRID[0]} x {GRID[1]} heating zones, "
        f"{args.steps} steps at {1 / DT:.0f} Hz ({args.steps * DT:g} s), seed {args.seed}"
    )
    print("Per axis, worst over the set-point steps: rise time (10-90 %), overshoot, settling time (2 % band).")
    runs = [simulate(scenario, args.steps) for scenario in scenarios]
    for run in runs:
        print_run(run, args.steps)
    if args.plot:
        write_plot(runs, args.steps, args.plot)
        print(f"\nstep responses written to {args.plot}")
    return 1 if any(run.resumed_identical is False for run in runs) else 0


MATPLOTLIB_MISSING = """--plot needs matplotlib, which is not installed. Install it with
    pip install "tesk[plot]"        (from a clone: pip install ".[plot]")
or
    pip install matplotlib"""


if __name__ == "__main__":
    sys.exit(main())
