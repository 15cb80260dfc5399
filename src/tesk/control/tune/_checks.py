"""Argument checks shared by the tuning functions: every message names the argument."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

Array = NDArray[np.float64]


def real_array(name: str, value: Any, *, copy: bool = True) -> Array:
    """`value` as float64 (a private copy unless copy=False); refuses complex and non-numeric data by name."""
    if np.iscomplexobj(value):
        raise TypeError(f"{name} must be real numbers or an array of them")
    try:
        array = np.array(value, dtype=np.float64, copy=True if copy else None)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must be real numbers or an array of them") from error
    return array


def time_vector(t: Any) -> Array:
    times = real_array("t", t)
    if times.ndim != 1:
        raise ValueError(f"t must be one-dimensional, got shape {times.shape}")
    if times.size < 4:
        raise ValueError(f"t must hold at least 4 samples, got {times.size}")
    if not np.all(np.isfinite(times)):
        raise ValueError("t must be finite")
    if not np.all(np.diff(times) > 0):
        raise ValueError("t must be strictly increasing")
    return times


def finite_positive(name: str, value: Any) -> Array:
    array = real_array(name, value)
    if not np.all(np.isfinite(array)) or np.any(array <= 0):
        raise ValueError(f"{name} must be finite and > 0")
    return array


def loop_shape(shape: Any) -> tuple[int, ...]:
    if shape is None:
        return ()
    if isinstance(shape, (int, np.integer)):
        shape = (int(shape),)
    try:
        result = tuple(int(n) for n in shape)
    except TypeError as error:
        raise TypeError("shape must be an int or a tuple of ints") from error
    if any(n < 0 for n in result):
        raise ValueError("shape must not hold negative sizes")
    return result
