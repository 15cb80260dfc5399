"""tesk.control.simulate: closed-loop simulation of a PID and a Plant, fused in the compiled module,
and its result with the per-loop metrics computed as the run goes.

Sampling order per loop and step k (every sum is rounded in the order written):

    a_k     = u_{k-delay}                 (the delay line's content for k < delay; u_k when delay = 0)
    w_k     = a_k + disturbance_k
    y_k     = ((C_0·x_k0 + C_1·x_k1) + …) [+ (D ≠ 0 ? D·w_k : 0)] [+ noise_k]
    u_k     = pid.step(r_k, y_k, plant.dt)
    x_{k+1} = ((A_r0·x_k0 + A_r1·x_k1) + …) + B_r·w_k      per row r

The bracketed terms are added only when the plant has some D ≠ 0, when noise is given.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field, fields
from collections.abc import Callable, Iterable
from typing import Any, Generic, Literal, TypeVar, overload

import numpy as np
from numpy.typing import NDArray

from tesk._control import _METRIC_ROWS, _RECORDABLE, PID, _simulate
from tesk.control.plant import Plant

__all__ = ["simulate", "SimulationResult", "Metrics"]

# Row of each metric accumulated by the compiled loop, by the names the module exports.
_ROW = {name: k for k, name in enumerate(_METRIC_ROWS)}
# Loop-steps per block and thread between progress reports and interruption checks (some ms).
_BLOCK_WORK = 4_000_000
_BLOCK_STEPS = 64
# A progress bar is shown from this many loop-steps on.
_BAR_WORK = 20_000_000

_Array = NDArray[np.float64]


@dataclass(frozen=True, eq=False, repr=False, slots=True)
class Metrics:
    """Per-loop metrics of one `simulate` call, each an array of the loop shape.

    The step metrics refer to the step from y_0 (the first measurement of the call) to r_0 (its
    first set-point). The integrals sum, in step order, over the samples with a finite set-point,
    with e = r − y and t = k·h from the call's first sample.

    Attributes
    ----------
    rise_time : ndarray
        Time from 10 % to 90 % of the step (NaN if not reached).
    overshoot : ndarray
        Overshoot in percent of the step (0 when y never passes r_0).
    settling_time : ndarray
        Time after which y stays within ``settling_band`` of the step around r_0 (NaN when it has
        not settled by the last sample).
    iae, ise, itae : ndarray
        The sums of abs(e)·h, (e·e)·h and (t·abs(e))·h.
    peak_u : ndarray
        The largest abs(u).
    time_at_limit : ndarray
        The time u spent at a finite output limit.
    diverged : ndarray of bool
        Whether y became non-finite, abs(e) exceeded ``divergence``, or abs(e) exceeded 10⁴ times
        the loop's own scale max(abs(r_0), abs(y_0), abs(r_0 − y_0)) (an output growing without
        bound; a loop whose scale is 0 has the ``divergence`` bound only).
    """

    rise_time: _Array
    overshoot: _Array
    settling_time: _Array
    iae: _Array
    ise: _Array
    itae: _Array
    peak_u: _Array
    time_at_limit: _Array
    diverged: NDArray[np.bool_]

    @classmethod
    def _of(cls, accumulator: _Array, steps: int, dt: float, shape: tuple[int, ...]) -> Metrics:
        """The metrics of a run from the compiled loop's accumulator, (rows, loops)."""
        def row(name: str) -> _Array:
            values: _Array = accumulator[_ROW[name]]
            return values

        def per_loop(name: str) -> _Array:
            return row(name).reshape(shape).copy()

        with np.errstate(invalid="ignore"):
            span = row("r0") - row("y0")
            span_ok = np.isfinite(span) & (span != 0)
            low, high, peak, last = row("rise_low"), row("rise_high"), row("peak"), row("last_outside")
            reached = np.isfinite(low) & np.isfinite(high) & span_ok
            overshoot = np.where(peak > 1.0, (peak - 1.0) * 100.0, 0.0)
            return cls(
                rise_time=np.where(reached, (high - low) * dt, np.nan).reshape(shape),
                overshoot=np.where(span_ok & np.isfinite(peak), overshoot, np.nan).reshape(shape),
                settling_time=np.where(span_ok & (last != steps - 1), (last + 1.0) * dt, np.nan).reshape(shape),
                iae=per_loop("iae"), ise=per_loop("ise"), itae=per_loop("itae"), peak_u=per_loop("peak_u"),
                time_at_limit=per_loop("at_limit"), diverged=(row("diverged") != 0).reshape(shape))

    @classmethod
    def _joined(cls, parts: list[Metrics]) -> Metrics:
        """The metrics of shards of loops joined along the first loop axis, in order."""
        return cls(**{f.name: np.concatenate([getattr(part, f.name) for part in parts]) for f in fields(cls)})

    def __repr__(self) -> str:
        return f"Metrics(shape={self.iae.shape}, diverged={int(self.diverged.sum())} loops)"


# The metrics' type of a result: Metrics, None (metrics=False) or, unknown statically, either.
_M = TypeVar("_M", bound=Metrics | None, default=Metrics | None, covariant=True)


@dataclass(frozen=True, eq=False, repr=False, slots=True)
class SimulationResult(Generic[_M]):
    """What `simulate` returns: the recorded trajectories, ``(steps, *loops)`` each, and the metrics.

    Attributes
    ----------
    steps : int
        The number of samples of the call.
    dt : float
        The sample time.
    metrics : Metrics or None
        The per-loop metrics; None when ``simulate`` ran with ``metrics=False``. A type checker
        knows which from the call: `Metrics` for the default ``metrics=True``.
    recorded : tuple of str
        The names recorded, in the order ``record`` gave them.
    y, u, r, p, i, d : ndarray
        The recorded trajectories: the measurement, the output, the set-point the loop used and
        the three terms. Reading one that was not recorded raises AttributeError.
    """

    steps: int
    dt: float
    metrics: _M
    recorded: tuple[str, ...] = ()
    # The trajectories, None where not recorded; read through the properties y, u, r, p, i, d.
    _y: _Array | None = field(default=None, kw_only=True)
    _u: _Array | None = field(default=None, kw_only=True)
    _r: _Array | None = field(default=None, kw_only=True)
    _p: _Array | None = field(default=None, kw_only=True)
    _i: _Array | None = field(default=None, kw_only=True)
    _d: _Array | None = field(default=None, kw_only=True)

    def _recorded(self, name: str, value: _Array | None) -> _Array:
        if value is None:
            raise AttributeError(f"'{name}' was not recorded: pass record=(..., '{name}') to simulate")
        return value

    @property
    def y(self) -> _Array:
        """The measurement, ``(steps, *loops)``; AttributeError when it was not recorded."""
        return self._recorded("y", self._y)

    @property
    def u(self) -> _Array:
        """The controller's output, ``(steps, *loops)``; AttributeError when it was not recorded."""
        return self._recorded("u", self._u)

    @property
    def r(self) -> _Array:
        """The set-point the loop used, ``(steps, *loops)``; AttributeError when it was not recorded."""
        return self._recorded("r", self._r)

    @property
    def p(self) -> _Array:
        """The proportional term, ``(steps, *loops)``; AttributeError when it was not recorded."""
        return self._recorded("p", self._p)

    @property
    def i(self) -> _Array:
        """The integral term, ``(steps, *loops)``; AttributeError when it was not recorded."""
        return self._recorded("i", self._i)

    @property
    def d(self) -> _Array:
        """The derivative term, ``(steps, *loops)``; AttributeError when it was not recorded."""
        return self._recorded("d", self._d)

    @property
    def t(self) -> _Array:
        """The sample times k·dt of the call's samples."""
        return np.arange(self.steps, dtype=np.float64) * self.dt

    def plot(self, loops: Any = None, ax: Any = None, *, limits: Any = None) -> Any:
        """The output with its set-point and the actuator with its limits, of chosen loops (matplotlib).

        Parameters
        ----------
        loops : int, tuple or list of them, optional
            The loops to draw, indices into the loop shape (default: the first five).
        ax : matplotlib Axes or a pair of them, optional
            None for a new figure; two Axes (output, actuator); or one, the actuator on its twin.
        limits : PID or (low, high), optional
            The controller that ran (its output limits are drawn) or the limits themselves.

        Returns
        -------
        matplotlib.figure.Figure
            The figure drawn on. The set-point is drawn where 'r' was recorded.

        Raises
        ------
        ImportError
            Without matplotlib (the 'plot' extra).
        ValueError
            When 'y' was not recorded.
        IndexError
            A loop outside the loop shape.
        """
        from tesk.control.plotting import plot_simulation

        return plot_simulation(self, loops, ax, limits)

    def __repr__(self) -> str:
        return f"SimulationResult(steps={self.steps}, dt={self.dt!r}, recorded={self.recorded!r})"


_Metrics = TypeVar("_Metrics", bound=Metrics | None)


def _result(records: dict[str, _Array], steps: int, dt: float, metrics: _Metrics) -> SimulationResult[_Metrics]:
    """The result holding `records`, recorded in the dict's order."""
    return SimulationResult(steps, dt, metrics, tuple(records), **{"_" + name: value for name, value in records.items()})


def _default_threads() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):  # pragma: no cover - Linux has sched_getaffinity
        return os.cpu_count() or 1


def _series(value: Any, name: str, loops: tuple[int, ...]) -> tuple[np.ndarray | None, int | None]:
    """A sample series laid out for the loop: 0-d, (n,) per loop, or (steps, n) per step; and its steps."""
    if value is None:
        return None, None
    try:
        array = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must be a real number or array-like of real numbers") from error
    n = math.prod(loops)
    if array.ndim == len(loops) + 1:
        rows = array.shape[0]
        try:
            spread = np.broadcast_to(array, (rows,) + loops)
        except ValueError:
            raise ValueError(f"{name} has shape {array.shape}, which does not broadcast to (steps, *loops) = "
                             f"{(rows,) + loops}") from None
        return np.ascontiguousarray(spread).reshape(rows, n), rows
    try:
        spread = np.broadcast_to(array, loops)
    except ValueError:
        raise ValueError(f"{name} has shape {array.shape}, which does not broadcast to the loops' shape {loops} "
                         f"(nor, with one more leading axis, to (steps, *loops))") from None
    if array.ndim == 0:
        return np.array(array, dtype=np.float64), None
    return np.ascontiguousarray(spread).reshape(n).copy(), None


def _check_memory(record: tuple[str, ...], steps: int, n: int) -> None:
    needed = 8 * steps * n * len(record)
    available = _available_memory()
    if available is not None and needed > available:
        raise MemoryError(
            f"recording {', '.join(record)} over {steps} steps of {n} loops needs {needed / 2**30:.1f} GiB, more "
            f"than the {available / 2**30:.1f} GiB available: pass record=() (the metrics need memory per loop "
            f"only) or run fewer steps per call (successive calls continue each other)")


def _available_memory() -> int | None:
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:  # pragma: no cover - Linux has /proc/meminfo
        pass
    return None


def _check_pair(pid: Any, plant: Any) -> None:
    if not isinstance(pid, PID):
        raise TypeError(f"simulate() takes a tesk.control.PID, not {type(pid).__name__}")
    if not isinstance(plant, Plant):
        raise TypeError(f"simulate() takes a tesk.control.Plant, not {type(plant).__name__}")
    if pid.shape != plant.shape:
        raise ValueError(f"the controller has shape {pid.shape} and the plant has shape {plant.shape}: they must "
                         f"have the same loop shape")
    if pid.dt is not None and not np.all(np.asarray(pid.dt) == plant.dt):
        raise ValueError(f"the controller's dt ({pid.dt!r}) differs from the plant's ({plant.dt!r})")
    d = np.asarray(plant.D)
    delay = np.asarray(plant.delay)
    if np.any((d != 0) & (delay == 0)):
        raise ValueError("the plant has direct feedthrough (D != 0) without a delay, which closes an algebraic loop "
                         "with the controller: give those loops delay >= 1 or D = 0")


def _progress_reporter(progress: Any, steps: int, work: int) -> tuple[Callable[[int], None], Callable[[], None]]:
    if progress is None or progress is False:
        return (lambda done: None), (lambda: None)
    if callable(progress):
        return (lambda done: progress(done, steps)), (lambda: None)
    if progress is True:
        if work < _BAR_WORK:
            return (lambda done: None), (lambda: None)
        try:
            from tqdm import tqdm
        except ImportError as error:
            raise ImportError("progress=True needs tqdm: pip install 'tesk[progress]'") from error
        bar = tqdm(total=steps, unit="step")
        state = {"done": 0}

        def update(done: int) -> None:
            bar.update(done - state["done"])
            state["done"] = done

        return update, bar.close
    raise TypeError("progress must be True, False, None or a callable taking (steps done, steps)")


@overload
def simulate(pid: PID, plant: Plant, setpoint: Any, steps: int | None = None, *, disturbance: Any = None,
             noise: Any = None, record: str | Iterable[str] = ("y", "u"), metrics: Literal[True] = True, threads: int | None = None,
             progress: bool | Callable[[int, int], object] | None = None, settling_band: float = 0.02,
             divergence: float = 1e9,
             metrics_on: Literal["measured", "clean"] = "measured") -> SimulationResult[Metrics]: ...


@overload
def simulate(pid: PID, plant: Plant, setpoint: Any, steps: int | None = None, *, disturbance: Any = None,
             noise: Any = None, record: str | Iterable[str] = ("y", "u"), metrics: Literal[False], threads: int | None = None,
             progress: bool | Callable[[int, int], object] | None = None, settling_band: float = 0.02,
             divergence: float = 1e9,
             metrics_on: Literal["measured", "clean"] = "measured") -> SimulationResult[None]: ...


@overload
def simulate(pid: PID, plant: Plant, setpoint: Any, steps: int | None = None, *, disturbance: Any = None,
             noise: Any = None, record: str | Iterable[str] = ("y", "u"), metrics: bool = True, threads: int | None = None,
             progress: bool | Callable[[int, int], object] | None = None, settling_band: float = 0.02,
             divergence: float = 1e9,
             metrics_on: Literal["measured", "clean"] = "measured") -> SimulationResult[Metrics | None]: ...


def simulate(pid: PID, plant: Plant, setpoint: Any, steps: int | None = None, *, disturbance: Any = None,
             noise: Any = None, record: str | Iterable[str] = ("y", "u"), metrics: bool = True, threads: int | None = None,
             progress: bool | Callable[[int, int], object] | None = None, settling_band: float = 0.02,
             divergence: float = 1e9,
             metrics_on: Literal["measured", "clean"] = "measured") -> SimulationResult[Metrics | None]:
    """Runs ``pid`` in closed loop with ``plant`` for ``steps`` samples, in place on both.

    The controller and the plant end in their final state, so successive calls continue each other
    bit for bit like one long call. The loops are split over ``threads`` workers; the result does
    not depend on their number. KeyboardInterrupt stops the run between blocks of steps and leaves
    the controller and the plant in the state of the last completed step.

    Parameters
    ----------
    pid : PID
        The controller, of the plant's loop shape and (if it has one) its ``dt``.
    plant : Plant
        The plants, one per loop.
    setpoint : float or array_like
        A scalar, an array that broadcasts to the loop shape, or an array of shape
        ``(steps, *loops)`` (one more leading axis than the loop shape: one row per step).
    steps : int, optional
        The number of samples; defaults to the leading axis of an input given per step.
    disturbance : float or array_like, optional
        Added to the plant input, laid out like ``setpoint``.
    noise : float or array_like, optional
        Added to the measurement, laid out like ``setpoint``.
    record : str or tuple of str, default ("y", "u")
        The trajectories to keep: any of 'y', 'u', 'r', 'p', 'i', 'd'.
    metrics : bool, default True
        Compute the per-loop `Metrics` as the run goes.
    threads : int, optional
        Worker threads; default: the cores this process may use.
    progress : bool or callable, optional
        True for a progress bar on long runs (tqdm, the 'progress' extra), or a callable called
        with (steps done, steps) between blocks of steps.
    settling_band : float, default 0.02
        The settling band, a fraction of the step.
    divergence : float, default 1e9
        A loop whose abs(e) exceeds this has diverged (see `Metrics` for the relative rule).
    metrics_on : {'measured', 'clean'}, default 'measured'
        'measured' computes the metrics on the output the controller reads, noise included;
        'clean' on the plant's output before the noise, so that a loop with noise larger than the
        settling band can still be called settled (the controller still reads the noisy output).

    Returns
    -------
    SimulationResult
        The recorded trajectories, ``(steps, *loops)`` each, and the metrics (None with
        ``metrics=False``).

    Raises
    ------
    TypeError
        If ``pid`` or ``plant`` is of another type, an input is not real, or ``steps`` is missing.
    ValueError
        If the shapes, ``dt``, ``steps``, ``record``, ``threads``, ``settling_band``,
        ``divergence`` or ``metrics_on`` do not fit, or the plant has direct feedthrough without a delay.
    MemoryError
        If the records would need more memory than is available.

    Examples
    --------
    >>> import numpy as np
    >>> from tesk.control import PID, Plant, simulate
    >>> plant = Plant([[0.9]], [0.1], [1.0], dt=0.1, shape=3)
    >>> result = simulate(PID(2.0, 1.0, shape=3), plant, 1.0, 200)
    >>> result.y.shape, bool(result.metrics.diverged.any())
    ((200, 3), False)
    """
    if metrics_on not in ("measured", "clean"):
        raise ValueError(f"metrics_on must be 'measured' or 'clean', not {metrics_on!r}")
    _check_pair(pid, plant)
    loops = pid.shape
    n = math.prod(loops)
    laid_out = {name: _series(value, name, loops) for name, value in
                (("setpoint", setpoint), ("disturbance", disturbance), ("noise", noise))}
    if laid_out["setpoint"][0] is None:
        raise TypeError("simulate() needs a setpoint")
    for name, (_, rows) in laid_out.items():
        if rows is None:
            continue
        if steps is None:
            steps = rows
        elif rows != steps:
            raise ValueError(f"{name} has {rows} steps along its first axis; steps={steps}")
    if steps is None:
        raise TypeError("simulate() needs steps unless an input gives one value per step")
    if isinstance(steps, bool) or not isinstance(steps, (int, np.integer)):
        raise TypeError(f"steps must be an int, not {type(steps).__name__}")
    steps = int(steps)
    if steps <= 0:
        raise ValueError(f"steps must be > 0, not {steps}")
    names = (record,) if isinstance(record, str) else tuple(record)
    for name in names:
        if name not in _RECORDABLE:
            raise ValueError(f"record names {name!r}; it takes 'y', 'u', 'r', 'p', 'i' and 'd'")
    record = tuple(dict.fromkeys(names))
    if threads is None:
        threads = _default_threads()
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or threads < 1:
        raise ValueError(f"threads must be an int >= 1, not {threads!r}")
    band, limit = float(settling_band), float(divergence)
    if not (band > 0 and math.isfinite(band)):
        raise ValueError("settling_band must be finite and > 0")
    if not limit > 0:
        raise ValueError("divergence must be > 0")
    _check_memory(record, steps, n)

    arrays = {name: np.empty((steps, n)) for name in record}
    records = tuple(arrays.get(name) for name in _RECORDABLE)
    accumulator = None
    if metrics:
        accumulator = np.zeros((len(_METRIC_ROWS), n))
        accumulator[[_ROW["rise_low"], _ROW["rise_high"]]] = np.inf  # not reached yet
        accumulator[_ROW["peak"]] = -np.inf  # no sample yet
        accumulator[_ROW["last_outside"]] = -1.0  # never outside the band
    report, close = _progress_reporter(progress, steps, steps * n)
    # At least _BLOCK_STEPS steps: each block reads every loop's state in and writes it back once.
    block = min(steps, max(_BLOCK_STEPS, _BLOCK_WORK * min(int(threads), max(n // 64, 1)) // max(n, 1)))
    r, w, v = (laid_out[name][0] for name in ("setpoint", "disturbance", "noise"))
    try:
        with plant._lock:
            for first in range(0, steps, block):
                count = min(block, steps - first)
                # Read again each block: a progress callback may have set the plant's state.
                state = plant._arrays()
                if pid.shape != loops or plant.shape != loops:
                    raise RuntimeError("the controller was re-initialised with another shape during the run")
                _simulate(pid, state, r, w, v, first, count, steps, records, accumulator, band, limit, int(threads),
                          metrics_on == "clean")
                report(first + count)
    finally:
        close()
    result_metrics = Metrics._of(accumulator, steps, plant.dt, loops) if accumulator is not None else None
    return _result({name: arrays[name].reshape((steps,) + loops) for name in record}, steps, plant.dt, result_metrics)
