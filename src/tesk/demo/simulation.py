"""The demo's closed and open loops, each one call of tesk.control.simulate on the machines' plants."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

import tesk.control
from tesk.control import PID
from tesk.demo.plants import JOINT_DT, ZONE_DT, Joints, Zones

Array = NDArray[np.float64]


def joint_pid(joints: Joints, **options: Any) -> PID:
    """The joints' controller: their gains (any of them replaced by options), dt, the motors' torque limits."""
    settings: dict[str, Any] = {**joints.gains(), "dt": JOINT_DT, "output_limits": joints.limits(), **options}
    return PID(**settings)


def zone_pid(zones: Zones, **options: Any) -> PID:
    """The zones' controller: their PI gains (or those in options), dt, the heaters' power range."""
    settings: dict[str, Any] = {**zones.gains(), "dt": ZONE_DT, "output_limits": zones.limits(), **options}
    return PID(**settings)


def joint_plant(joints: Joints) -> tesk.control.Plant:
    A, B, C = joints.matrices()
    return tesk.control.Plant(A, B, C, dt=JOINT_DT)


def zone_plant(zones: Zones) -> tesk.control.Plant:
    """The zones in temperature above ambient, their dead time a whole number of samples."""
    return tesk.control.Plant.fopdt(zones.gain, zones.time_constant, zones.dead_time, ZONE_DT)


@dataclass
class Run:
    """One simulated variant: the recorded signals, flattened to (samples, loops)."""

    label: str
    t: Array  # (samples,): the time of each sample [s]
    r: Array  # the set-point the controller was given
    y: Array  # the measurement the controller saw (noise included)
    u: Array  # the controller's output, which the actuator applies
    i: Array  # the integral term after each sample


def time_axis(samples: int, dt: float, start: float = 0.0) -> Array:
    return start + dt * np.arange(samples)


def closed_loop(
    label: str,
    pid: PID,
    plant: tesk.control.Plant,
    setpoint: Array | float,
    samples: int,
    *,
    disturbance: Array | float | None = None,
    noise: Array | float | None = None,
    start: float = 0.0,
) -> Run:
    """Simulates samples periods; pid and plant end in their final state, so a next call continues."""
    result = tesk.control.simulate(
        pid, plant, setpoint, samples, disturbance=disturbance, noise=noise, record=("r", "y", "u", "i"),
        metrics=False,
    )
    def flat(signal: Array) -> Array:
        return np.asarray(signal).reshape(samples, -1)

    return Run(label, time_axis(samples, plant.dt, start), flat(result.r), flat(result.y), flat(result.u),
               flat(result.i))


def joined(label: str, first: Run, second: Run) -> Run:
    """Two runs that continue each other as one."""
    def stack(a: Array, b: Array) -> Array:
        return np.concatenate([a, b])

    return Run(label, stack(first.t, second.t), stack(first.r, second.r), stack(first.y, second.y),
               stack(first.u, second.u), stack(first.i, second.i))


def held_input(plant: tesk.control.Plant, value: Array | float, samples: int, start: float = 0.0, *,
               disturbance: Array | float | None = None) -> Run:
    """The plant under a fixed input (a heater in manual, one level of a bump test); plant ends in its final state.

    The input is the output of a controller whose output range is that one value, so that it
    enters through the plant's dead time as a controller's output does; a disturbance is added to
    it as in closed_loop.
    """
    shape = np.broadcast_shapes(np.shape(value), plant.shape)
    held = np.broadcast_to(np.asarray(value, dtype=float), shape).copy()
    station = PID(0.0, dt=plant.dt, output_limits=(held, held), shape=plant.shape)
    run = closed_loop("held", station, plant, 0.0, samples, disturbance=disturbance, start=start)
    run.r[:] = np.nan  # no set-point: nothing is controlled
    return run
