"""The process descriptions tuning works from: first- and second-order-plus-dead-time models and the
ultimate gain and period, with the exact ultimate point of a model."""

from __future__ import annotations

from dataclasses import dataclass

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
    bisection in log ω to full precision."""
    total = sum(lags) + delay
    low = np.full(np.shape(total), 1e-12) / np.where(total > 0, total, 1.0)
    high = np.where(delay > 0, np.pi / np.where(delay > 0, delay, 1.0), np.inf)
    reachable = (delay > 0) | (len(lags) > 2)
    high = np.where(np.isfinite(high), high, 1e12 / np.where(total > 0, total, 1.0))
    for _ in range(200):
        middle = np.sqrt(low * high)
        phase = sum(np.arctan(middle * lag) for lag in lags) + middle * delay
        above = phase > np.pi
        high, low = np.where(above, middle, high), np.where(above, low, middle)
    omega = np.sqrt(low * high)
    return np.where(reachable & np.isfinite(total), omega, np.nan)


def ultimate_of(model: Fopdt | Sopdt) -> Ultimate:
    """The exact ultimate gain and period of a model (from its phase crossover).

    Parameters
    ----------
    model : Fopdt or Sopdt
        The model, per loop.

    Returns
    -------
    Ultimate
    """
    lags = [model.T] if isinstance(model, Fopdt) else [model.T1, model.T2]
    omega = phase_crossover([np.asarray(lag, dtype=float) for lag in lags], np.asarray(model.L, dtype=float))
    magnitude = np.abs(model.K) / np.prod([np.hypot(1.0, omega * lag) for lag in lags], axis=0)
    return Ultimate(np.sign(model.K) / magnitude, 2 * np.pi / omega)
