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

from numpy.lib.stride_tricks import as_strided

from tesk._control import _METRIC_ROWS, _RECORDABLE, PID, _simulate
from tesk.control._arrays import real_array, real_number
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
        the three terms (in a cascade, the outer loop's). Reading one that was not recorded raises
        AttributeError.
    inner_y, inner_u : ndarray
        A cascade's inner measurement and inner controller output, when recorded.
    inner_metrics : Metrics or None
        A cascade's inner-loop metrics (its set-point is the outer output); None otherwise.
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
    _inner_y: _Array | None = field(default=None, kw_only=True)
    _inner_u: _Array | None = field(default=None, kw_only=True)
    inner_metrics: Metrics | None = field(default=None, kw_only=True)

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
    def inner_y(self) -> _Array:
        """A cascade's inner measurement, ``(steps, *loops)``; AttributeError when it was not recorded."""
        return self._recorded("inner_y", self._inner_y)

    @property
    def inner_u(self) -> _Array:
        """A cascade's inner controller output, ``(steps, *loops)``; AttributeError when it was not recorded."""
        return self._recorded("inner_u", self._inner_u)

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


def _result(records: dict[str, _Array], steps: int, dt: float, metrics: _Metrics,
            inner_metrics: Metrics | None = None) -> SimulationResult[_Metrics]:
    """The result holding `records`, recorded in the dict's order."""
    return SimulationResult(steps, dt, metrics, tuple(records), inner_metrics=inner_metrics,
                            **{"_" + name: value for name, value in records.items()})


def _default_threads() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):  # pragma: no cover - Linux has sched_getaffinity
        return os.cpu_count() or 1


# The compiled loop's tile sizes (simulate.cpp's `tile` and `lane`): each worker's buffers.
_TILE, _LANE = 512, 520


def _worker_bytes(nx: int, per_loop: bool, gathers: bool) -> int:
    """One worker's tile buffers, by the rule simulate.cpp allocates them: vectors of nx per loop,
    nx² only up to nx = 16 with per-loop matrices."""
    vectors = (4 if per_loop else 2) * nx + (nx * nx if per_loop and nx <= 16 else 0)
    return 8 * (vectors * _LANE + (19 if gathers else 12) * _TILE) + 2 * _TILE


def _mask(value: Any, name: str = "where") -> np.ndarray:
    """A mask as a bool array (read in place when it is one), or TypeError."""
    try:
        array = np.asarray(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a boolean array-like, not {type(value).__name__}") from None
    if array.dtype != np.bool_:
        raise TypeError(f"{name} must be a boolean array-like, not an array of {array.dtype.type.__name__}")
    return array


class _Series:
    """A per-sample input (float64, or bool for the mask) laid out for the compiled loop: a 0-d array, a dense array
    of one value per loop, or (steps, n) rows read in place with their strides (a broadcast from
    (steps, 1) has a loop stride of 0). Rows whose loop axes do not flatten to one stride are
    copied once the memory check has passed (`extra_bytes` counts that copy)."""

    def __init__(self, array: np.ndarray | None, name: str, loops: tuple[int, ...]) -> None:
        self.rows: int | None = None
        self.extra_bytes = 0
        self._pending: np.ndarray | None = None
        self.array: np.ndarray | None = None
        if array is None:
            return
        if not array.flags.aligned:
            array = array.copy()
        n, size = math.prod(loops), array.dtype.itemsize
        if array.ndim == len(loops) + 1:
            rows = array.shape[0]
            try:
                spread = np.broadcast_to(array, (rows,) + loops)
            except ValueError:
                raise ValueError(f"{name} has shape {array.shape}, which does not broadcast to (steps, *loops) = "
                                 f"{(rows,) + loops}") from None
            self.rows = rows
            self.array = _rows_in_place(spread, rows, n)
            if self.array is None:
                self._pending, self.extra_bytes = spread, size * rows * n
            return
        try:
            spread = np.broadcast_to(array, loops)
        except ValueError:
            raise ValueError(f"{name} has shape {array.shape}, which does not broadcast to the loops' shape {loops} "
                             f"(nor, with one more leading axis, to (steps, *loops))") from None
        if array.ndim == 0:
            self.array = np.array(array)
        else:
            self.array, self.extra_bytes = np.ascontiguousarray(spread).reshape(n).copy(), size * n

    def laid_out(self) -> np.ndarray | None:
        if self._pending is not None:
            self.array = np.ascontiguousarray(self._pending).reshape(self._pending.shape[0], -1)
            self._pending = None
        return self.array


def _rows_in_place(spread: np.ndarray, rows: int, n: int) -> np.ndarray | None:
    """(rows, n) as a view of `spread` (rows, *loops) when its loop axes flatten to one stride."""
    axes = [(dim, stride) for dim, stride in zip(spread.shape[1:], spread.strides[1:]) if dim != 1]
    if all(stride == 0 for _, stride in axes):
        loop_stride = 0
    else:
        for (_, outer), (dim, inner) in zip(axes, axes[1:]):
            if outer != inner * dim:
                return None
        loop_stride = axes[-1][1]
    view: np.ndarray = as_strided(spread, shape=(rows, n), strides=(spread.strides[0], loop_stride), writeable=False)
    return view


def _size(count: int) -> str:
    return f"{count / 2**30:.1f} GiB" if count >= 2**30 / 10 else f"{count / 2**20:.1f} MiB"


def _check_memory(record: tuple[str, ...], steps: int, n: int, working: int) -> None:
    """Refuses a call whose allocations (the records, and `working` bytes of metrics, input
    layouts and worker buffers) exceed the memory available."""
    recorded = 8 * steps * n * len(record)
    needed = recorded + working
    available = _available_memory()
    if available is not None and needed > available:
        what = f"recording {', '.join(record)} over {steps} steps of {n} loops" if record else \
            f"simulating {n} loops over {steps} steps"
        raise MemoryError(
            f"{what} needs {_size(needed)}, more than the {_size(available)} available: pass "
            f"record=() (the metrics need memory per loop only) or run fewer steps per call (successive calls "
            f"continue each other)")


def _available_memory() -> int | None:
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:  # pragma: no cover - Linux has /proc/meminfo
        pass
    return None


def _check_pair(pid: PID, plant: Plant) -> None:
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
             noise: Any = None, feedforward: Any = None, track: Any = None, where: Any = None,
             manual: Any = None, manual_output: Any = None, inner: tuple[PID, Plant] | None = None, record: str | Iterable[str] = ("y", "u"), metrics: Literal[True] = True, threads: int | None = None,
             progress: bool | Callable[[int, int], object] | None = None, settling_band: float = 0.02,
             divergence: float = 1e9,
             metrics_on: Literal["measured", "clean"] = "measured") -> SimulationResult[Metrics]: ...


@overload
def simulate(pid: PID, plant: Plant, setpoint: Any, steps: int | None = None, *, disturbance: Any = None,
             noise: Any = None, feedforward: Any = None, track: Any = None, where: Any = None,
             manual: Any = None, manual_output: Any = None, inner: tuple[PID, Plant] | None = None, record: str | Iterable[str] = ("y", "u"), metrics: Literal[False], threads: int | None = None,
             progress: bool | Callable[[int, int], object] | None = None, settling_band: float = 0.02,
             divergence: float = 1e9,
             metrics_on: Literal["measured", "clean"] = "measured") -> SimulationResult[None]: ...


@overload
def simulate(pid: PID, plant: Plant, setpoint: Any, steps: int | None = None, *, disturbance: Any = None,
             noise: Any = None, feedforward: Any = None, track: Any = None, where: Any = None,
             manual: Any = None, manual_output: Any = None, inner: tuple[PID, Plant] | None = None, record: str | Iterable[str] = ("y", "u"), metrics: bool = True, threads: int | None = None,
             progress: bool | Callable[[int, int], object] | None = None, settling_band: float = 0.02,
             divergence: float = 1e9,
             metrics_on: Literal["measured", "clean"] = "measured") -> SimulationResult[Metrics | None]: ...


def simulate(pid: PID, plant: Plant, setpoint: Any, steps: int | None = None, *, disturbance: Any = None,
             noise: Any = None, feedforward: Any = None, track: Any = None, where: Any = None,
             manual: Any = None, manual_output: Any = None, inner: tuple[PID, Plant] | None = None, record: str | Iterable[str] = ("y", "u"), metrics: bool = True, threads: int | None = None,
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
    feedforward : float or array_like, optional
        The feed-forward added to each sample's output, laid out like ``setpoint``: what
        ``pid.step(..., feedforward=)`` takes, one row per step when given per step.
    track : float or array_like, optional
        The signal the controller tracks in place of its own output, laid out like ``setpoint``
        (``pid.step(..., track=)``): the plant still receives the controller's output.
    where : bool or array_like of bool, optional
        Which loops step, laid out like ``setpoint`` (``pid.step(..., where=)``): a loop outside
        the mask keeps its controller's state and applies its last output, while its plant runs
        on (a loop paused before its first step applies NaN: give it a last output with
        ``pid.reset(output=...)``). An episode schedule is a mask of shape ``(steps, *loops)``.
    manual : bool or array_like of bool, optional
        Which loops run in manual at each sample, laid out like ``setpoint``: in place of the
        controller's own ``manual`` for the call's samples (the controller's option itself is
        left as it is). A loop in manual outputs its manual output through the rate and output
        limits while its state tracks it (see `PID.manual`).
    manual_output : float or array_like, optional
        The manual outputs at each sample, laid out like ``setpoint`` (NaN: hold the last
        output), in place of the controller's own ``manual_output`` for the call's samples.
    inner : (PID, Plant), optional
        A cascade's inner loop, of the loop shape and sample time of the outer one: ``pid``'s
        output is the set-point of the inner controller, which drives the inner plant, whose
        output is the input of ``plant`` (behind its delay, with the disturbance). Where the inner
        controller's last output sat at one of its output limits, ``pid`` steps with
        ``track=inner_y`` (it follows what the inner loop reaches instead of winding up). Not
        combined with ``track=``, ``where=`` or the manual inputs; the noise is the outer
        measurement's.
    record : str or tuple of str, default ("y", "u")
        The trajectories to keep: any of 'y', 'u', 'r', 'p', 'i', 'd' (in a cascade, the outer
        loop's), and with ``inner``, 'inner_y' and 'inner_u'.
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
        ``metrics=False``; with ``inner``, ``inner_metrics`` are the inner loop's, its set-point
        being the outer output).

    Raises
    ------
    TypeError
        If ``pid`` or ``plant`` is of another type, an input is not real, or ``steps`` is missing.
    ValueError
        If the shapes, ``dt``, ``steps``, ``record``, ``threads``, ``settling_band``,
        ``divergence`` or ``metrics_on`` do not fit, or the plant has direct feedthrough without a delay.
    MemoryError
        If the records would need more memory than is available.

    Notes
    -----
    Per-step inputs are read in place from the caller's arrays, row by row as the run reaches
    them, with the interpreter's lock released (as NumPy's own loops read their operands): an
    input broadcast from (steps, 1) costs no copy. Another thread that writes to such an array
    during the call changes the rows not yet read; pass a copy if one may.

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
    if not isinstance(pid, PID):
        raise TypeError(f"simulate() takes a tesk.control.PID, not {type(pid).__name__}")
    if not isinstance(plant, Plant):
        raise TypeError(f"simulate() takes a tesk.control.Plant, not {type(plant).__name__}")
    if setpoint is None:
        raise TypeError("simulate() needs a setpoint")
    options = _run_options(steps, record, threads, settling_band, divergence)
    # The inputs are converted first: a conversion may run the caller's code (__array__), which may
    # re-initialise the plant or the controller. Everything checked after this point holds for
    # the run, with the plant's lock held throughout.
    inputs = (("setpoint", setpoint), ("disturbance", disturbance), ("noise", noise), ("feedforward", feedforward),
              ("track", track))
    given = {name: None if value is None else real_array(name, value, copy=False, contiguous=False)
             for name, value in inputs}
    given["where"] = None if where is None else _mask(where)
    # The manual flags as the 1.0/0.0 the compiled step reads, converted as given (a (steps, 1)
    # schedule stays one column).
    given["manual"] = None if manual is None else _mask(manual, "manual").astype(np.float64)
    given["manual_output"] = (None if manual_output is None
                              else real_array("manual_output", manual_output, copy=False, contiguous=False))
    if inner is None:
        if set(options[1]) & _INNER_RECORDS:
            raise ValueError("record names 'inner_y' or 'inner_u', which only a cascade records: pass inner=")
        with plant._lock:
            _check_pair(pid, plant)
            return _run(pid, plant, None, given, progress, bool(metrics), metrics_on == "clean", *options)
    inner_pid, inner_plant = _inner_loop(pid, plant, inner, given)
    # Both plants' locks, in a fixed order, so that two runs sharing them cannot each wait for the other.
    first, second = sorted((plant, inner_plant), key=id)
    with first._lock, second._lock:
        _check_pair(pid, plant)
        _check_pair(inner_pid, inner_plant)
        if inner_plant.dt != plant.dt:
            raise ValueError(f"the inner plant's dt ({inner_plant.dt!r}) differs from the plant's ({plant.dt!r})")
        return _run(pid, plant, (inner_pid, inner_plant), given, progress, bool(metrics), metrics_on == "clean",
                    *options)


_INNER_RECORDS = {"inner_y", "inner_u"}


def _inner_loop(pid: PID, plant: Plant, inner: Any, given: dict[str, np.ndarray | None]) -> tuple[PID, Plant]:
    """The inner loop of a cascade, checked against the outer one."""
    if not (isinstance(inner, tuple) and len(inner) == 2 and isinstance(inner[0], PID)
            and isinstance(inner[1], Plant)):
        raise TypeError(f"inner must be a (PID, Plant) pair, not {type(inner).__name__}")
    inner_pid, inner_plant = inner
    if inner_pid is pid or inner_plant is plant:
        raise ValueError("the inner loop needs a controller and a plant of its own, not the outer loop's")
    if inner_pid.shape != pid.shape:
        raise ValueError(f"the inner controller has shape {inner_pid.shape} and the outer one {pid.shape}: a cascade "
                         f"has one inner loop per outer loop")
    for name in ("track", "where", "manual", "manual_output"):
        if given[name] is not None:
            raise ValueError(f"{name}= is not taken with inner=: in a cascade the outer controller tracks the inner "
                             f"loop's measurement where the inner loop saturates")
    return inner_pid, inner_plant


def _run_options(steps: Any, record: Any, threads: Any, settling_band: Any,
                 divergence: Any) -> tuple[int | None, tuple[str, ...], int, float, float]:
    if steps is not None:
        if isinstance(steps, bool) or not isinstance(steps, (int, np.integer)):
            raise TypeError(f"steps must be an int, not {type(steps).__name__}")
        steps = int(steps)
        if steps <= 0:
            raise ValueError(f"steps must be > 0, not {steps}")
    if isinstance(record, str):
        record = (record,)
    names = tuple(record)
    for name in names:
        if name not in _RECORDABLE:
            raise ValueError(f"record names {name!r}; it takes 'y', 'u', 'r', 'p', 'i' and 'd' (and in a cascade "
                             f"'inner_y' and 'inner_u')")
    record = tuple(dict.fromkeys(names))
    if threads is None:
        threads = _default_threads()
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or threads < 1:
        raise ValueError(f"threads must be an int >= 1, not {threads!r}")
    band = real_number("settling_band", settling_band)
    if not (band > 0 and math.isfinite(band)):
        raise ValueError("settling_band must be finite and > 0")
    limit = real_number("divergence", divergence)
    if not limit > 0:
        raise ValueError("divergence must be > 0")
    return steps, record, int(threads), band, limit


def _run(pid: PID, plant: Plant, inner: tuple[PID, Plant] | None, given: dict[str, np.ndarray | None],
         progress: Any, metrics: bool, metrics_clean: bool, steps: int | None, record: tuple[str, ...], threads: int,
         band: float, limit: float) -> SimulationResult[Metrics | None]:
    """The run itself, with the plants' locks held and the pairs checked."""
    loops = pid.shape
    n = math.prod(loops)
    dt = plant.dt
    laid_out = {name: _Series(value, name, loops) for name, value in given.items()}
    for name, series in laid_out.items():
        if series.rows is None:
            continue
        if steps is None:
            steps = series.rows
        elif series.rows != steps:
            raise ValueError(f"{name} has {series.rows} steps along its first axis; steps={steps}")
    if steps is None:
        raise TypeError("simulate() needs steps unless an input gives one value per step")
    a, b, c = plant._arrays()[:3]
    per_loop = a.ndim > 2 or b.ndim > 1 or c.ndim > 1
    # A float series whose rows are strided is gathered through the tile's runs (the mask `where`
    # always goes through its own run of bytes).
    gathers = any(s.array is not None and s.array.dtype == np.float64 and s.array.ndim == 2
                  and s.array.strides[1] not in (0, 8) and n > 1 for s in laid_out.values())
    workers = max(1, min(threads, (n + 63) // 64))
    working = (8 * len(_METRIC_ROWS) * n * metrics + sum(s.extra_bytes for s in laid_out.values())
               + workers * _worker_bytes(plant.nx, per_loop, gathers))
    if inner is not None:
        ia, ib, ic = inner[1]._arrays()[:3]
        inner_per_loop = ia.ndim > 2 or ib.ndim > 1 or ic.ndim > 1
        working += 8 * len(_METRIC_ROWS) * n * metrics + workers * _worker_bytes(inner[1].nx, inner_per_loop, False)
    _check_memory(record, steps, n, working)

    arrays = {name: np.empty((steps, n)) for name in record}
    records = tuple(arrays.get(name) for name in _RECORDABLE)
    accumulator = _accumulator(n) if metrics else None
    inner_accumulator = _accumulator(n) if metrics and inner is not None else None
    r, w, v, ff, tr, mask, manual, manual_output = (
        laid_out[name].laid_out()
        for name in ("setpoint", "disturbance", "noise", "feedforward", "track", "where", "manual", "manual_output"))
    report, close = _progress_reporter(progress, steps, steps * n)
    # At least _BLOCK_STEPS steps: each block reads every loop's state in and writes it back once.
    block = min(steps, max(_BLOCK_STEPS, _BLOCK_WORK * min(threads, max(n // 64, 1)) // max(n, 1)))
    try:
        for first in range(0, steps, block):
            count = min(block, steps - first)
            # Read again each block: a progress callback may have set the plant's state (or, on
            # this thread, re-initialised the plant or the controller, which ends the run).
            if pid.shape != loops or plant.shape != loops or plant.dt != dt or (inner is not None and (
                    inner[0].shape != loops or inner[1].shape != loops or inner[1].dt != dt)):
                raise RuntimeError("the controller or the plant was re-initialised with another shape or sample time "
                                   "during the run")
            inner_pid, inner_arrays = (None, None) if inner is None else (inner[0], inner[1]._arrays())
            _simulate(pid, plant._arrays(), r, w, v, first, count, steps, records, accumulator, band, limit, threads,
                      metrics_clean, ff, tr, mask, inner_pid, inner_arrays, inner_accumulator, manual, manual_output)
            report(first + count)
    finally:
        close()
    result_metrics = Metrics._of(accumulator, steps, dt, loops) if accumulator is not None else None
    inner_metrics = Metrics._of(inner_accumulator, steps, dt, loops) if inner_accumulator is not None else None
    return _result({name: arrays[name].reshape((steps,) + loops) for name in record}, steps, dt, result_metrics,
                   inner_metrics)


def _accumulator(n: int) -> np.ndarray:
    """A metrics accumulator (rows, n) before the first sample."""
    accumulator = np.zeros((len(_METRIC_ROWS), n))
    accumulator[[_ROW["rise_low"], _ROW["rise_high"]]] = np.inf  # not reached yet
    accumulator[_ROW["peak"]] = -np.inf  # no sample yet
    accumulator[_ROW["last_outside"]] = -1.0  # never outside the band
    return accumulator
