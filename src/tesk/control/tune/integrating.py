"""Integrating plants (levels, positions): the model K·e^(−L·s)/s, its identification from an
open-loop record and the integrating forms of the tuning rules.

The record is read as fit.py reads it: the input held between samples and the plant at rest before
t[0] with input `u0`. The response of K/s to such an input is K times the exact integral of the
held input, which is piecewise linear between samples; delayed by L it is read off that integral
at t − L by linear interpolation, exactly. Given L the model is linear in the offset and K, which
are solved by least squares inside each evaluation; L is found per loop by a coarse grid and a
golden-section search, for all loops at once.
"""

from __future__ import annotations

from dataclasses import dataclass, replace
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tesk.control.tune._checks import real_array, time_vector
from tesk.control.tune._plotted import Plotted
from tesk.control.tune.fit import Flag

Array = NDArray[np.float64]

# Loops fitted together: bounds the (samples, loops) temporaries.
CHUNK = 2048
GRID = 24
GOLDEN_STEPS = 48


@dataclass(frozen=True)
class Ipdt:
    """K·e^(−L·s)/s, per loop: an integrating plant whose output moves at K per unit of input.

    Attributes
    ----------
    K : ndarray
        The rate of the output per unit of input.
    L : ndarray
        The dead time, >= 0.
    """

    K: Array
    L: Array


@dataclass(frozen=True)
class IpdtFit(Plotted):
    """Per loop: y = y0 + K·∫(u(τ − L) − u0) dτ from t[0]; `residual` is the RMS misfit of the samples
    over the fitted response's amplitude, `flags` a bit set of Flag (UNSETTLED is never set: an
    integrating response does not settle).

    Attributes
    ----------
    K, L : ndarray
        The rate of the output per unit of input and the dead time.
    y0, u0 : ndarray
        The output and the input the record starts from.
    residual : ndarray
        The RMS misfit of the samples over the fitted response's amplitude.
    flags : ndarray of uint8
        `Flag` bits: why a loop's data cannot identify the model (0: none).
    """

    K: Array
    L: Array
    y0: Array
    u0: Array
    residual: Array
    flags: NDArray[np.uint8]

    @property
    def ok(self) -> NDArray[np.bool_]:
        """True where no flag is set."""
        return np.asarray(self.flags == 0)


def ipdt_of(model: Any) -> Ipdt | None:
    """The model as an Ipdt when it describes an integrating plant (an Ipdt, an IpdtFit or a mapping
    with exactly K and L), else None."""
    if isinstance(model, (Ipdt, IpdtFit)):
        gain, delay = model.K, model.L
    elif isinstance(model, dict) and set(model) == {"K", "L"}:
        gain, delay = model["K"], model["L"]
    else:
        return None
    try:
        gain, delay = np.broadcast_arrays(np.array(gain, dtype=np.float64), np.array(delay, dtype=np.float64))
    except (TypeError, ValueError) as error:
        raise ValueError("model: K and L must be real numbers or arrays that broadcast together") from error
    gain, delay = gain.copy(), delay.copy()
    known_gain, known_delay = gain[~np.isnan(gain)], delay[~np.isnan(delay)]
    if np.any(np.isinf(known_gain)) or np.any(np.isinf(known_delay)):
        raise ValueError("K and L must be finite")
    if np.any(known_gain == 0):
        raise ValueError("K must be nonzero")
    if np.any(known_delay < 0):
        raise ValueError("L must be >= 0")
    return Ipdt(gain, delay)


def integrating_gains(name: str, model: Ipdt, controller: str, tau_c: Any) -> tuple[Array, Array, Array, Array]:
    """kc, ti, td and the set-point weight of rule `name` for an integrating model."""
    gain, delay = model.K, model.L
    if name != "simc" and name != "lambda" and np.any(delay == 0):
        raise ValueError(f"L must be > 0 for rule {name!r}")
    zero, one = np.zeros_like(gain), np.ones_like(gain)
    closed = None
    if tau_c is not None:
        closed = np.array(tau_c, dtype=np.float64)
        if np.any(~(closed > 0)) or np.any(np.isinf(closed)):
            raise ValueError("tau_c must be finite and > 0")
    if name == "simc":
        if controller == "PID":
            raise ValueError("controller 'PID' with rule 'simc' needs a lag: an integrating model without one "
                             "gives a PI")
        closed = delay if closed is None else closed
        if np.any(closed + delay == 0):
            raise ValueError("tau_c must be > 0 where L = 0")
        return 1 / (gain * (closed + delay)), 4 * (closed + delay), zero, one
    if name == "amigo":
        # The set-point weight of the lag-dominant end (τ = 0): b = 0.
        if controller == "PI":
            return 0.35 / (gain * delay), 13.4 * delay, zero, zero
        return 0.45 / (gain * delay), 8 * delay, 0.5 * delay, zero
    if name == "lambda":
        if controller == "PID":
            raise ValueError("rule 'lambda' has only a PI form for an integrating model")
        closed = 3 * delay if closed is None else closed
        if np.any(closed == 0):
            raise ValueError("tau_c must be > 0 where L = 0")
        ti = 2 * closed + delay
        return ti / (gain * (closed + delay) ** 2), ti, zero, one
    if name == "ziegler_nichols":
        # The reaction curve's slope per unit of input is K itself.
        if controller == "PI":
            return 0.9 / (gain * delay), 3 * delay, zero, one
        return 1.2 / (gain * delay), 2 * delay, delay / 2, one
    if name == "tyreus_luyben":
        ku, tu = np.pi / (2 * gain * delay), 4 * delay
        if controller == "PI":
            return ku / 3.2, 2.2 * tu, zero, one
        return ku / 2.2, 2.2 * tu, tu / 6.3, one
    raise ValueError(f"rule {name!r} has no form for an integrating model (it needs a lag)")


def integrating_ultimate(model: Ipdt) -> tuple[Array, Array]:
    """The ultimate gain and period of K·e^(−L·s)/s: the phase reaches −180° at ω = π/(2L)."""
    return np.pi / (2 * model.K * model.L), 4 * model.L


def sample_time(dt: Any) -> float | None:
    """dt checked: None, or a finite number > 0."""
    if dt is None:
        return None
    try:
        value = float(dt)
    except (TypeError, ValueError) as error:
        raise TypeError("dt must be a real number") from error
    if not (np.isfinite(value) and value > 0):
        raise ValueError("dt must be finite and > 0")
    return value


def with_hold(model: Any, h: float) -> Any:
    """The model with the zero-order hold's delay of about h/2 added to its dead time."""
    return replace(model, L=model.L + h / 2)


# -- identification ---------------------------------------------------------------------------


def _held_integral(t: Array, u: Array, u0: Array) -> Array:
    """∫ from t[0] to t[k] of (u − u0) with u[j] held on [t[j], t[j+1]), per loop: (samples, loops)."""
    out = np.zeros(u.shape)
    np.cumsum((u[:-1] - u0) * np.diff(t)[:, None], axis=0, out=out[1:])
    return out


def _shifted(t: Array, integral: Array, delay: Array) -> Array:
    """The held integral read at t − L per loop (zero before t[0]); exact, since it is piecewise linear."""
    when = t[:, None] - delay[None, :]
    index = np.clip(np.searchsorted(t, when, side="right"), 1, t.size - 1)
    left, right = t[index - 1], t[index]
    below = np.take_along_axis(integral, index - 1, axis=0)
    above = np.take_along_axis(integral, index, axis=0)
    share = np.clip((when - left) / (right - left), 0.0, 1.0)
    return np.where(when <= t[0], 0.0, below + share * (above - below))


def _solve(y: Array, unit: Array) -> tuple[Array, Array, Array]:
    """Offset and gain of y ≈ y0 + K·unit by least squares per loop, and the squared residual."""
    mean_u, mean_y = unit.mean(axis=0), y.mean(axis=0)
    du, dy = unit - mean_u, y - mean_y
    spread = np.einsum("nm,nm->m", du, du)
    gain = np.einsum("nm,nm->m", du, dy) / np.where(spread > 0, spread, 1.0)
    gain = np.where(spread > 0, gain, 0.0)
    residual = dy - gain * du
    return mean_y - gain * mean_u, gain, np.einsum("nm,nm->m", residual, residual)


def _fit_chunk(t: Array, u: Array, y: Array, u0: Array) -> dict[str, Array]:
    integral = _held_integral(t, u, u0)
    record = t[-1] - t[0]
    m = y.shape[1]

    def cost(delay: Array) -> Array:
        return _solve(y, _shifted(t, integral, delay))[2]

    # A coarse grid of dead times over the first half of the record, then golden section around the best.
    grid = np.linspace(0.0, 0.5 * record, GRID)
    costs = np.stack([cost(np.full(m, value)) for value in grid])
    best = np.argmin(costs, axis=0)
    step = grid[1] - grid[0]
    low, high = np.maximum(grid[best] - step, 0.0), grid[best] + step
    golden = (np.sqrt(5.0) - 1) / 2
    c, d = high - golden * (high - low), low + golden * (high - low)
    fc, fd = cost(c), cost(d)
    for _ in range(GOLDEN_STEPS):
        left = fc < fd
        low, high = np.where(left, low, c), np.where(left, d, high)
        c_new = np.where(left, high - golden * (high - low), d)
        d_new = np.where(left, c, low + golden * (high - low))
        fresh = cost(np.where(left, c_new, d_new))
        fc, fd = np.where(left, fresh, fd), np.where(left, fc, fresh)
        c, d = c_new, d_new
    delay = 0.5 * (low + high)
    # The end of the bracket at L = 0 is a candidate of its own (a golden search never reaches it).
    at_zero = cost(np.zeros(m))
    delay = np.where(at_zero <= cost(delay), 0.0, delay)
    unit = _shifted(t, integral, delay)
    offset, gain, squared = _solve(y, unit)
    amplitude = np.abs(gain) * np.max(np.abs(unit), axis=0)
    rms = np.sqrt(squared / t.size)
    excited = np.any(u != u[:1], axis=0) | np.any(u[0] != u0)
    flags = np.zeros(m, dtype=np.uint8)
    flags |= np.where(~excited, Flag.NO_EXCITATION, 0).astype(np.uint8)
    scale = np.max(np.abs(y), axis=0)
    quiet = (np.ptp(y, axis=0) <= 1e-12 * scale) | (amplitude <= 1e-9 * np.maximum(scale, 1e-300))
    flags |= np.where(excited & quiet, Flag.NO_RESPONSE, 0).astype(np.uint8)
    flags |= np.where(excited & ~quiet & (rms > 0.5 * amplitude), Flag.NOISY, 0).astype(np.uint8)
    residual = rms / np.where(amplitude > 0, amplitude, np.nan)
    return {"K": gain, "L": delay, "y0": offset, "u0": u0, "residual": residual, "flags": flags}


def fit_ipdt(t: Any, u: Any, y: Any, *, u0: Any = None) -> IpdtFit:
    """Fits K·e^(−L·s)/s per loop to an open-loop record of an integrating plant.

    Parameters
    ----------
    t : array_like
        Sample times, shape (samples,), increasing.
    u : array_like
        The input, (samples, *loops) or (samples,) shared by every loop; held between samples.
    y : array_like
        The output, (samples, *loops).
    u0 : array_like, optional
        The input before t[0], at which the output did not move (default: u[0]).

    Returns
    -------
    IpdtFit
        K, L, the offset y0, u0, the residual and the flags per loop; loops whose data hold NaN or
        inf are masked (NaN results, flag NAN).

    Raises
    ------
    ValueError
        Shapes that do not match, a time vector that does not increase.
    TypeError
        Data that are not real numbers.
    """
    times = time_vector(t)
    outputs = real_array("y", y, copy=False)
    if outputs.ndim < 1 or outputs.shape[0] != times.size:
        raise ValueError(f"y must have shape (samples, *loops) with {times.size} samples, got shape {outputs.shape}")
    loops = outputs.shape[1:]
    m = int(np.prod(loops, dtype=np.int64))
    inputs = real_array("u", u, copy=False)
    if inputs.shape == (times.size,):
        inputs = np.broadcast_to(inputs[:, None], (times.size, m))
    elif inputs.shape == outputs.shape:
        inputs = inputs.reshape(times.size, m)
    else:
        raise ValueError(f"u has shape {inputs.shape}, which is neither (samples,) nor y's shape {outputs.shape}")
    y2 = outputs.reshape(times.size, m)
    before = inputs[0].copy()
    if u0 is not None:
        value = real_array("u0", u0)
        try:
            before = np.broadcast_to(value, loops).reshape(m).copy()
        except ValueError:
            raise ValueError(f"u0 has shape {value.shape}, which does not broadcast to the loops' shape {loops}") from None
    bad = ~(np.isfinite(inputs).all(axis=0) & np.isfinite(y2).all(axis=0) & np.isfinite(before))
    out = {name: np.full(m, np.nan) for name in ("K", "L", "y0", "u0", "residual")}
    flags = np.full(m, Flag.NAN, dtype=np.uint8)
    good = np.flatnonzero(~bad)
    for start in range(0, good.size, CHUNK):
        part = good[start:start + CHUNK]
        result = _fit_chunk(times, np.ascontiguousarray(inputs[:, part]), np.ascontiguousarray(y2[:, part]),
                            before[part])
        for name in out:
            out[name][part] = result[name]
        flags[part] = result["flags"]
    shaped = {name: value.reshape(loops) for name, value in out.items()}
    return IpdtFit(shaped["K"], shaped["L"], shaped["y0"], shaped["u0"], shaped["residual"], flags.reshape(loops))


__all__ = ["Ipdt", "IpdtFit", "fit_ipdt", "integrating_gains", "integrating_ultimate", "ipdt_of", "sample_time",
           "with_hold"]
