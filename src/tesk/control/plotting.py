"""The pictures of tesk.control: a simulation's output and actuator, a tuned loop's sensitivity and
Nyquist curve, a fit against its record. matplotlib is an extra, imported only here and only when a
picture is drawn; every function returns the figure it drew on."""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

Array = NDArray[np.float64]


def _pyplot() -> Any:
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise ImportError("plotting needs matplotlib: pip install 'tesk[plot]'") from error
    return plt


def _flat_index(shape: tuple[int, ...], loop: Any) -> int:
    """The flat position of `loop` (an int, or a tuple of ints for several loop axes) in the loops' shape."""
    if shape == ():
        if loop in (0, (), None):
            return 0
        raise IndexError(f"loop {loop!r} is out of range for a single loop")
    index = loop if isinstance(loop, tuple) else (loop,)
    try:
        if len(index) != len(shape):
            raise ValueError
        wrapped = tuple(int(i) + n if int(i) < 0 else int(i) for i, n in zip(index, shape))
        return int(np.ravel_multi_index(wrapped, shape))
    except (ValueError, TypeError):
        raise IndexError(f"loop {loop!r} is out of range for loops of shape {shape}") from None


def _loops(shape: tuple[int, ...], loops: Any) -> list[int]:
    """The flat positions to draw: the given loops, or the first few."""
    size = int(np.prod(shape, dtype=np.int64))
    if loops is None:
        return list(range(min(size, 5)))
    if isinstance(loops, (int, np.integer, tuple)):
        loops = [loops]
    return [_flat_index(shape, loop) for loop in loops]


def _axes_pair(ax: Any, rows: int = 2) -> tuple[Any, list[Any]]:
    """The figure and the axes to draw into: new ones stacked, the pair given, or one axes and its twin."""
    if ax is None:
        plt = _pyplot()
        figure, axes = plt.subplots(rows, 1, sharex=True, figsize=(8, 2.6 * rows), constrained_layout=True)
        return figure, list(np.atleast_1d(axes))
    if isinstance(ax, (list, tuple, np.ndarray)):
        axes = list(np.ravel(ax))
        if len(axes) != rows:
            raise ValueError(f"ax must be one Axes or {rows} of them, got {len(axes)}")
        return axes[0].figure, axes
    return ax.figure, [ax] + [ax.twinx() for _ in range(rows - 1)]


def plot_simulation(result: Any, loops: Any = None, ax: Any = None, limits: Any = None) -> Any:
    """The output with its set-point, and the actuator with its limits, of chosen loops of a simulation.

    Parameters
    ----------
    result : SimulationResult
        What simulate() returned; 'y' must be recorded, 'r' is drawn when recorded.
    loops : int, tuple or list of them, optional
        Indices into the loops' shape (default: the first five).
    ax : matplotlib Axes or a pair of them, optional
        None for a new figure, two Axes (output, actuator) or one (the actuator goes on its twin).
    limits : PID or (low, high), optional
        The PID that ran (its output limits are drawn) or the limits, scalars or per loop.

    Returns
    -------
    matplotlib.figure.Figure
    """
    records = {name: getattr(result, name) for name in result.recorded}
    if "y" not in records:
        raise ValueError("the plot needs 'y' recorded: pass record=('y', 'u', 'r') to simulate")
    y = records["y"]
    shape = y.shape[1:]
    chosen = _loops(shape, loops)
    figure, (top, bottom) = _axes_pair(ax)
    t = result.t
    flat = {name: value.reshape(value.shape[0], -1) for name, value in records.items()}
    low, high = _limit_arrays(limits, shape)
    for position, index in enumerate(chosen):
        colour = f"C{position % 10}"
        label = _label(shape, index)
        top.plot(t, flat["y"][:, index], color=colour, label=f"y {label}")
        if "r" in flat:
            top.plot(t, flat["r"][:, index], color=colour, linestyle="--", linewidth=1, label=f"r {label}")
        if "u" in flat:
            bottom.plot(t, flat["u"][:, index], color=colour, label=f"u {label}")
        for bound in (low, high):
            if bound is not None and np.isfinite(bound[index]):
                bottom.axhline(bound[index], color=colour, linestyle=":", linewidth=1)
    top.set_ylabel("output")
    bottom.set_ylabel("actuator (limits dotted)")
    bottom.set_xlabel("time")
    top.legend(loc="best", fontsize="small", ncol=2)
    return figure


def _limit_arrays(limits: Any, shape: tuple[int, ...]) -> tuple[Array | None, Array | None]:
    if limits is None:
        return None, None
    pair = limits.output_limits if hasattr(limits, "output_limits") else limits
    try:
        low, high = pair
    except (TypeError, ValueError):
        raise TypeError("limits must be a PID or a (low, high) pair") from None
    return tuple(np.broadcast_to(np.asarray(v, dtype=np.float64), shape).reshape(-1)  # type: ignore[return-value]
                 for v in (low, high))


def _label(shape: tuple[int, ...], index: int) -> str:
    if shape == ():
        return ""
    where = np.unravel_index(index, shape)
    return "[" + ", ".join(str(int(i)) for i in where) + "]"


def plot_robustness(result: Any, loop: Any = 0, ax: Any = None) -> Any:
    """The sensitivity |S(e^(iωh))| with Ms marked, and the Nyquist curve of L with the circle of
    radius 1/Ms around −1 that it touches, for one loop of a robustness() result.

    Parameters
    ----------
    result : Robustness
        What robustness() returned.
    loop : int or tuple, optional
        The loop, an index into the loops' shape.
    ax : pair of matplotlib Axes, optional
        None for a new figure.

    Returns
    -------
    matplotlib.figure.Figure
    """
    source = getattr(result, "_response", None)
    if source is None:
        raise ValueError("this Robustness holds no loop to draw (it was not made by robustness())")
    shape = np.shape(result.ms)
    index = _flat_index(shape, loop)
    figure, (left, right) = _side_by_side(ax)
    h = float(source.h[index])
    theta = np.exp(np.linspace(np.log(1e-4), np.log(np.pi), 2000))
    values = source.response(np.array([index]), theta[None, :])[0]
    sensitivity = 1.0 / np.abs(1.0 + values)
    ms = float(np.reshape(result.ms, -1)[index])
    at = float(np.reshape(result.ms_frequency, -1)[index])
    left.loglog(theta / h, sensitivity, color="C0", label="|S|")
    left.axhline(ms, color="C3", linestyle=":", linewidth=1)
    left.plot([at], [ms], "o", color="C3", label=f"Ms = {ms:.3g}")
    left.set_xlabel("ω (rad per unit of dt)")
    left.set_ylabel("|S|")
    left.legend(loc="best", fontsize="small")
    right.plot(values.real, values.imag, color="C0", label="L(e^(iωh))")
    right.plot(values.real, -values.imag, color="C0", linewidth=0.6, alpha=0.5)
    circle = np.linspace(0, 2 * np.pi, 400)
    right.plot(-1 + np.cos(circle) / ms, np.sin(circle) / ms, color="C3", linestyle="--", label="Ms circle")
    right.plot([-1], [0], "+", color="k", markersize=10)
    right.set_xlim(-3, 1)
    right.set_ylim(-2.5, 1.5)
    right.set_aspect("equal")
    right.set_xlabel("Re L")
    right.set_ylabel("Im L")
    right.legend(loc="lower right", fontsize="small")
    return figure


def _side_by_side(ax: Any) -> tuple[Any, list[Any]]:
    if ax is None:
        plt = _pyplot()
        figure, axes = plt.subplots(1, 2, figsize=(10, 4), constrained_layout=True)
        return figure, list(axes)
    axes = list(np.ravel(ax)) if isinstance(ax, (list, tuple, np.ndarray)) else []
    if len(axes) != 2:
        raise ValueError("ax must be two Axes (the sensitivity, the Nyquist curve)")
    return axes[0].figure, axes


def model_response(fit: Any, t: Any, u: Any, index: int) -> Array:
    """The fitted model's output for one loop's input: y0 plus K times the response to each change of
    the held input (from u0 before t[0]), in closed form.

    Parameters
    ----------
    fit : FopdtFit, SopdtFit or IpdtFit
        The fit.
    t, u : array_like
        The record's times and input, as fitted.
    index : int
        The loop's flat position.

    Returns
    -------
    numpy.ndarray
        The model's output at the times t.
    """
    times = np.asarray(t, dtype=np.float64)
    inputs = np.asarray(u, dtype=np.float64)
    column = inputs if inputs.ndim == 1 else inputs.reshape(times.size, -1)[:, index]
    values = {name: float(np.reshape(getattr(fit, name), -1)[index])
              for name in ("K", "T", "T1", "T2", "L", "y0", "u0") if hasattr(fit, name)}
    changes = np.diff(np.concatenate([[values["u0"]], column]))
    since = times[:, None] - times[None, :] - values["L"]  # (samples, changes)
    late = np.maximum(since, 0.0)
    if "T" in values:
        unit = -np.expm1(-late / values["T"])
    elif "T1" in values:
        t1, t2 = values["T1"], values["T2"]
        if t1 - t2 > 1e-9 * t1:
            unit = 1 - (t1 * np.exp(-late / t1) - t2 * np.exp(-late / t2)) / (t1 - t2)
        else:
            unit = 1 - (1 + late / t1) * np.exp(-late / t1)
    else:
        unit = late
    return np.asarray(values["y0"] + values["K"] * (unit * np.where(since > 0, 1.0, 0.0)) @ changes)


def plot_fit(fit: Any, t: Any, u: Any, y: Any, loop: Any = 0, ax: Any = None) -> Any:
    """One loop's record (output and input) with the fitted model's response to the same input.

    Parameters
    ----------
    fit : FopdtFit, SopdtFit or IpdtFit
        The fit.
    t, u, y : array_like
        The record that was fitted.
    loop : int or tuple, optional
        The loop, an index into the loops' shape.
    ax : matplotlib Axes or a pair of them, optional
        None for a new figure.

    Returns
    -------
    matplotlib.figure.Figure
    """
    shape = np.shape(fit.K)
    index = _flat_index(shape, loop)
    times = np.asarray(t, dtype=np.float64)
    outputs = np.asarray(y, dtype=np.float64).reshape(times.size, -1)[:, index]
    inputs = np.asarray(u, dtype=np.float64)
    column = inputs if inputs.ndim == 1 else inputs.reshape(times.size, -1)[:, index]
    figure, (top, bottom) = _axes_pair(ax)
    top.plot(times, outputs, ".", color="C0", markersize=2, label="data")
    top.plot(times, model_response(fit, times, inputs, index), color="C3", label=_model_label(fit, index))
    top.set_ylabel("output")
    top.legend(loc="best", fontsize="small")
    bottom.step(times, column, where="post", color="C2")
    bottom.set_ylabel("input")
    bottom.set_xlabel("time")
    return figure


def _model_label(fit: Any, index: int) -> str:
    names = [name for name in ("K", "T", "T1", "T2", "L") if hasattr(fit, name)]
    return "model: " + ", ".join(f"{name} = {float(np.reshape(getattr(fit, name), -1)[index]):.4g}" for name in names)


__all__ = ["model_response", "plot_fit", "plot_robustness", "plot_simulation"]
