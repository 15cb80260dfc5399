"""The process descriptions tuning works from: first- and second-order-plus-dead-time models and the
ultimate gain and period, with the exact ultimate point of a model."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

Array = NDArray[np.float64]


@dataclass(frozen=True)
class Fopdt:
    """K·e^(−L·s)/(T·s + 1), per loop.

    Attributes
    ----------
    K, T, L : ndarray
        The gain, the time constant and the dead time.
    """

    K: Array
    T: Array
    L: Array


@dataclass(frozen=True)
class Sopdt:
    """K·e^(−L·s)/((T1·s + 1)(T2·s + 1)), per loop.

    Attributes
    ----------
    K, T1, T2, L : ndarray
        The gain, the two time constants and the dead time.
    """

    K: Array
    T1: Array
    T2: Array
    L: Array


@dataclass(frozen=True)
class Ultimate:
    """The gain that brings a proportional loop to the edge of stability, and its period, per loop.

    Attributes
    ----------
    ku : ndarray
        The ultimate gain.
    tu : ndarray
        The period of the oscillation at ku.
    """

    ku: Array
    tu: Array


def phase_crossover(lags: list[Array], delay: Array) -> Array:
    """The lowest ω with Σ atan(ω·T_i) + ω·L = π (NaN where the phase never reaches −180°), by
    bisection in log ω to full precision. The bisection runs in units of the total lag T + L, so
    it holds at any scale of them."""
    total = sum(lags) + delay
    scale = np.where(np.isfinite(total) & (total > 0), total, 1.0)
    lags = [lag / scale for lag in lags]
    delay = delay / scale
    low = np.full(np.shape(total), 1e-12)
    high = np.where(delay > 0, np.pi / np.where(delay > 0, delay, 1.0), 1e12)
    reachable = (delay > 0) | (len(lags) > 2)
    for _ in range(200):
        middle = np.sqrt(low) * np.sqrt(high)
        phase = sum(np.arctan(middle * lag) for lag in lags) + middle * delay
        above = phase > np.pi
        high, low = np.where(above, middle, high), np.where(above, low, middle)
    omega = np.sqrt(low) * np.sqrt(high) / scale
    return np.where(reachable & np.isfinite(total), omega, np.nan)


def _as_model(model: Any) -> Fopdt | Sopdt:
    """A Fopdt or Sopdt from one, from a fit result, or from (K, T, L) or (K, T1, T2, L)."""
    if isinstance(model, (Fopdt, Sopdt)):
        return model
    if isinstance(model, tuple) and len(model) in (3, 4):
        parts = [np.asarray(value, dtype=np.float64) for value in model]
        return Fopdt(*parts) if len(parts) == 3 else Sopdt(*parts)
    if all(hasattr(model, name) for name in ("K", "T1", "T2", "L")):
        return Sopdt(model.K, model.T1, model.T2, model.L)
    if all(hasattr(model, name) for name in ("K", "T", "L")):
        return Fopdt(model.K, model.T, model.L)
    raise TypeError("model must be a Fopdt, a Sopdt, a fit result, (K, T, L) or (K, T1, T2, L), "
                    f"got {type(model).__name__}")


def ultimate_of(model: Fopdt | Sopdt | tuple[Any, ...] | Any) -> Ultimate:
    """The exact ultimate gain and period of a model (from its phase crossover).

    Parameters
    ----------
    model : Fopdt, Sopdt, a fit result, (K, T, L) or (K, T1, T2, L)
        The process model, with arrays (or numbers) per loop.

    Returns
    -------
    Ultimate
        ku and tu per loop; NaN where the phase never reaches −180° (no dead time).

    Raises
    ------
    TypeError
        If `model` is none of these.
    """
    model = _as_model(model)
    lags = [model.T] if isinstance(model, Fopdt) else [model.T1, model.T2]
    lags = [np.asarray(lag, dtype=float) for lag in lags]
    omega = phase_crossover(lags, np.asarray(model.L, dtype=float))
    magnitude = np.abs(model.K) / np.prod([np.hypot(1.0, omega * lag) for lag in lags], axis=0)
    return Ultimate(np.sign(model.K) / magnitude, 2 * np.pi / omega)
