"""Argument checks shared by the tuning functions: every message names the argument."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

from tesk.control import _arrays

Array = NDArray[np.float64]


def real_array(name: str, value: Any, *, copy: bool = True) -> Array:
    """`value` as float64 by the package's one input rule (a private copy unless copy=False)."""
    return _arrays.real_array(name, value, copy=copy)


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
    return _arrays.real_array(name, value, finite=True, positive=True)


def loop_shape(shape: Any) -> tuple[int, ...]:
    """The loop shape asked for; None is ()."""
    return () if shape is None else _arrays.loop_shape(shape)
