#!/usr/bin/env python3
"""A fleet of MuJoCo two-link arms tracking set-point trajectories under one tesk.control.PID.

The plant is MuJoCo's own rigid-body dynamics (examples/arm_fleet.xml, replicated once per arm);
the controller is a single PID of shape (arms, joints). Every physics step reads qpos, qvel and
MuJoCo's bias forces, steps the controller once and writes ctrl; the report gives the tracking
error, the time spent at the torque limit and the share of wall time in the controller against
the physics, and the picture shows a few arms' joints.

    python examples/mujoco_fleet.py --arms 1000 --seconds 5 --plot mujoco-fleet.png

Needs mujoco (pip install 'tesk[mujoco]') and, for the picture, matplotlib (pip install 'tesk[plot]').
"""

from __future__ import annotations

import argparse
import copy
import sys
import time
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from tesk.control import PID

MODEL_PATH = Path(__file__).with_name("arm_fleet.xml")
JOINTS = ("shoulder", "elbow")
TIMESTEP = 0.001
# Effective inertia of each joint about its axis (kg·m², armature included) that the gains are
# designed for: the shoulder's varies from 0.47 (elbow bent square) to 0.69 (arm straight).
NOMINAL_INERTIA = np.array([0.6, 0.066])
# Triple closed-loop pole of the nominal joint, rad/s.
POLE = 25.0
# Every arm moves to a new random pose every SEGMENT seconds along a minimum-jerk path; the
# longest moves ask for more torque than the shoulder motor has, so some arms saturate.
SEGMENT = 0.5
POSE_RANGE = np.array([1.4, 1.8])   # rad, ± around hanging straight down
SHOWN_ARMS = 3
TRACE_POINTS = 5000
FEEDFORWARDS = {
    "dynamics": "M(q)·a_ref + qfrc_bias feed-forward",
    "bias": "qfrc_bias feed-forward (gravity, Coriolis)",
    "none": "no feed-forward",
}


def import_mujoco():
    try:
        import mujoco
    except ImportError as error:
        raise ImportError("the MuJoCo fleet needs mujoco: pip install 'tesk[mujoco]'") from error
    return mujoco


def fleet_xml(arms: int) -> str:
    """The fleet's MJCF text for `arms` arms: full rows of nested replicates, then a shorter row.

    The file nests a replicate of rows around a replicate of arms; a single replicate of every arm
    would make MuJoCo's expansion slow (its cost grows like the square of the count).
    """
    root = ElementTree.parse(MODEL_PATH).getroot()
    worldbody = root.find("worldbody")
    rows = worldbody.find("replicate") if worldbody is not None else None
    row = rows.find("replicate") if rows is not None else None
    arm = row.find("body") if row is not None else None
    motors = root.findall("./actuator/motor")
    if arm is None or not motors:
        raise ValueError(f"{MODEL_PATH}: expected <worldbody><replicate><replicate><body> and <actuator><motor>")
    per_row = max(1, int(np.ceil(np.sqrt(arms))))
    full_rows, rest = divmod(arms, per_row)
    rows.set("count", str(full_rows))
    row.set("count", str(per_row))
    if not full_rows:
        worldbody.remove(rows)
    if rest:
        # The last row is a copy of the arm under names of its own (MuJoCo's names are unique),
        # with motors of its own after the others, so arms stay in order in qpos and ctrl alike.
        tail = copy.deepcopy(arm)
        for element in tail.iter():
            if "name" in element.attrib:
                element.set("name", element.get("name") + "_last_row")
        x, y, z = (float(value) for value in tail.get("pos", "0 0 0").split())
        y += full_rows * float(rows.get("offset", "0 1 0").split()[1])
        tail.set("pos", f"{x:g} {y:g} {z:g}")
        last_row = ElementTree.SubElement(worldbody, "replicate", count=str(rest), offset=row.get("offset", "1 0 0"))
        last_row.append(tail)
        actuator = root.find("actuator")
        for motor in motors:
            twin = copy.deepcopy(motor)
            for attribute in ("name", "joint"):
                if attribute in twin.attrib:
                    twin.set(attribute, twin.get(attribute) + "_last_row")
            actuator.append(twin)
    return ElementTree.tostring(root, encoding="unicode")


@dataclass
class Fleet:
    """A compiled fleet and (arms, joints) views of the MuJoCo buffers the loop reads and writes."""

    model: object
    data: object
    qpos: np.ndarray
    qvel: np.ndarray
    bias: np.ndarray
    ctrl: np.ndarray
    lower: np.ndarray
    upper: np.ndarray


def load_fleet(arms: int) -> Fleet:
    mujoco = import_mujoco()
    model = mujoco.MjModel.from_xml_string(fleet_xml(arms))
    data = mujoco.MjData(model)
    joints = len(JOINTS)
    # The views below take joint j of arm a at index a*joints + j of qpos, qvel, qfrc_bias and
    # ctrl alike, which holds only when every joint is a hinge (one qpos, one dof), the joints
    # come in arm order and motor i drives joint i with unit gear. Checked rather than assumed:
    # an edited model that breaks it would otherwise be controlled on the wrong joints.
    count = arms * joints
    identity = np.arange(count)
    layout_holds = (
        model.njnt == model.nq == model.nv == model.nu == count
        and np.array_equal(model.jnt_type, np.full(count, mujoco.mjtJoint.mjJNT_HINGE))
        and np.array_equal(model.jnt_qposadr, identity)
        and np.array_equal(model.jnt_dofadr, identity)
        and np.array_equal(model.actuator_trntype, np.full(count, mujoco.mjtTrn.mjTRN_JOINT))
        and np.array_equal(model.actuator_trnid[:, 0], identity)
        and np.array_equal(model.actuator_gear[:, 0], np.ones(count))
        and all(model.joint(i).name.startswith(JOINTS[i % joints]) for i in range(joints))
    )
    if not layout_holds:
        raise ValueError(f"{MODEL_PATH} does not give one unit-gear motor per hinge joint, "
                         f"{joints} joints per arm in arm order")
    shape = (arms, joints)
    # A motor without a control range has none to respect (its ctrlrange then reads 0 .. 0).
    limited = model.actuator_ctrllimited.astype(bool).reshape(shape)
    ranges = model.actuator_ctrlrange.reshape(arms, joints, 2)
    lower = np.where(limited, ranges[..., 0], -np.inf)
    upper = np.where(limited, ranges[..., 1], np.inf)
    return Fleet(model, data, data.qpos.reshape(shape), data.qvel.reshape(shape),
                 data.qfrc_bias.reshape(shape), data.ctrl.reshape(shape), lower, upper)


def make_controller(fleet: Fleet) -> PID:
    """One PID over every joint of every arm, tuned per joint for a triple pole at -POLE."""
    inertia = NOMINAL_INERTIA
    return PID(3 * inertia * POLE**2, inertia * POLE**3, 3 * inertia * POLE,
               dt=TIMESTEP, shape=fleet.qpos.shape,
               output_limits=(fleet.lower, fleet.upper),
               # The trajectories are smooth, so the derivative acts on the error: it damps the
               # deviation from the reference's speed, not the speed itself.
               derivative_weight=1.0)


class Trajectories:
    """Minimum-jerk moves through random poses, one path per joint, all switching together.

    Position, speed and acceleration are continuous, so a derivative on the error never kicks.
    Arms start at rest hanging down, which is also their first waypoint.
    """

    def __init__(self, arms: int, seconds: float, rng: np.random.Generator):
        moves = int(np.ceil(seconds / SEGMENT)) + 1
        poses = rng.uniform(-1.0, 1.0, size=(moves + 1, arms, len(JOINTS))) * POSE_RANGE
        poses[0] = 0.0
        self.poses = poses

    def at(self, t: float, position: np.ndarray, speed: np.ndarray, acceleration: np.ndarray) -> None:
        """Writes the reference position, speed and acceleration at time t into the given arrays."""
        move, phase = divmod(t, SEGMENT)
        start, end = self.poses[int(move)], self.poses[int(move) + 1]
        s = phase / SEGMENT
        blend = s**3 * (10 - 15 * s + 6 * s**2)
        rate = 30 * s**2 * (1 - s) ** 2 / SEGMENT
        curvature = 60 * s * (1 - s) * (1 - 2 * s) / SEGMENT**2
        np.subtract(end, start, out=speed)
        np.multiply(speed, blend, out=position)
        position += start
        np.multiply(speed, curvature, out=acceleration)
        speed *= rate

    def shown_arms(self) -> np.ndarray:
        """The arms the picture traces: the first ones, and the one with the largest shoulder move,
        the likeliest to need more torque than its motor has."""
        arms = self.poses.shape[1]
        largest = int(np.abs(np.diff(self.poses[..., 0], axis=0)).max(axis=0).argmax())
        first = [a for a in range(min(SHOWN_ARMS - 1, arms)) if a != largest]
        return np.array(first + [largest])


@dataclass
class Run:
    """What one run measured: per-joint errors over every arm and step, timings, a few arms' traces."""

    arms: int
    steps: int
    feedforward: str
    rms_error: np.ndarray            # (joints,) rad
    max_error: np.ndarray            # (joints,) rad
    rms_speed_error: np.ndarray      # (joints,) rad/s, qvel against the reference's speed
    at_limit: np.ndarray             # (joints,) share of arm-steps with the torque at a limit
    arm_max_error: np.ndarray = field(repr=False)     # (arms, joints) rad
    arm_limit_steps: np.ndarray = field(repr=False)   # (arms, joints) steps with the torque at a limit
    controller_seconds: float
    physics_seconds: float
    feedforward_seconds: float
    other_seconds: float
    time: np.ndarray = field(repr=False)          # (traced steps,)
    shown: np.ndarray = field(repr=False)         # indices of the arms traced
    reference: np.ndarray = field(repr=False)     # (traced steps, shown arms, joints)
    position: np.ndarray = field(repr=False)
    torque: np.ndarray = field(repr=False)
    limits: tuple[np.ndarray, np.ndarray] = field(repr=False)   # (shown arms, joints) each

    @property
    def saturated(self) -> np.ndarray:
        """Per arm: did any of its motors reach a torque limit during the run."""
        return (self.arm_limit_steps > 0).any(axis=1)


def run_fleet(arms: int, seconds: float, *, seed: int = 1, feedforward: str = "dynamics") -> Run:
    """Runs the fleet for `seconds` of simulated time.

    feedforward: 'dynamics' adds M(q)·a_ref + qfrc_bias (the torque the reference needs by the
    model's own dynamics), 'bias' only qfrc_bias (gravity, Coriolis and centrifugal), 'none' nothing.
    """
    if feedforward not in FEEDFORWARDS:
        raise ValueError(f"feedforward must be one of {', '.join(FEEDFORWARDS)}, not {feedforward!r}")
    steps = int(round(seconds / TIMESTEP)) if np.isfinite(seconds) else 0
    if int(arms) != arms or arms < 1 or steps < 1:
        raise ValueError(f"need at least one arm and one physics step ({TIMESTEP:g} s), "
                         f"got arms={arms!r}, seconds={seconds!r}")
    mujoco = import_mujoco()
    fleet = load_fleet(arms)
    pid = make_controller(fleet)
    trajectories = Trajectories(arms, steps * TIMESTEP, np.random.default_rng(seed))
    shape = fleet.qpos.shape
    shown = trajectories.shown_arms()

    reference, reference_speed, reference_acceleration = np.empty(shape), np.empty(shape), np.empty(shape)
    error, torque = np.empty(shape), np.zeros(shape)
    squared, max_error, speed_squared = np.zeros(shape), np.zeros(shape), np.zeros(shape)
    limit_steps = np.zeros(shape, dtype=np.int64)
    # A picture needs no more than a few thousand points per curve, whatever the run's length.
    trace_every = max(1, steps // TRACE_POINTS)
    traced = -(-steps // trace_every)
    trace_reference, trace_position, trace_torque = (np.empty((traced, len(shown), shape[1])) for _ in range(3))
    controller_ns = physics_ns = feedforward_ns = 0
    started = time.perf_counter_ns()

    for k in range(steps):
        trajectories.at(k * TIMESTEP, reference, reference_speed, reference_acceleration)
        t0 = time.perf_counter_ns()
        # Positions, velocities, the inertia matrix and qfrc_bias of the state about to be integrated.
        mujoco.mj_step1(fleet.model, fleet.data)
        t1 = time.perf_counter_ns()
        if feedforward == "dynamics":
            mujoco.mj_mulM(fleet.model, fleet.data, torque.reshape(-1), reference_acceleration.reshape(-1))
            torque += fleet.bias
        elif feedforward == "bias":
            torque[...] = fleet.bias
        t2 = time.perf_counter_ns()
        # qvel needs no input of its own: under the Euler integrator, qpos moves by exactly
        # qvel·h each step, so the controller's difference of qpos is qvel to rounding.
        pid.step(reference, fleet.qpos, feedforward=torque, out=fleet.ctrl)
        t3 = time.perf_counter_ns()
        # The tracking error is that of the state the torque was computed for.
        np.subtract(reference, fleet.qpos, out=error)
        squared += error * error
        np.maximum(max_error, np.abs(error), out=max_error)
        np.subtract(reference_speed, fleet.qvel, out=error)
        speed_squared += error * error
        limit_steps += (fleet.ctrl <= fleet.lower) | (fleet.ctrl >= fleet.upper)
        if k % trace_every == 0:
            trace_reference[k // trace_every] = reference[shown]
            trace_position[k // trace_every] = fleet.qpos[shown]
            trace_torque[k // trace_every] = fleet.ctrl[shown]
        t4 = time.perf_counter_ns()
        mujoco.mj_step2(fleet.model, fleet.data)
        t5 = time.perf_counter_ns()
        feedforward_ns += t2 - t1
        controller_ns += t3 - t2
        physics_ns += (t1 - t0) + (t5 - t4)

    total_ns = time.perf_counter_ns() - started
    samples = steps * arms
    return Run(
        arms=arms, steps=steps, feedforward=feedforward,
        rms_error=np.sqrt(squared.sum(axis=0) / samples),
        max_error=max_error.max(axis=0),
        rms_speed_error=np.sqrt(speed_squared.sum(axis=0) / samples),
        at_limit=limit_steps.sum(axis=0) / samples,
        arm_max_error=max_error, arm_limit_steps=limit_steps,
        controller_seconds=controller_ns * 1e-9,
        physics_seconds=physics_ns * 1e-9,
        feedforward_seconds=feedforward_ns * 1e-9,
        other_seconds=(total_ns - controller_ns - physics_ns - feedforward_ns) * 1e-9,
        time=np.arange(0, steps, trace_every) * TIMESTEP,
        shown=shown, reference=trace_reference, position=trace_position, torque=trace_torque,
        limits=(fleet.lower[shown], fleet.upper[shown]),
    )


def report(run: Run, seed: int) -> str:
    seconds = run.steps * TIMESTEP
    per_step = lambda s: s / run.steps * 1e6   # noqa: E731
    controller, physics = run.controller_seconds, run.physics_seconds
    lines = [
        f"MuJoCo fleet: {run.arms} two-link arm{'s' * (run.arms != 1)}, {seconds:g} s at {1 / TIMESTEP:g} Hz "
        f"({run.steps} physics step{'s' * (run.steps != 1)}), seed {seed}",
        f"  one tesk.control.PID of shape ({run.arms}, {len(JOINTS)}), triple pole at -{POLE:g} rad/s, "
        + FEEDFORWARDS[run.feedforward],
        "  over every arm and step:",
        f"  {'joint':<9} {'RMS error':>12} {'max error':>12} {'RMS speed error':>16} {'at torque limit':>16}"
        f" {'arms at a limit':>16} {'max error of the others':>24}",
    ]
    unsaturated = ~run.saturated
    for j, name in enumerate(JOINTS):
        others = f"{run.arm_max_error[unsaturated, j].max():>20.2e} rad" if unsaturated.any() else f"{'-':>24}"
        lines.append(f"  {name:<9} {run.rms_error[j]:>8.2e} rad {run.max_error[j]:>8.2e} rad "
                     f"{run.rms_speed_error[j]:>10.2e} rad/s {run.at_limit[j]:>15.2%} "
                     f"{np.count_nonzero(run.arm_limit_steps[:, j]):>16} {others}")
    lines += [
        f"  arms at a limit: whose motor of that joint reached its torque limit; the others: the "
        f"{np.count_nonzero(unsaturated)} of {run.arms} arms none of whose motors did",
        f"  wall time per step: controller {per_step(controller):.2f} µs, physics (mj_step1 + mj_step2) "
        f"{per_step(physics):.1f} µs, feed-forward {per_step(run.feedforward_seconds):.1f} µs, "
        f"references and statistics {per_step(run.other_seconds):.1f} µs",
        f"  controller share of controller + physics: {controller / (controller + physics):.2%}",
    ]
    return "\n".join(lines)


def draw(run: Run, path: Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = run.position.shape[1]
    figure, axes = plt.subplots(3, len(JOINTS), figsize=(12, 9), sharex=True, constrained_layout=True)
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for j, name in enumerate(JOINTS):
        angle, torque, error = axes[0, j], axes[1, j], axes[2, j]
        for a in range(shown):
            colour = colours[a % len(colours)]
            angle.plot(run.time, run.position[:, a, j], color=colour, label=f"arm {run.shown[a]}")
            angle.plot(run.time, run.reference[:, a, j], color=colour, linestyle="--", linewidth=0.9)
            torque.plot(run.time, run.torque[:, a, j], color=colour, linewidth=0.9)
            error.plot(run.time, run.reference[:, a, j] - run.position[:, a, j], color=colour, linewidth=0.9)
        for limit in (run.limits[0][0, j], run.limits[1][0, j]):
            torque.axhline(limit, color="grey", linestyle="-.", linewidth=0.8)
        angle.set_title(f"{name}: angle (solid), reference (dashed)")
        angle.set_ylabel("rad")
        torque.set_title(f"{name}: torque, limits dash-dotted (fleet: {run.at_limit[j]:.1%} at a limit)")
        torque.set_ylabel("N·m")
        error.set_title(f"{name}: tracking error (fleet RMS {run.rms_error[j]:.1e} rad)")
        # Linear within ±1 mrad, logarithmic beyond: an arm that saturated and one that tracks
        # to a fraction of a milliradian are both readable.
        error.set_yscale("symlog", linthresh=1e-3)
        error.set_ylabel("rad")
        error.set_xlabel("time [s]")
    axes[0, 0].legend(loc="upper left", fontsize="small")
    figure.suptitle(f"{shown} of {run.arms} MuJoCo arms under one tesk.control.PID (arm {run.shown[-1]}: "
                    f"the largest shoulder move)"
                    + f", {FEEDFORWARDS[run.feedforward]}")
    figure.savefig(path, dpi=110)
    plt.close(figure)


def positive(kind):
    """An argparse type: a finite number of `kind` above zero."""
    def parse(text):
        value = kind(text)
        if not (np.isfinite(value) and value > 0):
            raise argparse.ArgumentTypeError(f"must be finite and > 0, got {text}")
        return value
    parse.__name__ = kind.__name__   # argparse names the type in its message
    return parse


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        description="MuJoCo two-link arms tracking minimum-jerk trajectories under one tesk.control.PID "
                    "of shape (arms, 2), stepped once per physics step.")
    parser.add_argument("--arms", type=positive(int), default=1000, help="number of arms (default 1000)")
    parser.add_argument("--seconds", type=positive(float), default=5.0,
                        help="simulated time in seconds, at 1 kHz (default 5)")
    picture = parser.add_mutually_exclusive_group()
    picture.add_argument("--plot", type=Path, default=Path("mujoco-fleet.png"),
                         help="where the picture of a few arms' joints goes; the suffix picks the format, "
                              "none gives .png (default mujoco-fleet.png)")
    picture.add_argument("--no-plot", action="store_true", help="skip the picture (matplotlib is then not needed)")
    parser.add_argument("--feedforward", choices=list(FEEDFORWARDS), default="dynamics",
                        help="the controller's feed-forward torque: 'dynamics' is M(q)·a_ref + qfrc_bias "
                             "(the torque the reference needs by the model), 'bias' only qfrc_bias "
                             "(gravity, Coriolis and centrifugal), 'none' nothing (default dynamics)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the trajectories (default 1)")
    arguments = parser.parse_args(argv)
    if round(arguments.seconds / TIMESTEP) < 1:
        parser.error(f"--seconds: must be at least one physics step ({TIMESTEP:g} s), got {arguments.seconds:g}")
    if not arguments.no_plot:
        arguments.plot = check_picture_path(parser, arguments.plot)
    return arguments


def check_picture_path(parser, path: Path) -> Path:
    """The picture's path, or a usage error before any simulation runs if it cannot be written."""
    if str(path) in ("", ".") or path.is_dir() or str(path).endswith("/"):
        parser.error(f"--plot: give the name of a file, not of a directory: {str(path)!r}")
    if not path.suffix:
        path = path.with_suffix(".png")
    if not path.parent.is_dir():
        parser.error(f"--plot: the directory {path.parent} does not exist")
    try:
        from matplotlib.backend_bases import FigureCanvasBase
    except ImportError:
        parser.exit(2, "the picture needs matplotlib: pip install 'tesk[plot]' (or pass --no-plot)\n")
    formats = FigureCanvasBase.get_supported_filetypes()
    suffix = path.suffix.lstrip(".").lower()
    if suffix not in formats:
        parser.error(f"--plot: matplotlib writes no '.{suffix}' files; use one of {', '.join(sorted(formats))}")
    return path


def main(argv=None) -> int:
    arguments = parse_arguments(argv)
    try:
        import_mujoco()
    except ImportError as error:
        print(error, file=sys.stderr)
        return 2
    run = run_fleet(arguments.arms, arguments.seconds, seed=arguments.seed,
                    feedforward=arguments.feedforward)
    print(report(run, arguments.seed))
    if not arguments.no_plot:
        draw(run, arguments.plot)
        print(f"picture written to {arguments.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
