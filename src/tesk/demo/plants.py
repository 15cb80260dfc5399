"""The demo's machines: robot joints and heating zones, their actuators, nominal gains and moves."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

Array = NDArray[np.float64]

JOINT_DT = 1e-3  # joint servo period [s]
ZONE_DT = 1.0  # zone sampling period [s]
AMBIENT = 25.0  # the zones start at, and lose heat to, this temperature [°C]
GRID = (4, 6)  # heating zones, rows x columns
SPREAD = 0.15  # each plant deviates from its nominal one by up to ±15 %


# --- robot joints -----------------------------------------------------------------------------


@dataclass
class Joints:
    """Rotating inertias with viscous friction, J·θ'' + b·θ' = u + τ_load, with torque-limited motors.

    The simulated joints deviate from the nominal ones the gains are tuned for.
    """

    inertia: Array  # [kg·m²]
    friction: Array  # [N·m·s/rad]
    nominal_inertia: Array
    nominal_friction: Array
    bandwidth: Array  # closed-loop pole of the nominal joint [rad/s]
    torque_limit: Array  # the motor gives at most ± this [N·m]

    @property
    def count(self) -> int:
        return len(self.inertia)

    def names(self) -> list[str]:
        return [f"J{i + 1}" for i in range(self.count)]

    def gains(self) -> dict[str, Array]:
        """Triple closed-loop pole at −bandwidth for the nominal joint."""
        j, w = self.nominal_inertia, self.bandwidth
        return {"kp": 3.0 * j * w**2, "ki": j * w**3, "kd": 3.0 * j * w - self.nominal_friction}

    def limits(self) -> tuple[Array, Array]:
        return -self.torque_limit, self.torque_limit.copy()

    def matrices(self) -> tuple[Array, Array, Array]:
        """(A, B, C) per joint of the exact zero-order-hold discretisation; the state is (θ, ω)."""
        h = JOINT_DT
        a = self.friction / self.inertia
        decay = np.exp(-a * h)
        lag = (1.0 - decay) / a
        n = self.count
        A = np.zeros((n, 2, 2))
        A[:, 0, 0], A[:, 0, 1], A[:, 1, 1] = 1.0, lag, decay
        B = np.zeros((n, 2))
        B[:, 0], B[:, 1] = (h - lag) / self.friction, (1.0 - decay) / self.friction
        C = np.array([1.0, 0.0])
        return A, B, C


def make_joints(axes: int, rng: np.random.Generator) -> Joints:
    nominal_inertia = np.geomspace(2.0, 0.05, axes)  # base joint heaviest, wrist lightest
    nominal_friction = 0.2 * nominal_inertia**0.7
    return Joints(
        inertia=nominal_inertia * rng.uniform(1 - SPREAD, 1 + SPREAD, axes),
        friction=nominal_friction * rng.uniform(1 - SPREAD, 1 + SPREAD, axes),
        nominal_inertia=nominal_inertia,
        nominal_friction=nominal_friction,
        bandwidth=np.geomspace(12.0, 30.0, axes),  # light joints are tuned faster
        torque_limit=np.geomspace(60.0, 3.0, axes),  # 30 to 60 rad/s² at full torque
    )


def smooth_move(start: Array, end: Array, begin: float, duration: float, t: Array) -> Array:
    """(len(t), loops): a move from start to end as a trajectory generator would give it.

    A cosine blend: the velocity rises and falls smoothly, with no step in position or velocity.
    """
    s = np.clip((t - begin) / duration, 0.0, 1.0)[:, None]
    return start + (end - start) * (0.5 - 0.5 * np.cos(np.pi * s))


# --- heating zones ----------------------------------------------------------------------------


@dataclass
class Zones:
    """Heating zones, first order plus dead time: T·ϑ' = −ϑ + K·p(t − L), ϑ the rise above ambient.

    p is the heater power, from 0 to full power; the zones run in temperature above ambient, and
    the demo shows them in °C.
    """

    gain: Array  # K [K/W]
    time_constant: Array  # T [s]
    dead_time: Array  # L [s], a whole number of samples
    nominal_gain: Array
    nominal_time_constant: Array
    nominal_dead_time: Array
    heater_power: float  # full power [W]

    @property
    def shape(self) -> tuple[int, ...]:
        return self.gain.shape

    def names(self) -> list[str]:
        rows, cols = self.shape
        return [f"zone ({r + 1},{c + 1})" for r in range(rows) for c in range(cols)]

    def power_range(self) -> tuple[float, float]:
        return 0.0, self.heater_power

    def limits(self) -> tuple[Array, Array]:
        """Each zone's heater range, as the controller's output limits."""
        return np.zeros(self.shape), np.full(self.shape, self.heater_power)

    def gains(self) -> dict[str, Array]:
        """PI from the nominal model: zero on the zone's pole, closed-loop time constant L."""
        kp = self.nominal_time_constant / (self.nominal_gain * 2.0 * self.nominal_dead_time)
        return {"kp": kp, "ki": kp / self.nominal_time_constant}

    def delay_samples(self) -> Array:
        return np.rint(self.dead_time / ZONE_DT).astype(np.int64)


def make_zones(rng: np.random.Generator) -> Zones:
    nominal_gain = rng.uniform(0.09, 0.13, GRID)  # 180 to 260 K above ambient at full power
    nominal_time_constant = rng.uniform(100.0, 300.0, GRID)
    nominal_dead_time = np.rint(rng.uniform(5.0, 20.0, GRID))
    def deviate(nominal: np.ndarray) -> np.ndarray:
        spread: np.ndarray = nominal * rng.uniform(1 - SPREAD, 1 + SPREAD, GRID)
        return spread

    return Zones(
        gain=deviate(nominal_gain),
        time_constant=deviate(nominal_time_constant),
        dead_time=np.rint(deviate(nominal_dead_time) / ZONE_DT) * ZONE_DT,
        nominal_gain=nominal_gain,
        nominal_time_constant=nominal_time_constant,
        nominal_dead_time=nominal_dead_time,
        heater_power=2000.0,
    )


def plural(count: int, noun: str) -> str:
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"


@dataclass
class Machines:
    """The plants every section runs on, drawn once from the seed."""

    joints: Joints
    zones: Zones
    seed: int

    def noise_source(self) -> np.random.Generator:
        """The same measurement noise for every variant a section compares."""
        return np.random.default_rng(np.random.SeedSequence(self.seed).spawn(3)[2])


def make_machines(axes: int, seed: int) -> Machines:
    """Joints and zones from streams of their own, so that the zones do not depend on the number of joints."""
    joints, zones, _ = (np.random.default_rng(s) for s in np.random.SeedSequence(seed).spawn(3))
    return Machines(make_joints(axes, joints), make_zones(zones), seed)
