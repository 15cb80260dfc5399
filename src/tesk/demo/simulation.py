"""The demo's closed and open loops, each one call of tesk.control.simulate on the machines' plants."""

from __future__ import annotations

import copy
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

import tesk.control
from tesk.control import PID
from tesk.demo.plants import JOINT_DT, ZONE_DT, Joints, Zones

Array = NDArray[np.float64]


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

    def tail(self, start: int) -> Run:
        return Run(self.label, self.t[start:], self.r[start:], self.y[start:], self.u[start:], self.i[start:])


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
    flat = lambda signal: np.asarray(signal).reshape(samples, -1)  # noqa: E731
    return Run(label, time_axis(samples, plant.dt, start), flat(result.r), flat(result.y), flat(result.u),
               flat(result.i))


def joined(label: str, first: Run, second: Run) -> Run:
    """Two runs that continue each other as one."""
    stack = lambda a, b: np.concatenate([a, b])  # noqa: E731
    return Run(label, stack(first.t, second.t), stack(first.r, second.r), stack(first.y, second.y),
               stack(first.u, second.u), stack(first.i, second.i))


def open_loop(plant: tesk.control.Plant, inputs: Array) -> Array:
    """(samples, loops): plant's response to the given inputs (samples, *loops); plant ends in its final state.

    The input enters as simulate's disturbance beside a controller that outputs nothing: a bump
    test, or a heater in manual.
    """
    idle = PID(0.0, dt=plant.dt, shape=plant.shape)
    result = tesk.control.simulate(idle, plant, 0.0, len(inputs), disturbance=inputs, record=("y",), metrics=False)
    return np.asarray(result.y).reshape(len(inputs), -1)


def true_output(plant: tesk.control.Plant, inputs: Array) -> Array:
    """What a copy of plant, in its present state, outputs under inputs recorded in closed loop."""
    return open_loop(copy.deepcopy(plant), inputs)
