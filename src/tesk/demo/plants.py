"""The demo's plants, their tuned gains and set-point schedules, and its constants."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Protocol

import numpy as np
from numpy.typing import NDArray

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
SHOWN_AXES = 6  # lines per panel; more would be unreadable
DEFAULT_PICTURE = "tesk-demo.png"
TORQUE_LIMIT = 30.0  # the saturation run's joint actuators: ±TORQUE_LIMIT [N·m]
HEATER_POWER = 100.0  # the saturation run's heaters: 0..HEATER_POWER [W], enough for every set-point above ambient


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


# --- the simulated machines -----------------------------------------------------------------


@dataclass
class Joints:
    inertia: Array
    friction: Array
    nominal_inertia: Array
    nominal_friction: Array
    bandwidth: Array
    setpoints: Array  # (SEGMENTS, axes)

    def gains(self) -> tuple[Array, Array, Array]:
        """Triple closed-loop pole at −bandwidth for the nominal joint."""
        j, w = self.nominal_inertia, self.bandwidth
        return 3.0 * j * w**2, j * w**3, 3.0 * j * w - self.nominal_friction

    def plant(self) -> JointPlant:
        return JointPlant.at_rest(self.inertia, self.friction, DT)

    def setpoint_filter(self) -> SetpointFilter:
        return SetpointFilter(np.zeros_like(self.inertia), 1.0 - np.exp(-DT * self.bandwidth))

    def names(self) -> list[str]:
        return [f"J{i + 1} ({j:.2f} kg·m²)" for i, j in enumerate(self.inertia)]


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


@dataclass
class Zones:
    time_constant: Array
    heater_gain: Array
    nominal_time_constant: Array
    nominal_heater_gain: Array
    setpoints: Array  # (SEGMENTS, *GRID)

    def gains(self) -> tuple[Array, Array, Array]:
        """PI with its zero on the nominal zone's pole: a first-order closed loop at ZONE_BANDWIDTH."""
        kp = ZONE_BANDWIDTH * self.nominal_time_constant / self.nominal_heater_gain
        return kp, ZONE_BANDWIDTH / self.nominal_heater_gain, np.zeros(GRID)

    def plant(self) -> ZonePlant:
        return ZonePlant.at_ambient(self.time_constant, self.heater_gain, DT)

    def setpoint_filter(self) -> SetpointFilter:
        return SetpointFilter(np.full(GRID, AMBIENT), np.ones(GRID))

    def names(self) -> list[str]:
        rows, cols = GRID
        return [f"zone ({r + 1},{c + 1})" for r in range(rows) for c in range(cols)]


def make_zones(rng: np.random.Generator) -> Zones:
    nominal_tau = rng.uniform(0.2, 0.6, GRID)  # [s]
    nominal_gain = rng.uniform(1.5, 3.0, GRID)  # [K/W]
    tau = nominal_tau * rng.uniform(0.85, 1.15, GRID)
    gain = nominal_gain * rng.uniform(0.85, 1.15, GRID)
    first = rng.uniform(60.0, 90.0, GRID)
    moves = rng.uniform(10.0, 25.0, (SEGMENTS - 1, *GRID)) * rng.choice([-1.0, 1.0], (SEGMENTS - 1, *GRID))
    setpoints = np.cumsum(np.concatenate([first[None], moves]), axis=0)
    return Zones(tau, gain, nominal_tau, nominal_gain, setpoints)


class Machine(Protocol):
    """A set of plants with their tuned gains and schedule: the joints or the zones."""

    setpoints: Array  # (SEGMENTS, *shape)

    def gains(self) -> tuple[Array, Array, Array]: ...

    def plant(self) -> Plant: ...

    def setpoint_filter(self) -> SetpointFilter: ...

    def names(self) -> list[str]: ...


def plural(count: int, noun: str) -> str:
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"
