"""The input rule of tesk.control's Python side: real numbers and real arrays only, in the words of
the compiled PID's own checks.

Every argument that is a number or an array of numbers (the plant's matrices, simulate's inputs,
the tuning functions' data) goes through `real_array`: strings, complex numbers, object arrays and
anything NumPy cannot make an array of are TypeError (the wrong kind), a ragged sequence and a
number that breaks a requirement are ValueError (the wrong value). Loop shapes go through
`loop_shape` and are joined by `broadcast_loops`.
"""

from __future__ import annotations

import math
import operator
from collections.abc import Iterable
from typing import Any

import numpy as np
from numpy.typing import NDArray

__all__ = ["real_array", "real_number", "whole_array", "loop_shape", "broadcast_loops", "to_loops"]

Array = NDArray[np.float64]

# Dtype kinds that are real numbers: booleans, signed and unsigned integers, floating point.
_REAL_KINDS = frozenset("biuf")
_INTEGER_KINDS = frozenset("iu")


def _kind_error(name: str, value: Any, what: str = "a real number or an array of real numbers") -> TypeError:
    given = f"an array of {value.dtype}" if isinstance(value, np.ndarray) else type(value).__name__
    return TypeError(f"{name} must be {what}, not {given}")


def _natural(name: str, value: Any, what: str) -> np.ndarray:
    """`value` as an ndarray of its own dtype, or the argument's TypeError / ValueError."""
    if isinstance(value, (str, bytes)) or value is None:
        raise _kind_error(name, value, what)
    try:
        array = np.asarray(value)
    except ValueError as error:
        # A ragged sequence: NumPy's own message says why.
        raise ValueError(f"{name} is not a valid array of real numbers: {error}") from error
    except MemoryError:
        raise
    except Exception as error:
        raise _kind_error(name, value, what) from error
    return array


def _requirement(finite: bool, positive: bool, non_negative: bool) -> str:
    if positive:
        return "must be finite and > 0" if finite else "must be > 0"
    if non_negative:
        return "must be finite and >= 0" if finite else "must be >= 0"
    return "must be finite"


def real_array(name: str, value: Any, *, finite: bool = False, positive: bool = False, non_negative: bool = False,
               copy: bool = True, contiguous: bool = True) -> Array:
    """`value` as a C-contiguous float64 ndarray, checked by the one rule of the package.

    Parameters
    ----------
    name : str
        The argument's name, as messages show it.
    value : array_like
        A real number or an array-like of real numbers (booleans and integers included).
    finite : bool
        Every element must be finite.
    positive : bool
        Every element must be > 0 (NaN fails).
    non_negative : bool
        Every element must be >= 0 (NaN fails).
    copy : bool
        True: the result is a private copy that nothing else references. False: it may be the
        caller's own array when that is already float64 (and C-contiguous, unless `contiguous`
        is False).
    contiguous : bool
        True: the result is C-contiguous. False: a float64 array keeps its strides (a broadcast
        view stays a view), used where the reader takes strides.

    Returns
    -------
    numpy.ndarray
        The values as float64, of the input's shape.

    Raises
    ------
    TypeError
        For strings, bytes, None, complex numbers, object and other non-real arrays, and objects
        NumPy cannot convert.
    ValueError
        For ragged sequences and for elements that break a requirement.
    """
    array = _natural(name, value, "a real number or an array of real numbers")
    if array.dtype.kind not in _REAL_KINDS:
        raise _kind_error(name, value)
    result = np.array(array, dtype=np.float64, order="C" if contiguous else "K", copy=True if copy else None)
    if finite or positive or non_negative:
        with np.errstate(invalid="ignore"):
            ok = np.isfinite(result) if finite else np.ones(result.shape, dtype=bool)
            if positive:
                ok &= result > 0
            elif non_negative:
                ok &= result >= 0
        if not ok.all():
            raise ValueError(f"{name} {_requirement(finite, positive, non_negative)}")
    return result


def real_number(name: str, value: Any, *, finite: bool = False, positive: bool = False,
                non_negative: bool = False) -> float:
    """One real number (a Python or NumPy scalar, or a 0-d array) as a float, checked like
    `real_array`; an array of any other shape is ValueError.

    Parameters
    ----------
    name : str
        The argument's name, as messages show it.
    value : float or int or numpy.ndarray
        The number.
    finite, positive, non_negative : bool
        The requirements, as for `real_array`.

    Returns
    -------
    float
        The number.

    Raises
    ------
    TypeError
        For anything that is not a real number.
    ValueError
        For an array of more than one number, and for a number that breaks a requirement.
    """
    array = real_array(name, value, finite=finite, positive=positive, non_negative=non_negative, copy=False)
    if array.ndim != 0:
        raise ValueError(f"{name} must be a single number, not an array of shape {array.shape}")
    return float(array)


def whole_array(name: str, value: Any, *, non_negative: bool = False) -> NDArray[np.int64]:
    """`value` as a private C-contiguous int64 ndarray: integers and integer arrays only.

    Parameters
    ----------
    name : str
        The argument's name, as messages show it.
    value : int or array_like of int
        Whole numbers (a count of samples, for example); booleans and floats are refused.
    non_negative : bool
        Every element must be >= 0.

    Returns
    -------
    numpy.ndarray
        The values as int64, of the input's shape.

    Raises
    ------
    TypeError
        For anything that is not an integer or an array of integers.
    ValueError
        For ragged sequences, integers beyond int64 and negative elements where they are refused.
    """
    what = "an int or an array of ints"
    if isinstance(value, int) and not isinstance(value, bool) and not -2**63 <= value < 2**63:
        raise ValueError(f"{name} is too large: {value} does not fit in 64 bits")
    array = _natural(name, value, what)
    if array.dtype.kind not in _INTEGER_KINDS:
        raise _kind_error(name, value, what)
    if array.dtype.kind == "u" and array.size and int(array.max()) >= 2**63:
        raise ValueError(f"{name} is too large: {int(array.max())} does not fit in 64 bits")
    result = np.array(array, dtype=np.int64, order="C", copy=True)
    if non_negative and np.any(result < 0):
        raise ValueError(f"{name} must be >= 0")
    return result


def loop_shape(shape: Any, name: str = "shape") -> tuple[int, ...]:
    """A loop shape from an int or a sequence of ints (NumPy integers included).

    Parameters
    ----------
    shape : int or sequence of int
        The shape; a bare int n is (n,).
    name : str
        The argument's name, as messages show it.

    Returns
    -------
    tuple of int
        The shape.

    Raises
    ------
    TypeError
        For anything but an int or a sequence of ints (floats, strings and booleans are refused).
    ValueError
        For negative dimensions and for a shape whose size does not fit in memory's index.
    """
    if isinstance(shape, (str, bytes)) or isinstance(shape, bool):
        raise TypeError(f"{name} must be a tuple of ints, not {type(shape).__name__}")
    try:
        return _checked_dims((operator.index(shape),), name)
    except TypeError:
        pass
    if not isinstance(shape, Iterable) or isinstance(shape, np.ndarray) and shape.ndim != 1:
        raise TypeError(f"{name} must be a tuple of ints, not {type(shape).__name__}")
    dims = []
    for item in shape:
        if isinstance(item, bool):
            raise TypeError(f"{name} must be a tuple of ints, not a tuple holding bool")
        try:
            dims.append(operator.index(item))
        except TypeError:
            raise TypeError(f"{name} must be a tuple of ints, not a tuple holding {type(item).__name__}") from None
    return _checked_dims(tuple(dims), name)


def _checked_dims(dims: tuple[int, ...], name: str) -> tuple[int, ...]:
    if len(dims) > 64:
        raise ValueError(f"{name} has {len(dims)} dimensions; at most 64 are supported")
    if any(n < 0 for n in dims):
        raise ValueError(f"{name} must not have negative dimensions")
    if math.prod(dims) * 8 > np.iinfo(np.intp).max:
        raise ValueError(f"{name} is too large")
    return dims


def broadcast_loops(parts: Iterable[tuple[str, tuple[int, ...]]], shape: Any = None) -> tuple[int, ...]:
    """The loop shape that the named loop shapes broadcast to, and equal to `shape` when given.

    Parameters
    ----------
    parts : iterable of (str, tuple of int)
        Each argument's name and the loop shape it gives.
    shape : int or sequence of int, optional
        The loop shape asked for; every part must broadcast to it exactly.

    Returns
    -------
    tuple of int
        The loop shape.

    Raises
    ------
    ValueError
        Naming the first part that does not broadcast with the parts before it, or the parts
        that broadcast to a larger shape than `shape`.
    """
    result: tuple[int, ...] = ()
    widest: tuple[str, tuple[int, ...]] | None = None
    for name, part in parts:
        try:
            result = tuple(np.broadcast_shapes(result, part))
        except ValueError:
            if widest is None:  # pragma: no cover - () broadcasts with every shape
                raise
            raise ValueError(f"{name} has loop shape {part}, which does not broadcast with {widest[0]}'s loop "
                             f"shape {widest[1]}") from None
        if widest is None or len(part) > len(widest[1]):
            widest = (name, part)
    if shape is None:
        return result
    wanted = loop_shape(shape)
    try:
        joined = tuple(np.broadcast_shapes(result, wanted))
    except ValueError:
        joined = None
    if joined != wanted:
        raise ValueError(f"the arguments have loop shape {result}, which does not broadcast to shape={wanted}")
    return wanted


def to_loops(name: str, array: np.ndarray, loops: tuple[int, ...]) -> np.ndarray:
    """A read-only broadcast view of `array` over the loop shape `loops`.

    Parameters
    ----------
    name : str
        The argument's name, as messages show it.
    array : numpy.ndarray
        The values.
    loops : tuple of int
        The loop shape.

    Returns
    -------
    numpy.ndarray
        A view of shape `loops` (no copy).

    Raises
    ------
    ValueError
        When `array` does not broadcast to `loops`.
    """
    try:
        return np.broadcast_to(array, loops)
    except ValueError:
        raise ValueError(f"{name} has shape {array.shape}, which does not broadcast to the loop shape {loops}") from None
