"""Robustness of tuned loops: the maximum sensitivity and the gain and phase margins of the sampled
loop PID × plant, from frequency responses computed for all loops at once."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

Array = NDArray[np.float64]
Complex = NDArray[np.complex128]

POINTS = 1200  # log-spaced grid of ω·h from 1e-6 to π, refined at the extremum and the crossings
CHUNK = 2048


@dataclass(frozen=True)
class Robustness:
    """The robustness of each loop: margins are inf (and their frequencies NaN) where the loop has
    no crossover; frequencies are in rad per unit of dt.

    Attributes
    ----------
    ms, ms_frequency : ndarray
        The maximum sensitivity and the frequency where it is reached.
    gain_margin, phase_crossover : ndarray
        The gain margin and the frequency of the phase crossover.
    phase_margin, gain_crossover : ndarray
        The phase margin in degrees and the frequency of the gain crossover.
    """

    ms: Array
    ms_frequency: Array
    gain_margin: Array
    phase_crossover: Array
    phase_margin: Array
    gain_crossover: Array


def _per_loop(value: Any, shape: tuple[int, ...], name: str) -> Array:
    try:
        array = np.array(value, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must be real numbers") from error
    try:
        return np.broadcast_to(array, shape).reshape(-1).copy()
    except ValueError:
        raise ValueError(f"{name} has shape {array.shape}, which does not broadcast to the loops' shape {shape}") from None


class _Loop:
    """The PID's and the plant's coefficients, flattened over loops."""

    def __init__(self, pid: Any, plant: Any) -> None:
        A = np.array(plant.A, dtype=np.float64)
        if A.ndim < 2 or A.shape[-1] != A.shape[-2]:
            raise ValueError(f"plant.A must have shape (..., nx, nx), got {A.shape}")
        nx = A.shape[-1]
        B, C = np.array(plant.B, dtype=np.float64), np.array(plant.C, dtype=np.float64)
        for name, array in (("plant.B", B), ("plant.C", C)):
            if array.ndim < 1 or array.shape[-1] != nx:
                raise ValueError(f"{name} must have shape (..., {nx}), got {array.shape}")
        if pid.dt is None:
            raise ValueError("pid.dt must be set: the loop's frequency response needs the sample time")
        try:
            shape = np.broadcast_shapes(A.shape[:-2], B.shape[:-1], C.shape[:-1], np.shape(plant.D),
                                        np.shape(plant.delay), np.shape(plant.dt), tuple(pid.shape))
        except ValueError:
            raise ValueError("the plant's arrays and the pid's shape do not broadcast together") from None
        self.shape = shape
        m = int(np.prod(shape, dtype=np.int64))
        self.A = np.broadcast_to(A, shape + (nx, nx)).reshape(m, nx, nx)
        self.B = np.broadcast_to(B, shape + (nx,)).reshape(m, nx)
        self.C = np.broadcast_to(C, shape + (nx,)).reshape(m, nx)
        self.D = _per_loop(plant.D, shape, "plant.D")
        delay = _per_loop(plant.delay, shape, "plant.delay")
        if np.any(delay < 0) or np.any(delay != np.round(delay)):
            raise ValueError("plant.delay must be whole samples >= 0")
        self.delay = delay
        self.h = _per_loop(plant.dt, shape, "plant.dt")
        pid_dt = _per_loop(pid.dt, shape, "pid.dt")
        if np.any(~(self.h > 0)) or np.any(np.abs(pid_dt - self.h) > 1e-12 * self.h):
            raise ValueError("pid.dt and plant.dt must be equal and > 0")
        self.kp, self.ki, self.kd = (_per_loop(getattr(pid, k), shape, "pid." + k) for k in ("kp", "ki", "kd"))
        self.tf = _per_loop(pid.derivative_filter, shape, "pid.derivative_filter")
        self.integrator = str(getattr(pid, "integrator", "forward"))
        if self.integrator not in ("forward", "backward", "trapezoidal"):
            raise ValueError(f"pid.integrator must be 'forward', 'backward' or 'trapezoidal', got {self.integrator!r}")
        self.poles = np.linalg.eigvals(self.A)
        # det(zI − A + B·Cᵀ) = det(zI − A)·(1 + Cᵀ(zI − A)⁻¹B): the plant's zeros come from a second eigenproblem.
        self.shifted = np.linalg.eigvals(self.A - self.B[:, :, None] * self.C[:, None, :])

    def response(self, index: NDArray[np.intp], theta: Array) -> Complex:
        """L(e^(iθ)) for loops `index` at normalised frequencies theta (shape (len(index), F))."""
        z = np.exp(1j * theta)
        ratio = np.ones(theta.shape, dtype=np.complex128)
        for k in range(self.poles.shape[1]):
            ratio *= (z - self.shifted[index, k][:, None]) / (z - self.poles[index, k][:, None])
        plant = ratio - 1.0 + self.D[index][:, None]
        w = 1.0 / z
        h = self.h[index][:, None]
        ki = self.ki[index][:, None] * h
        integral = {"forward": ki * w / (1 - w), "backward": ki / (1 - w),
                    "trapezoidal": ki * (1 + w) / (2 * (1 - w))}[self.integrator]
        g = 1.0 / (self.tf[index][:, None] + h)
        derivative = self.kd[index][:, None] * g * (1 - w) / (1 - self.tf[index][:, None] * g * w)
        controller = self.kp[index][:, None] + integral + derivative
        return controller * plant * w ** self.delay[index][:, None]


def _refine(loop: _Loop, index: NDArray[np.intp], low: Array, high: Array, measure: Any) -> Array:
    """Bisection of a sign change of measure(L) between low and high (found on the grid)."""
    f_low = measure(loop.response(index, low[:, None]))[:, 0]
    for _ in range(50):
        middle = 0.5 * (low + high)
        f_mid = measure(loop.response(index, middle[:, None]))[:, 0]
        same = np.sign(f_mid) == np.sign(f_low)
        low, f_low = np.where(same, middle, low), np.where(same, f_mid, f_low)
        high = np.where(same, high, middle)
    return 0.5 * (low + high)


def _crossing(loop: _Loop, index: NDArray[np.intp], grid: Array, values: Complex, measure: Any,
              score: Any) -> tuple[Array, Complex]:
    """The sign change of measure(L) on the grid with the lowest score, refined; NaN where none."""
    f = measure(values)
    change = (np.sign(f[:, :-1]) != np.sign(f[:, 1:])) & np.isfinite(f[:, :-1]) & np.isfinite(f[:, 1:])
    candidate = np.where(change, score(values[:, :-1], values[:, 1:]), np.inf)
    best = np.argmin(candidate, axis=1)
    found = np.isfinite(candidate[np.arange(index.size), best])
    theta = _refine(loop, index, grid[best], grid[best + 1], measure)
    return np.where(found, theta, np.nan), loop.response(index, np.where(found, theta, 1.0)[:, None])[:, 0]


def _phase_margin(values: Complex) -> Array:
    return np.asarray(np.degrees(np.mod(np.angle(values) + 2 * np.pi, 2 * np.pi) - np.pi))


def robustness(pid: Any, plant: Any) -> Robustness:
    """Ms, gain and phase margins and their frequencies of the loop pid × plant, per loop.

    The anti-windup and the limits do not enter: they act only in saturation, outside the linear
    loop.

    Parameters
    ----------
    pid : PID
        The controller, read through kp, ki, kd, derivative_filter, dt, integrator and shape.
    plant : Plant
        The sampled plant x⁺ = A·x + B·u, y = C·x + D·u, read through A (..., nx, nx), B (..., nx),
        C (..., nx), D, dt and delay (whole samples).

    Returns
    -------
    Robustness

    Raises
    ------
    TypeError, ValueError
        If the controller or the plant cannot be read, or their loop shapes or dt differ.
    """
    loop = _Loop(pid, plant)
    m = loop.D.size
    grid = np.exp(np.linspace(np.log(1e-6), np.log(np.pi), POINTS))
    fields = {name: np.empty(m) for name in Robustness.__dataclass_fields__}
    for start in range(0, m, CHUNK):
        index = np.arange(start, min(start + CHUNK, m))
        thetas = np.broadcast_to(grid, (index.size, POINTS))
        values = loop.response(index, thetas)
        h = loop.h[index]
        _sensitivity_peak(loop, index, grid, values, fields, h)
        phase_w, at_phase = _crossing(loop, index, grid, values, lambda v: v.imag,
                                      lambda a, b: np.where((a.real < 0) & (b.real < 0), 1 / np.abs(a), np.inf))
        fields["gain_margin"][index] = np.where(np.isfinite(phase_w), -1.0 / at_phase.real, np.inf)
        fields["phase_crossover"][index] = phase_w / h
        gain_w, at_gain = _crossing(loop, index, grid, values, lambda v: np.abs(v) - 1.0,
                                    lambda a, b: np.abs(_phase_margin(a)))
        fields["phase_margin"][index] = np.where(np.isfinite(gain_w), _phase_margin(at_gain), np.inf)
        fields["gain_crossover"][index] = gain_w / h
    return Robustness(**{name: value.reshape(loop.shape) for name, value in fields.items()})


def _sensitivity_peak(loop: _Loop, index: NDArray[np.intp], grid: Array, values: Complex,
                      fields: dict[str, Array], h: Array) -> None:
    """The peak of |1/(1 + L)|: the grid's maximum, refined by golden-section search between its neighbours."""
    sensitivity = 1.0 / np.abs(1.0 + values)
    best = np.argmax(sensitivity, axis=1)
    low = grid[np.maximum(best - 1, 0)]
    high = grid[np.minimum(best + 1, grid.size - 1)]
    golden = (np.sqrt(5.0) - 1) / 2

    def s_at(theta: Array) -> Array:
        return np.asarray(1.0 / np.abs(1.0 + loop.response(index, theta[:, None])[:, 0]))

    a, b = low, high
    c, d = b - golden * (b - a), a + golden * (b - a)
    fc, fd = s_at(c), s_at(d)
    for _ in range(40):
        left = fc > fd
        a, b = np.where(left, a, c), np.where(left, d, b)
        c_new = np.where(left, b - golden * (b - a), d)
        d_new = np.where(left, c, a + golden * (b - a))
        fd_new = np.where(left, fc, s_at(d_new))
        fc_new = np.where(left, s_at(c_new), fd)
        c, d, fc, fd = c_new, d_new, fc_new, fd_new
    theta = 0.5 * (a + b)
    peak = np.maximum(s_at(theta), sensitivity[np.arange(index.size), best])
    fields["ms"][index] = peak
    fields["ms_frequency"][index] = theta / h
