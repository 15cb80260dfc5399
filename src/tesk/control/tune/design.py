"""Design to a robustness target: per loop, the PI or PID gains with the largest integral gain ki
(the best rejection of load disturbances at low frequency) whose maximum sensitivity Ms is at most
the target, for the continuous loop or for the sampled one as it runs; or, instead of Ms, the
gains that give a phase margin with the largest ki.

Why it can be vectorised: with kp (and kd = kp·td) fixed, the loop 1 + L(iω) = P(ω) + ki·Q(ω) is
affine in ki, so the condition |1 + L| ≥ 1/Ms at one frequency is a quadratic inequality in ki, and
the largest ki reached from ki = 0 without entering the forbidden circle is the smallest of its
lower roots over the frequencies. Starting from a stabilising P loop (0 ≤ kp below the P loop's own
Ms bound) and growing ki until the curve touches the circle keeps the loop stable (the curve never
crosses −1 on the way). The best kp is then found by a golden-section search over that bound, all
loops at once, and the touching frequency is refined, so the constraint ends active.
"""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np
from numpy.typing import NDArray

from tesk.control.tune.integrating import Ipdt, ipdt_of, sample_time
from tesk.control.tune.models import Fopdt, Sopdt
from tesk.control.tune.rules import ParallelGains, Tuning, _describe

Array = NDArray[np.float64]
Complex = NDArray[np.complex128]

FREQUENCIES = 160  # log-spaced per loop over the band where the loop can touch the circle
KP_STEPS = 16
OMEGA_STEPS = 20
WINDOW = 12  # frequencies each side of the touching one searched over kp
# Loops per worker task: large enough that NumPy's per-call cost is small against the work of a
# call, small enough that the temporaries (loops x frequencies) stay a few MB.
CHUNK = 512
# Past four workers the interpreter's lock, taken between NumPy calls, limits more than the cores.
WORKERS = 4
TOLERANCE = 0.01  # a loop whose Ms ends further than this from the target is flagged


@dataclass(frozen=True)
class Design(Tuning):
    """The gains of a design (a Tuning: `parallel` for PID(**parallel, dt=...), `standard`), with per
    loop the Ms reached (or the phase margin, in degrees, for a phase-margin design) and `reached`:
    whether it is within 1 % of the target. A loop that is not reached has NaN gains when its model
    is NaN or cannot be designed (no dead time in continuous time: ki grows without bound).

    Attributes
    ----------
    rule : str
        'design'.
    controller : str
        'PI' or 'PID'.
    parallel : dict
        kp, ki, kd, derivative_filter and setpoint_weight, ready for ``PID(**parallel, dt=...)``.
    standard : dict
        kc, ti, td and n of the standard form.
    ok : ndarray of bool
        The loops with finite gains.
    short_delay : None
        Not used by a design (the sampled constraint holds the sample time itself).
    target : float
        The Ms (or phase margin, in degrees) asked for.
    achieved : ndarray
        The Ms (or phase margin) each loop reached.
    reached : ndarray of bool
        Whether a loop ended within 1 % of the target.
    """

    target: float
    achieved: Array
    reached: NDArray[np.bool_]


class _Loops:
    """The frequency response of the plant, the integral and the derivative operators, per loop."""

    def __init__(self, plant: Any, dt: float | None, td: Array, tf: Array) -> None:
        self.plant = plant
        self.h = dt
        self.td = td[:, None]
        self.tf = tf[:, None]
        self.cache: dict[tuple[int, int], tuple[Complex, Complex]] = {}

    def on_grid(self, index: NDArray[np.intp], omega: Array) -> tuple[Complex, Complex]:
        """parts() on a chunk's grid, computed once per chunk (forget() drops it)."""
        key = (id(index), id(omega))
        if key not in self.cache:
            self.cache[key] = self.parts(index, omega)
        return self.cache[key]

    def forget(self, index: NDArray[np.intp], omega: Array) -> None:
        self.cache.pop((id(index), id(omega)), None)

    def parts(self, index: NDArray[np.intp], omega: Array) -> tuple[Complex, Complex]:
        """(G·(1 + td·D), G·I) at omega (shape (len(index), F)): the loop is 1 + kp·first + ki·second."""
        g = self.plant(index, omega)
        td, tf = self.td[index], self.tf[index]
        if self.h is None:
            s = 1j * omega
            integral, derivative = 1.0 / s, s / (1.0 + tf * s)
        else:
            w = np.exp(-1j * omega * self.h)
            h = self.h
            integral = h * w / (1.0 - w)
            gain = 1.0 / (tf + h)
            derivative = gain * (1.0 - w) / (1.0 - tf * gain * w)
        return g * (1.0 + td * derivative), g * integral


def _continuous(model: Fopdt | Sopdt | Ipdt) -> Any:
    """G(iω) of the model, per loop."""
    def response(index: NDArray[np.intp], omega: Array) -> Complex:
        s = 1j * omega
        delay = np.exp(-s * model.L[index][:, None])
        gain = model.K[index][:, None]
        if isinstance(model, Ipdt):
            return np.asarray(gain * delay / s)
        if isinstance(model, Fopdt):
            return np.asarray(gain * delay / (model.T[index][:, None] * s + 1.0))
        return np.asarray(gain * delay / ((model.T1[index][:, None] * s + 1.0) * (model.T2[index][:, None] * s + 1.0)))
    return response


def _poles(model: Fopdt | Sopdt | Ipdt) -> list[tuple[Array, Array]]:
    """(pole, residue) pairs of the model's rational part."""
    if isinstance(model, Ipdt):
        return [(np.zeros_like(model.K), model.K)]
    if isinstance(model, Fopdt):
        return [(-1.0 / model.T, model.K / model.T)]
    t1 = model.T1
    # A double pole (or T2 = 0) is moved apart by a relative 1e-7: the residues stay far from cancelling.
    t2 = np.where(model.T2 > t1 * (1 - 1e-7), t1 * (1 - 1e-7), model.T2)
    first = np.where(t2 > 0, model.K / (t1 - t2), model.K / t1)
    second = np.where(t2 > 0, -model.K / (t1 - t2), 0.0)
    return [(-1.0 / t1, first), (-1.0 / np.where(t2 > 0, t2, 1.0), second)]


def _sampled(model: Fopdt | Sopdt | Ipdt, h: float) -> Any:
    """The exact zero-order-hold response of the model with its dead time L = m·h + θ, per loop:
    over a sample the input is the previous one for θ and the new one after."""
    m = np.floor(model.L / h + 1e-9)
    theta = np.maximum(model.L - m * h, 0.0)
    terms = []
    for pole, residue in _poles(model):
        a = np.exp(pole * h)
        with np.errstate(divide="ignore", invalid="ignore"):
            late = np.where(pole != 0, np.expm1(pole * (h - theta)) / np.where(pole != 0, pole, 1.0), h - theta)
            early = np.where(pole != 0, (a - np.exp(pole * (h - theta))) / np.where(pole != 0, pole, 1.0), theta)
        terms.append((a, residue * late, residue * early))

    def response(index: NDArray[np.intp], omega: Array) -> Complex:
        z = np.exp(1j * omega * h)
        total = np.zeros(omega.shape, dtype=np.complex128)
        for a, new, old in terms:
            total += (new[index][:, None] + old[index][:, None] / z) / (z - a[index][:, None])
        return np.asarray(total * z ** -m[index][:, None])
    return response


def _discrete(plant: Any) -> Any:
    """C·(zI − A)⁻¹·B + D, times z^(−delay), of a tesk.control.Plant, per loop."""
    shape = plant.shape
    n = int(np.prod(shape, dtype=np.int64))
    nx = plant.nx
    A = np.broadcast_to(plant.A, shape + (nx, nx)).reshape(n, nx, nx)
    B = np.broadcast_to(plant.B, shape + (nx,)).reshape(n, nx)
    C = np.broadcast_to(plant.C, shape + (nx,)).reshape(n, nx)
    D = np.broadcast_to(plant.D, shape).reshape(n)
    delay = np.broadcast_to(plant.delay, shape).reshape(n)
    h = plant.dt

    def response(index: NDArray[np.intp], omega: Array) -> Complex:
        z = np.exp(1j * omega * h)
        system = z[..., None, None] * np.eye(nx) - A[index][:, None]
        x = np.linalg.solve(system, np.broadcast_to(B[index][:, None, :, None], system.shape[:-1] + (1,)))[..., 0]
        values = np.einsum("mfk,mk->mf", x, C[index]) + D[index][:, None]
        return np.asarray(values * z ** -delay[index][:, None])
    return response


class _Quadratics:
    """On a set of frequencies, the coefficients of |1 + kp·first + ki·second|² − r² in ki and kp,
    so that ki's bounds at a kp cost a few real operations per frequency.

    At one frequency, with kp fixed, the allowed ki ≥ 0 are those outside the roots of a quadratic:
    where the P loop is outside the circle (c > 0) ki may grow up to the lower root; where it is
    inside (c ≤ 0, possible for kp beyond the P loop's own bound) ki must reach the upper root.
    """

    def __init__(self, first: Complex, second: Complex, radius: float) -> None:
        self.a = second.real**2 + second.imag**2
        self.b0 = second.real
        self.b1 = first.real * second.real + first.imag * second.imag
        self.c0 = 1.0 - radius**2
        self.c1 = 2.0 * first.real
        self.c2 = first.real**2 + first.imag**2

    def roots(self, kp: Array) -> tuple[Array, Array]:
        """Per frequency, the bound from above on ki (inf where none) and from below (−inf where none)."""
        k = kp[:, None]
        b = self.b0 + k * self.b1
        c = self.c0 + k * (self.c1 + k * self.c2)
        disc = b * b - self.a * c
        with np.errstate(invalid="ignore", divide="ignore"):
            spread = np.sqrt(np.maximum(disc, 0.0))
            upper = np.where((c > 0) & (disc >= 0) & (b < 0), (-b - spread) / self.a, np.inf)
            lower = np.where(c <= 0, (-b + spread) / self.a, -np.inf)
        return np.asarray(upper), np.asarray(lower)

    def ki_bound(self, kp: Array) -> Array:
        """The largest ki allowed at every frequency, −inf where no ki ≥ 0 is (roots() fused, in place)."""
        k = kp[:, None]
        b = self.b1 * k
        b += self.b0
        c = self.c2 * k
        c += self.c1
        c *= k
        c += self.c0
        disc = b * b
        disc -= self.a * c
        unbound = disc < 0
        unbound |= b >= 0
        inside = c <= 0
        unbound |= inside
        spread = np.sqrt(np.maximum(disc, 0.0, out=disc), out=disc)
        with np.errstate(invalid="ignore", divide="ignore"):
            upper = np.negative(b)
            upper -= spread
            upper /= self.a
            np.copyto(upper, np.inf, where=unbound)
            top = upper.min(axis=1)
            if not inside.any():
                return np.asarray(top)
            lower = spread - b
            lower /= self.a
            np.copyto(lower, -np.inf, where=~inside)
        bottom = np.maximum(lower.max(axis=1), 0.0)
        return np.asarray(np.where(bottom <= top, top, -np.inf))

    def every(self, stride: int) -> _Quadratics:
        """The same on every `stride`-th frequency."""
        coarse = object.__new__(_Quadratics)
        for name in ("a", "b0", "b1", "c1", "c2"):
            setattr(coarse, name, getattr(self, name)[:, ::stride])
        coarse.c0 = self.c0
        return coarse

    def kp_bound(self) -> Array:
        """The largest kp with |1 + kp·first| ≥ r at every frequency (the P loop's bound)."""
        disc = self.c1 * self.c1 / 4 - self.c2 * self.c0
        with np.errstate(invalid="ignore", divide="ignore"):
            root = (-self.c1 / 2 - np.sqrt(np.maximum(disc, 0.0))) / self.c2
        return np.asarray(np.where((disc >= 0) & (self.c1 < 0), root, np.inf).min(axis=1))

    def window(self, kp: Array, width: int) -> _Quadratics:
        """The same on the frequencies around each loop's binding ones at kp (from above and below)."""
        upper, lower = self.roots(kp)
        size = self.a.shape[1]
        span = min(2 * width + 1, size)
        columns = []
        for touch in (np.argmin(upper, axis=1), np.argmax(lower, axis=1)):
            first = np.clip(touch - width, 0, size - span)
            columns.append(first[:, None] + np.arange(span))
        chosen = np.concatenate(columns, axis=1)
        narrow = object.__new__(_Quadratics)
        for name in ("a", "b0", "b1", "c1", "c2"):
            setattr(narrow, name, np.take_along_axis(getattr(self, name), chosen, axis=1))
        narrow.c0 = self.c0
        return narrow


def _golden_max(function: Any, low: Array, high: Array, steps: int) -> tuple[Array, Array]:
    """Per loop, the maximiser of a unimodal function on [low, high] and its value."""
    golden = (np.sqrt(5.0) - 1) / 2
    c, d = high - golden * (high - low), low + golden * (high - low)
    fc, fd = function(c), function(d)
    for _ in range(steps):
        left = fc > fd
        low, high = np.where(left, low, c), np.where(left, d, high)
        c_new = np.where(left, high - golden * (high - low), d)
        d_new = np.where(left, c, low + golden * (high - low))
        fresh = function(np.where(left, c_new, d_new))
        fc, fd = np.where(left, fresh, fd), np.where(left, fc, fresh)
        c, d = c_new, d_new
    x = np.where(fc > fd, c, d)
    return x, np.maximum(fc, fd)


def _grid(low: Array, high: Array, points: int) -> Array:
    steps = np.linspace(0.0, 1.0, points)
    return np.asarray(np.exp(np.log(low)[:, None] + steps * (np.log(high) - np.log(low))[:, None]))


def _refine_touch(loops: _Loops, index: NDArray[np.intp], omega: Array, kp: Array, radius: float) -> Array:
    """ki at kp over the whole grid, with the touching frequency refined between its grid neighbours."""
    quadratics = _Quadratics(*loops.on_grid(index, omega), radius)
    upper, _ = quadratics.roots(kp)
    on_grid = quadratics.ki_bound(kp)
    best = np.argmin(upper, axis=1)
    rows = np.arange(index.size)
    low = omega[rows, np.maximum(best - 1, 0)]
    high = omega[rows, np.minimum(best + 1, omega.shape[1] - 1)]

    def negative_root(w: Array) -> Array:
        return -_Quadratics(*loops.parts(index, w[:, None]), radius).roots(kp)[0][:, 0]

    _, value = _golden_max(negative_root, low, high, OMEGA_STEPS)
    return np.asarray(np.minimum(on_grid, -value))


# Where the coarse look over kp goes, in units of the P loop's bound: ki's optimum may lie beyond it
# (the integral action then moves the curve off the circle where the P loop alone would touch it).
KP_SHARES = np.array([0.1, 0.25, 0.4, 0.55, 0.7, 0.8, 0.9, 0.97, 1.0, 1.03, 1.07, 1.12, 1.2, 1.35, 1.6, 2.0])


def _design_chunk(loops: _Loops, index: NDArray[np.intp], omega: Array, ms: float) -> tuple[Array, Array]:
    radius = 1.0 / ms
    quadratics = _Quadratics(*loops.on_grid(index, omega), radius)
    kp_max = quadratics.kp_bound()
    top = np.where(np.isfinite(kp_max), kp_max, np.nan)
    # The look needs only a bracket: every other frequency will do for it.
    coarse = quadratics.every(2)
    values = np.stack([coarse.ki_bound(top * share) for share in KP_SHARES])
    # Only the kp reached from 0 through designs that exist count: the feasible prefix of the look.
    feasible = np.cumprod(np.isfinite(values), axis=0).astype(bool)
    values = np.where(feasible, values, -np.inf)
    best = np.argmax(values, axis=0)
    shares = np.concatenate([[0.0], KP_SHARES, [KP_SHARES[-1]]])
    low = top * shares[best]
    high = top * shares[best + 2]
    near = quadratics.window(np.where(np.isfinite(top), top * KP_SHARES[best], 0.0), WINDOW)

    def ki_at(kp: Array) -> Array:
        return near.ki_bound(kp)

    kp, value = _golden_max(ki_at, low, high, KP_STEPS)
    # The golden search may end a hair beyond a cliff (no design there): the look's best is the fallback.
    kp = np.where(value >= ki_at(top * KP_SHARES[best]), kp, top * KP_SHARES[best])
    return kp, _refine_touch(loops, index, omega, kp, radius)


def _peak_sensitivity(loops: _Loops, index: NDArray[np.intp], omega: Array, kp: Array, ki: Array) -> Array:
    """max |1/(1 + L)| over the grid, refined by golden section at its peak."""
    def sensitivity(w: Array) -> Array:
        first, second = loops.parts(index, w)
        return np.asarray(1.0 / np.abs(1.0 + kp[:, None] * first + ki[:, None] * second))

    values = sensitivity(omega)
    best = np.argmax(np.where(np.isfinite(values), values, -np.inf), axis=1)
    rows = np.arange(index.size)
    low = omega[rows, np.maximum(best - 1, 0)]
    high = omega[rows, np.minimum(best + 1, omega.shape[1] - 1)]
    _, peak = _golden_max(lambda w: sensitivity(w[:, None])[:, 0], low, high, OMEGA_STEPS)
    return np.asarray(np.maximum(peak, values[rows, best]))


def _phase_chunk(loops: _Loops, index: NDArray[np.intp], omega: Array, margin: float) -> tuple[Array, Array]:
    """Per loop, among the crossovers ωc of the grid where the PI (PID) puts L(iωc) at −180° + margin
    with kp ≥ 0, ki ≥ 0 and |L| crossing 1 only there, the one with the largest ki; then refined."""
    first, second = loops.on_grid(index, omega)
    wanted = np.exp(1j * np.radians(margin - 180.0))
    kp, ki = _crossover_gains(first, second, wanted)
    # |L| above 1 below ωc and below 1 above it: ωc is the loop's only gain crossover on the grid.
    single = np.empty(kp.shape, dtype=bool)
    for j in range(omega.shape[1]):
        magnitude = np.abs(kp[:, j, None] * first + ki[:, j, None] * second)
        single[:, j] = np.all(magnitude[:, :j] >= 1.0, axis=1) & np.all(magnitude[:, j + 1:] <= 1.0, axis=1)
    # The wanted point must lie between the phases of the two parts as they unwrap from low
    # frequency, not merely modulo a turn (which the curve reaches only after encircling −1).
    upper = np.unwrap(np.angle(first), axis=1)
    lower = np.unwrap(np.angle(second), axis=1)
    angle = np.radians(margin - 180.0)
    between = (lower <= angle + 1e-9) & (angle <= upper + 1e-9)
    usable = single & between & (kp >= 0) & (ki >= 0) & np.isfinite(ki)
    score = np.where(usable, ki, -np.inf)
    best = np.argmax(score, axis=1)
    rows = np.arange(index.size)
    found = np.isfinite(score[rows, best])
    low = omega[rows, np.maximum(best - 1, 0)]
    high = omega[rows, np.minimum(best + 1, omega.shape[1] - 1)]

    def ki_at(w: Array) -> Array:
        f, s = loops.parts(index, w[:, None])
        gains = _crossover_gains(f, s, wanted)
        return np.where(gains[0][:, 0] >= 0, gains[1][:, 0], -np.inf)

    crossover, _ = _golden_max(ki_at, low, high, OMEGA_STEPS)
    f, s = loops.parts(index, crossover[:, None])
    kp_fine, ki_fine = (value[:, 0] for value in _crossover_gains(f, s, wanted))
    good = found & (kp_fine >= 0) & (ki_fine >= ki_at(omega[rows, best]) * (1 - 1e-9))
    kp_out = np.where(good, kp_fine, kp[rows, best])
    ki_out = np.where(good, ki_fine, ki[rows, best])
    return np.where(found, kp_out, np.nan), np.where(found, ki_out, np.nan)


def _crossover_gains(first: Complex, second: Complex, wanted: complex) -> tuple[Array, Array]:
    """kp, ki with kp·first + ki·second = wanted (a unit vector), where that has a real solution."""
    # Two real unknowns, one complex equation: Cramer's rule on the real and imaginary parts.
    det = first.real * second.imag - first.imag * second.real
    with np.errstate(divide="ignore", invalid="ignore"):
        kp = (wanted.real * second.imag - wanted.imag * second.real) / det
        ki = (first.real * wanted.imag - first.imag * wanted.real) / det
    return np.asarray(kp), np.asarray(ki)


def _phase_margin(loops: _Loops, index: NDArray[np.intp], omega: Array, kp: Array, ki: Array) -> Array:
    first, second = loops.on_grid(index, omega)
    values = kp[:, None] * first + ki[:, None] * second
    crossing = np.argmax(np.abs(values) < 1.0, axis=1)
    rows = np.arange(index.size)
    low, high = omega[rows, np.maximum(crossing - 1, 0)], omega[rows, crossing]

    def loop_at(w: Array) -> Complex:
        f, s = loops.parts(index, w[:, None])
        return np.asarray((kp[:, None] * f + ki[:, None] * s)[:, 0])

    # Bisection of |L| = 1 between the grid's neighbours of the crossing.
    for _ in range(50):
        middle = np.sqrt(low * high)
        above = np.abs(loop_at(middle)) >= 1.0
        low, high = np.where(above, middle, low), np.where(above, high, middle)
    value = loop_at(np.sqrt(low * high))
    return np.asarray(np.degrees(np.mod(np.angle(value) + 2 * np.pi, 2 * np.pi) - np.pi))


def _model_of(model: Any, dt: float | None) -> tuple[Any, Fopdt | Sopdt | Ipdt | None, float | None, tuple[int, ...]]:
    """The plant's response, the model (None for a Plant), the sample time and the loops' shape."""
    from tesk.control.plant import Plant

    if isinstance(model, Plant):
        if dt is not None and float(dt) != model.dt:
            raise ValueError(f"dt={dt!r} differs from the plant's sample time {model.dt!r}")
        return _discrete(model), None, model.dt, model.shape
    h = sample_time(dt)
    described: Fopdt | Sopdt | Ipdt | None = ipdt_of(model)
    if described is None:
        found = _describe(model, "model")
        if not isinstance(found, (Fopdt, Sopdt)):
            raise ValueError("design needs a process model (a fit, (K, T, L), (K, T1, T2, L), an Ipdt or a "
                             "Plant), not an ultimate gain and period")
        described = found
    shape = np.shape(described.K)
    flat = {name: np.asarray(getattr(described, name), dtype=np.float64).reshape(-1)
            for name in described.__dataclass_fields__}
    model_flat: Fopdt | Sopdt | Ipdt = type(described)(**flat)
    response = _continuous(model_flat) if h is None else _sampled(model_flat, h)
    return response, model_flat, h, shape


def _derivative_time(model: Fopdt | Sopdt | Ipdt | None, size: int, controller: str, td: Any) -> Array:
    """The derivative time of a PID design: given, or AMIGO's for the model (0.5·L·T/(0.3·L + T), the
    half-rule first-order model of a second-order one; 0.5·L for an integrating plant)."""
    if controller == "PI":
        return np.zeros(size)
    if td is not None:
        value = np.broadcast_to(np.array(td, dtype=np.float64), (size,)).copy()
        if not np.all(np.isfinite(value)) or np.any(value < 0):
            raise ValueError("td must be finite and >= 0")
        return value
    if model is None:
        raise ValueError("controller 'PID' with a Plant needs td= (the derivative time): a sampled plant gives "
                         "no model to take it from")
    if isinstance(model, Ipdt):
        return np.asarray(0.5 * model.L)
    lag, delay = (model.T, model.L) if isinstance(model, Fopdt) else (model.T1 + model.T2 / 2, model.L + model.T2 / 2)
    return np.asarray(0.5 * delay * lag / (0.3 * delay + lag))


def _band(model: Fopdt | Sopdt | Ipdt | None, size: int, h: float | None) -> tuple[Array, Array]:
    """Per loop, the frequencies where the loop can touch the circle: from far below the plant's
    dynamics to the dead time's (or the sample time's) limit."""
    if model is None:
        assert h is not None
        return np.full(size, 1e-4 * np.pi / h), np.full(size, np.pi / h)
    lags = {Fopdt: lambda m: m.T, Sopdt: lambda m: m.T1 + m.T2, Ipdt: lambda m: np.zeros_like(m.K)}[type(model)](model)
    delay = model.L + (0.0 if h is None else h / 2)
    span = np.where(delay + lags > 0, delay + lags, 1.0)
    low = 1e-3 / span
    high = 40.0 / np.where(delay > 0, delay, span)
    if h is not None:
        high = np.minimum(high, np.pi / h * (1 - 1e-9))
    return np.asarray(low), np.asarray(high)


def design(model: Any, *, ms: float = 1.4, controller: Literal["PI", "PID"] = "PI", dt: float | None = None,
           phase_margin: float | None = None, td: Any = None, n: float = 10.0,
           threads: int | None = None) -> Design:
    """Gains per loop that maximise the integral gain ki subject to a maximum sensitivity Ms ≤ `ms`.

    Parameters
    ----------
    model : fit result, tuple, Fopdt, Sopdt, Ipdt, IpdtFit or tesk.control.Plant
        Anything rule() takes that names a process model ((K, T, L), (K, T1, T2, L), a fit, an
        Ipdt), or a sampled Plant with its delay (the design then holds for that plant exactly).
    ms : float, optional
        The target maximum sensitivity max |1/(1 + L(iω))|, > 1 (default 1.4).
    controller : {'PI', 'PID'}, optional
        For 'PID' the derivative gain follows the stated rule kd = kp·td, td from `td` or AMIGO's
        derivative time for the model, with the filter Tf = td/n; kp and ki are then designed.
    dt : float, optional
        The sample time: the constraint then holds for the sampled loop (the PID's law as it runs,
        forward integral and filtered backward derivative, the zero-order hold and the exact dead
        time). Without it, for the continuous loop. A Plant brings its own.
    phase_margin : float, optional
        In degrees, instead of `ms`: the gains that put the loop's only gain crossover at
        −180° + phase_margin, at the crossover frequency that gives the largest ki.
    td : array_like, optional
        The derivative time of a PID design (default: AMIGO's for the model; needed for a Plant).
    n : float, optional
        The derivative filter ratio, Tf = td/n (default 10).
    threads : int, optional
        Workers over chunks of loops (default: four, or the cores this process may use if fewer).

    Returns
    -------
    Design
        A Tuning (rule 'design') with `target`, the `achieved` Ms (or phase margin) and `reached`
        per loop; loops that cannot be designed have NaN gains and reached False.

    Raises
    ------
    ValueError
        ms ≤ 1, a phase margin outside (0, 90), an unknown controller, a model that rule() refuses,
        an ultimate gain and period (no process model), a dt that differs from the Plant's.

    Examples
    --------
    >>> from tesk.control import tune
    >>> gains = tune.design((1.0, 10.0, 2.0), ms=1.4)
    >>> bool(abs(gains.achieved - 1.4) < 0.014)
    True
    """
    if controller not in ("PI", "PID"):
        raise ValueError(f"controller must be 'PI' or 'PID', got {controller!r}")
    target = float(ms) if phase_margin is None else float(phase_margin)
    if phase_margin is None and not (target > 1.0 and np.isfinite(target)):
        raise ValueError("ms must be finite and > 1")
    if phase_margin is not None and not (0.0 < target < 90.0):
        raise ValueError("phase_margin must be in degrees, between 0 and 90")
    ratio = float(n)
    if not (ratio > 0 and np.isfinite(ratio)):
        raise ValueError("n must be finite and > 0")
    response, described, h, shape = _model_of(model, dt)
    size = int(np.prod(shape, dtype=np.int64))
    low, high = _band(described, size, h)
    sign = _sign(response, described, low, size)
    response = _signed(response, sign)
    derivative = _derivative_time(described, size, controller, td)
    loops = _Loops(response, h, derivative, derivative / ratio)
    kp, ki, achieved = np.full(size, np.nan), np.full(size, np.nan), np.full(size, np.nan)
    known = np.isfinite(low) & np.isfinite(high) & (high > low)
    if described is not None:
        known &= np.all([np.isfinite(np.asarray(getattr(described, f))) for f in described.__dataclass_fields__], axis=0)
        if h is None:
            known &= described.L > 0
    work = np.flatnonzero(known)

    def run(part: NDArray[np.intp]) -> None:
        omega = _grid(low[part], high[part], FREQUENCIES)
        if phase_margin is None:
            kp[part], ki[part] = _design_chunk(loops, part, omega, target)
            achieved[part] = _peak_sensitivity(loops, part, omega, kp[part], ki[part])
        else:
            kp[part], ki[part] = _phase_chunk(loops, part, omega, target)
            achieved[part] = _phase_margin(loops, part, omega, kp[part], ki[part])
        loops.forget(part, omega)

    chunk = CHUNK if phase_margin is None else CHUNK // 8
    parts = [work[start:start + chunk] for start in range(0, work.size, chunk)]
    workers = max(1, min(len(parts), threads or min(WORKERS, _cores())))
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        if workers == 1:
            for part in parts:
                run(part)
        else:
            with ThreadPoolExecutor(workers) as pool:
                list(pool.map(run, parts))
    reached = np.abs(achieved / target - 1.0) <= TOLERANCE
    kp, ki = kp * sign, ki * sign
    kd = kp * derivative
    ti = np.where(ki > 0, kp / np.where(ki > 0, ki, 1.0), np.inf)
    parallel: ParallelGains = {
        "kp": kp.reshape(shape), "ki": ki.reshape(shape), "kd": kd.reshape(shape),
        "derivative_filter": (derivative / ratio).reshape(shape), "setpoint_weight": np.ones(shape)}
    standard = {"kc": kp.reshape(shape), "ti": ti.reshape(shape), "td": derivative.reshape(shape).copy(),
                "n": np.full(shape, ratio)}
    designed = (np.isfinite(kp) & np.isfinite(ki)).reshape(shape)
    return Design("design", controller, parallel, standard,  # type: ignore[arg-type]
                  designed, target, achieved.reshape(shape), reached.reshape(shape))


def _sign(response: Any, model: Fopdt | Sopdt | Ipdt | None, low: Array, size: int) -> Array:
    """The sign of the plant's gain; for a Plant, read where its phase starts (−Im G > 0 at low
    frequency for a positive gain, self-regulating or integrating)."""
    if model is not None:
        return np.where(model.K < 0, -1.0, 1.0)
    index = np.arange(size)
    start = -response(index, np.where(np.isfinite(low), low, 1.0)[:, None])[:, 0].imag
    return np.where(start < 0, -1.0, 1.0)


def _signed(response: Any, sign: Array) -> Any:
    def positive(index: NDArray[np.intp], omega: Array) -> Complex:
        return np.asarray(response(index, omega) * sign[index][:, None])
    return positive


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):  # pragma: no cover - Linux has sched_getaffinity
        return os.cpu_count() or 1


__all__ = ["Design", "design"]
