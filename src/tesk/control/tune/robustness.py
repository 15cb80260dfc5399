"""Robustness of tuned loops: the maximum sensitivity and the gain and phase margins of the sampled
loop PID × plant, from frequency responses computed for all loops at once."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tesk.control._arrays import real_array

Array = NDArray[np.float64]
Complex = NDArray[np.complex128]

POINTS = 1200  # log-spaced grid of ω·h from 1e-6 to π, refined at the extremum and the crossings
CHUNK = 2048


@dataclass(frozen=True)
class Robustness:
    """The robustness of each loop. Where the closed loop is unstable (`stable` False), the margins,
    Ms and their frequencies are NaN, as they describe no stable loop; margins are inf (and their
    frequencies NaN) where a stable loop has no crossover; frequencies are in rad per unit of dt.

    Attributes
    ----------
    ms, ms_frequency : ndarray
        The maximum sensitivity and the frequency where it is reached.
    gain_margin, phase_crossover : ndarray
        The gain margin and the frequency of the phase crossover.
    phase_margin, gain_crossover : ndarray
        The phase margin in degrees and the frequency of the gain crossover.
    stable : ndarray of bool
        Whether the closed loop is stable: every root of its characteristic polynomial, the dead
        time included, inside the unit circle.
    """

    ms: Array
    ms_frequency: Array
    gain_margin: Array
    phase_crossover: Array
    phase_margin: Array
    gain_crossover: Array
    stable: NDArray[np.bool_]
    _response: Any = field(default=None, repr=False, compare=False, kw_only=True)

    def plot(self, loop: Any = 0, ax: Any = None) -> Any:
        """The sensitivity's magnitude abs(S) with Ms marked and the Nyquist curve with the Ms circle of one loop (matplotlib).

        Parameters
        ----------
        loop : int or tuple, optional
            The loop, an index into the loop shape (default 0).
        ax : pair of matplotlib Axes, optional
            None for a new figure; else the sensitivity's and the Nyquist curve's axes.

        Returns
        -------
        matplotlib.figure.Figure
            The figure drawn on.

        Raises
        ------
        ImportError
            Without matplotlib (the 'plot' extra).
        """
        from tesk.control.plotting import plot_robustness

        return plot_robustness(self, loop, ax)


def _per_loop(value: Any, shape: tuple[int, ...], name: str) -> Array:
    array = real_array(name, value)
    try:
        return np.broadcast_to(array, shape).reshape(-1).copy()
    except ValueError:
        raise ValueError(f"{name} has shape {array.shape}, which does not broadcast to the loops' shape {shape}") from None


def _as_plant(plant: Any, pid: Any) -> Any:
    """The plant as robustness() reads it: a python-control system becomes a tesk.control.Plant at
    the PID's sample time (a continuous one discretised with a zero-order hold)."""
    if type(plant).__module__.split(".")[0] == "control":
        from tesk.control.plant import Plant

        return Plant.from_control(plant, dt=getattr(pid, "dt", None))
    missing = [name for name in ("A", "B", "C", "D", "dt", "delay") if not hasattr(plant, name)]
    if missing:
        raise TypeError(f"plant must be a tesk.control.Plant (or have its A, B, C, D, dt and delay) or a "
                        f"python-control system; {type(plant).__name__} has no {', '.join(missing)}")
    return plant


class _Loop:
    """The PID's and the plant's coefficients, flattened over loops."""

    def __init__(self, pid: Any, plant: Any) -> None:
        plant = _as_plant(plant, pid)
        A = real_array("plant.A", plant.A)
        if A.ndim < 2 or A.shape[-1] != A.shape[-2]:
            raise ValueError(f"plant.A must have shape (..., nx, nx), got {A.shape}")
        nx = A.shape[-1]
        B, C = real_array("plant.B", plant.B), real_array("plant.C", plant.C)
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

    def characteristic(self, index: NDArray[np.intp], delay: int) -> Array:
        """The closed loop's characteristic polynomial Dc(z)·a(z)·z^delay + Nc(z)·b(z) for loops
        `index` (all with that delay), highest power first, with C(z) = Nc/Dc and G(z) = b/a."""
        a = _from_roots(self.poles[index])
        b = _from_roots(self.shifted[index]) - a + self.D[index][:, None] * a
        h = self.h[index]
        q = self.tf[index] / (self.tf[index] + h)
        g = 1.0 / (self.tf[index] + h)
        kp, ki, kd = self.kp[index][:, None], (self.ki[index] * h)[:, None], (self.kd[index] * g)[:, None]
        ones, zeros = np.ones_like(q), np.zeros_like(q)
        lag = np.stack([ones, -(1 + q), q], axis=1)  # (z − 1)(z − q)
        integral = {"forward": np.stack([zeros, ones, -q], axis=1),  # (z − q)
                    "backward": np.stack([ones, -q, zeros], axis=1),  # z(z − q)
                    "trapezoidal": np.stack([ones, 1 - q, -q], axis=1) / 2}[self.integrator]
        numerator = kp * lag + ki * integral + kd * np.array([1.0, -2.0, 1.0])
        # Without integral action the integrator's pole at 1 cancels: z stands in for (z − 1).
        plain = (self.ki[index] == 0)[:, None]
        denominator = np.where(plain, np.stack([ones, -q, zeros], axis=1), lag)
        numerator = np.where(plain, np.stack([self.kp[index] + kd[:, 0], -self.kp[index] * q - kd[:, 0], zeros],
                                             axis=1), numerator)
        loop = _multiply(denominator, a)
        feedback = _multiply(numerator, b)
        width = loop.shape[1] + delay
        result = np.zeros((index.size, width))
        result[:, : loop.shape[1]] = loop
        result[:, width - feedback.shape[1]:] += feedback
        return result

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


def _from_roots(roots: Complex | Array) -> Array:
    """Per row, the monic polynomial with these roots (highest power first); real, as the roots of
    a real matrix come in conjugate pairs."""
    coefficients = np.ones((roots.shape[0], 1), dtype=np.complex128)
    for k in range(roots.shape[1]):
        coefficients = (np.concatenate([coefficients, np.zeros((roots.shape[0], 1))], axis=1)
                        - np.concatenate([np.zeros((roots.shape[0], 1)), coefficients * roots[:, k:k + 1]], axis=1))
    return np.asarray(coefficients.real)


def _multiply(p: Array, q: Array) -> Array:
    """Row by row, the product of two polynomials (highest power first)."""
    result = np.zeros((p.shape[0], p.shape[1] + q.shape[1] - 1))
    for k in range(p.shape[1]):
        result[:, k:k + q.shape[1]] += p[:, k:k + 1] * q
    return result


def _inside_unit_circle(polynomial: Array) -> NDArray[np.bool_]:
    """Per row, whether every root lies strictly inside the unit circle, by the Schur-Cohn step-down
    (Jury's test): with k = p(0)/leading, |k| < 1 and the polynomial (p − k·p̃)/(1 − k²) of one degree
    less (p̃ the reversed one) again passing, down to degree 0."""
    lead = polynomial[:, :1]
    ok = np.abs(lead[:, 0]) > 0
    p = polynomial / np.where(ok[:, None], lead, 1.0)
    while p.shape[1] > 1:
        k = p[:, -1]
        ok &= np.abs(k) < 1.0
        k = np.where(ok, k, 0.0)[:, None]
        p = ((p - k * p[:, ::-1]) / (1.0 - k * k))[:, :-1]
    return np.asarray(ok & np.isfinite(p[:, 0]))


def _stability(loop: _Loop) -> NDArray[np.bool_]:
    """Per loop, whether the closed loop is stable: loops are grouped by their delay, which sets the
    degree of the characteristic polynomial."""
    stable = np.zeros(loop.D.size, dtype=bool)
    for delay in np.unique(loop.delay):
        index = np.flatnonzero(loop.delay == delay)
        stable[index] = _inside_unit_circle(loop.characteristic(index, int(delay)))
    return stable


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
    """Stability, Ms, gain and phase margins and their frequencies of the loop pid × plant, per loop.

    The anti-windup and the limits do not enter: they act only in saturation, outside the linear loop.

    Parameters
    ----------
    pid : tesk.control.PID
        Read through kp, ki, kd, derivative_filter, dt, integrator and shape.
    plant : tesk.control.Plant or python-control system
        Read through A (..., nx, nx), B (..., nx), C (..., nx), D, dt and delay (whole samples),
        the sampled plant x⁺ = A·x + B·u, y = C·x + D·u; a python-control TransferFunction or
        StateSpace is taken through Plant.from_control at the PID's dt, and an integrating model
        (Ipdt, IpdtFit) as Plant.ipdt sampled at the PID's dt.

    Returns
    -------
    Robustness
        stable, ms, ms_frequency, gain_margin, phase_crossover, phase_margin, gain_crossover per
        loop; NaN margins where the closed loop is unstable.

    Raises
    ------
    TypeError
        For a plant without those attributes and for numbers that are not real.
    ValueError
        For shapes that do not broadcast, a PID without dt or with another dt than the plant's,
        and a delay that is not whole samples >= 0.

    Examples
    --------
    >>> from tesk.control import PID, Plant
    >>> from tesk.control.tune import robustness
    >>> bool(robustness(PID(0.1, dt=1.0), Plant([[1.5]], [1.0], [1.0], dt=1.0)).stable)
    False
    """
    from tesk.control.tune.integrating import Ipdt, IpdtFit

    if isinstance(plant, (Ipdt, IpdtFit)):
        from tesk.control.plant import Plant

        plant = Plant.ipdt(plant.K, plant.L, dt=pid.dt)
    loop = _Loop(pid, plant)
    m = loop.D.size
    grid = np.exp(np.linspace(np.log(1e-6), np.log(np.pi), POINTS))
    fields = {name: np.empty(m) for name in Robustness.__dataclass_fields__
              if name != "stable" and not name.startswith("_")}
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
    stable = _stability(loop)
    for value in fields.values():
        value[~stable] = np.nan
    return Robustness(**{name: value.reshape(loop.shape) for name, value in fields.items()},
                      stable=stable.reshape(loop.shape), _response=loop)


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
