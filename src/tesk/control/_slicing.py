"""Slicing and joining of controllers and plants: ``pid[index]``, ``plant[index]`` and
``tesk.control.concatenate``.

``pid[index]`` is compiled: it asks `loop_positions` which loops the index selects and copies only
those. A join goes through the pickled forms, so that options and state added to the pickled form
later are joined the same way.
"""

from __future__ import annotations

import copy
import math
from typing import Any, Iterable, TypeVar

import numpy as np

from tesk._control import PID
from tesk.control.plant import Plant

_Joined = TypeVar("_Joined", bound=Plant)

__all__ = ["loop_positions", "take_plant", "concatenate"]


def loop_positions(shape: tuple[int, ...], index: Any) -> np.ndarray:
    """The flat positions of the loops ``index`` selects from loops of ``shape`` (basic indexing,
    integer arrays, boolean masks), in the shape of the result.

    Parameters
    ----------
    shape : tuple of int
        The loop shape indexed.
    index : object
        Anything NumPy indexes an array of that shape with.

    Returns
    -------
    numpy.ndarray
        Flat positions (``intp``) into the loops, shaped as the indexed loops.

    Raises
    ------
    IndexError
        When the index does not select loops of that shape.
    """
    grid = np.arange(math.prod(shape), dtype=np.intp).reshape(shape)
    if isinstance(index, np.ndarray) and index.dtype == np.bool_ and index.shape != shape[: index.ndim]:
        raise IndexError(f"a boolean mask of shape {index.shape} does not index loops of shape {shape}")
    try:
        return np.asarray(grid[index])
    except IndexError as error:
        raise IndexError(f"{error} (the loops have shape {shape})") from None


def _take(array: np.ndarray, shape: tuple[int, ...], positions: np.ndarray) -> np.ndarray:
    """The loops at `positions` of an array whose leading dimensions are the loop shape."""
    trailing = array.shape[len(shape):]
    flat = array.reshape((math.prod(shape),) + trailing)
    return np.ascontiguousarray(flat[positions.reshape(-1)]).reshape(positions.shape + trailing)


def _pickled(pid: PID) -> tuple[Any, type, int, dict[str, Any], dict[str, Any] | None]:
    reduced = pid.__reduce__()
    function, (cls, version, state) = reduced[0], reduced[1]
    return function, cls, version, state, reduced[2] if len(reduced) > 2 else None


def _rebuilt(function: Any, cls: type, version: int, state: dict[str, Any], extra: dict[str, Any] | None) -> Any:
    obj = function(cls, version, state)
    if extra:
        obj.__dict__.update(extra)
    return obj


def take_plant(plant: Plant, index: Any) -> Plant:
    """An independent plant of the loops ``plant[index]`` selects."""
    state = plant._state()
    shape = tuple(state["shape"])
    positions = loop_positions(shape, index)
    out = dict(state)
    out["shape"] = positions.shape
    for key, shared_ndim in (("A", 2), ("B", 1), ("C", 1), ("D", 0)):
        if state[key].ndim != shared_ndim:
            out[key] = _take(state[key], shape, positions)
    if isinstance(state["delay"], np.ndarray):
        out["delay"] = _take(state["delay"], shape, positions)
    out["x"] = _take(state["x"], shape, positions)
    line = _take(state["delay_line"], shape, positions)
    longest = int(np.max(out["delay"], initial=0))
    out["delay_line"] = np.ascontiguousarray(line[..., :longest])
    from tesk.control.plant import _PICKLE_VERSION, _rebuild_plant

    return _with_instance_state(_rebuild_plant(type(plant), _PICKLE_VERSION, out), plant._instance_state())


# ---------------------------------------------------------------------------------------------
# Joining


def _equal(a: Any, b: Any) -> bool:
    if a is b:
        return True
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (type(a) is type(b) and a.shape == b.shape and a.dtype == b.dtype
                and bool(np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(_equal(a[k], b[k]) for k in a)
    if isinstance(a, (tuple, list)) and isinstance(b, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(_equal(x, y) for x, y in zip(a, b))
    try:
        return type(a) is type(b) and bool(a == b)
    except Exception:
        return False


def _common_instance_state(states: list[Any], what: str) -> Any:
    """A subclass's instance attributes join when every object has the same ones (the pieces of
    one object, sliced and joined again, do); otherwise the join has no answer and is refused."""
    if all(_equal(s, states[0]) for s in states[1:]):
        return states[0]
    raise ValueError(f"cannot join {what} whose instance attributes differ: the joined object would hold one "
                     f"set of them")


def _with_instance_state(obj: _Joined, state: Any) -> _Joined:
    if state is not None:
        obj.__setstate__(copy.copy(state))
    return obj


def _joined_shape(shapes: list[tuple[int, ...]], what: str) -> tuple[int, ...]:
    if any(len(s) == 0 for s in shapes):
        raise ValueError(f"cannot join {what} of shape (): they have no loop axis; index them with [None] first")
    tails = {s[1:] for s in shapes}
    if len(tails) != 1:
        raise ValueError(f"cannot join {what} of shapes {shapes}: all but the first loop axis must agree")
    return (sum(s[0] for s in shapes),) + shapes[0][1:]


def _same(values: list[Any]) -> bool:
    first = values[0]
    return all(type(v) is type(first) and (v == first or (v != v and first != first)) for v in values[1:])


# Options whose None stands for a value per loop: no rate limit is an infinite one, no manual
# output is NaN (the loop in manual holds its last output).
_NONE_MEANS = {"output_rate_limit": math.inf, "setpoint_rate_limit": math.inf, "manual_output": math.nan}


def _join_value(name: str, values: list[Any], shapes: list[tuple[int, ...]]) -> Any:
    if name == "records_output" and all(isinstance(v, bool) for v in values):
        # A controller that runs the extended loop joins one that does not: the joined one runs it.
        return any(values)
    if name == "manual" and not (all(isinstance(v, bool) for v in values) and _same(values)):
        # Manual is per loop: a bool stands for every loop of its controller.
        return np.concatenate([np.broadcast_to(np.asarray(v, dtype=bool), s) for v, s in zip(values, shapes)])
    if name in _NONE_MEANS and any(v is None for v in values) and not all(v is None for v in values):
        values = [_NONE_MEANS[name] if v is None else v for v in values]
    if all(isinstance(v, float) for v in values) and _same(values):
        return values[0]
    if all(isinstance(v, (float, np.ndarray)) for v in values):
        return np.concatenate([np.broadcast_to(np.asarray(v, dtype=np.float64), s) for v, s in zip(values, shapes)])
    if all(isinstance(v, tuple) for v in values) and len({len(v) for v in values}) == 1:
        return tuple(_join_value(name, [v[k] for v in values], shapes) for k in range(len(values[0])))
    if all(v is None for v in values):
        return None
    if name == "integral_limits" and all(v is None or isinstance(v, tuple) for v in values):
        # No integral limits are the limits (-inf, inf).
        unbounded = (-math.inf, math.inf)
        return _join_value(name, [unbounded if v is None else v for v in values], shapes)
    # Choices (strings, flags) join when every controller made the same one.
    if not any(isinstance(v, np.ndarray) for v in values) and _same(values):
        return values[0]
    shown = ", ".join(sorted({repr(v) if not isinstance(v, np.ndarray) else "<per-loop array>" for v in values}))
    raise ValueError(f"cannot join controllers whose {name} differs ({shown}): it is one choice per controller")


def _concatenate_pids(items: list[PID]) -> PID:
    pickled = [_pickled(p) for p in items]
    function, cls, version = pickled[0][0], type(items[0]), pickled[0][2]
    states = [p[3] for p in pickled]
    shapes = [tuple(s["shape"]) for s in states]
    shape = _joined_shape(shapes, "controllers")
    keys = list(states[0])
    if any(list(s) != keys for s in states):
        raise ValueError("cannot join controllers pickled with different sets of options")
    joined = {key: _join_value(key, [s[key] for s in states], shapes) for key in keys if key != "shape"}
    joined["shape"] = shape
    extra = _common_instance_state([p[4] or None for p in pickled], "controllers")
    concatenated: PID = _rebuilt(function, cls, version, joined, extra)
    return concatenated


def _concatenate_plants(items: list[Plant]) -> Plant:
    states = [p._state() for p in items]
    shapes = [tuple(s["shape"]) for s in states]
    shape = _joined_shape(shapes, "plants")
    nxs = {p.nx for p in items}
    if len(nxs) != 1:
        raise ValueError(f"cannot join plants with different numbers of states ({sorted(nxs)})")
    nx = nxs.pop()
    dts = {s["dt"] for s in states}
    if len(dts) != 1:
        raise ValueError(f"cannot join plants with different sample times ({sorted(dts)})")
    out: dict[str, Any] = {"shape": shape, "dt": states[0]["dt"]}
    for key, tail in (("A", (nx, nx)), ("B", (nx,)), ("C", (nx,)), ("D", ())):
        values = [s[key] for s in states]
        if all(v.ndim == len(tail) for v in values) and all(np.array_equal(v, values[0]) for v in values):
            out[key] = values[0]
        else:
            out[key] = np.concatenate([np.broadcast_to(v, s + tail) for v, s in zip(values, shapes)])
    delays = [s["delay"] for s in states]
    if all(isinstance(d, int) for d in delays) and len(set(delays)) == 1:
        out["delay"] = delays[0]
    else:
        out["delay"] = np.concatenate([np.broadcast_to(np.asarray(d, dtype=np.int64), s) for d, s in
                                       zip(delays, shapes)])
    out["x"] = np.concatenate([s["x"] for s in states])
    longest = max(s["delay_line"].shape[-1] for s in states)
    out["delay_line"] = np.concatenate([
        np.pad(s["delay_line"], [(0, 0)] * (len(sh)) + [(0, longest - s["delay_line"].shape[-1])])
        for s, sh in zip(states, shapes)])
    from tesk.control.plant import _PICKLE_VERSION, _rebuild_plant

    extra = _common_instance_state([p._instance_state() for p in items], "plants")
    return _with_instance_state(_rebuild_plant(type(items[0]), _PICKLE_VERSION, out), extra)


def concatenate(items: Iterable[Any]) -> Any:
    """Joins controllers (or plants) along the first loop axis into one new, independent object.

    Options that differ between controllers become per-loop arrays where an option may be per loop;
    a choice that is one per controller (the integrator, the anti-windup, a dt given to one and not
    another) must agree.

    Parameters
    ----------
    items : iterable of PID or iterable of Plant
        The controllers, or the plants, in order; each with at least one loop axis.

    Returns
    -------
    PID or Plant
        A new object whose first loop axis is the items' joined.

    Raises
    ------
    TypeError
        If the items are not all controllers or all plants.
    ValueError
        If there are none, their other loop axes differ, or a per-controller choice differs (named).
    """
    items = list(items)
    if not items:
        raise ValueError("concatenate() needs at least one controller or plant")
    classes = {type(p) for p in items}
    if len(classes) > 1 and (all(isinstance(p, PID) for p in items) or all(isinstance(p, Plant) for p in items)):
        names = ", ".join(sorted(k.__name__ for k in classes))
        raise TypeError(f"concatenate() joins objects of one class, not {names}: the result would have to be "
                        f"one of them")
    if all(isinstance(p, PID) for p in items):
        return _concatenate_pids(items)
    if all(isinstance(p, Plant) for p in items):
        return _concatenate_plants(items)
    kinds = sorted({type(p).__name__ for p in items})
    raise TypeError(f"concatenate() joins PIDs or Plants, one kind at a time, not {', '.join(kinds)}")
