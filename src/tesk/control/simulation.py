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
from typing import Any, Callable, Literal

import numpy as np

from tesk._control import PID, _simulate
from tesk.control.plant import Plant

__all__ = ["simulate", "SimulationResult", "Metrics"]

_RECORDABLE = ("y", "u", "r", "p", "i", "d")
# The rows of the compiled loop's metrics accumulator.
_R0, _Y0, _RISE_LOW, _RISE_HIGH, _PEAK, _LAST_OUTSIDE, _IAE, _ISE, _ITAE, _PEAK_U, _AT_LIMIT, _DIVERGED = range(12)
_METRIC_ROWS = 12
# Loop-steps per block and thread between progress reports and interruption checks (some ms).
_BLOCK_WORK = 4_000_000
_BLOCK_STEPS = 64
# A progress bar is shown from this many loop-steps on.
_BAR_WORK = 20_000_000


class Metrics:
    """Per-loop metrics of one simulate() call, each an array of the loop shape.

    The step metrics refer to the step from y_0 (the first measurement of the call) to r_0 (its
    first set-point): rise_time from 10 % to 90 % of it (NaN if not reached), overshoot in percent of
    it (0 when y never passes r_0), settling_time the time after which y stays within
    ``settling_band`` of it around r_0 (NaN when it has not settled by the last sample). The
    integrals sum, in step order, |e|·h, (e·e)·h and (t·|e|)·h with e = r − y and t = k·h from the
    call's first sample, over the samples with a finite set-point. peak_u is max |u|,
    time_at_limit the time u spent at a finite output limit, diverged whether y became non-finite,
    |e| exceeded ``divergence``, or |e| exceeded 10⁴ times the loop's own scale max(|r_0|, |y_0|,
    |r_0 − y_0|) (an output growing without bound; a loop whose scale is 0 has the bound only).
    """

    __slots__ = ("rise_time", "overshoot", "settling_time", "iae", "ise", "itae", "peak_u", "time_at_limit",
                 "diverged")

    def __init__(self, accumulator: np.ndarray, steps: int, dt: float, shape: tuple[int, ...]) -> None:
        acc = accumulator
        with np.errstate(invalid="ignore"):
            span = acc[_R0] - acc[_Y0]
            span_ok = np.isfinite(span) & (span != 0)
            reached = np.isfinite(acc[_RISE_LOW]) & np.isfinite(acc[_RISE_HIGH]) & span_ok
            self.rise_time = np.where(reached, (acc[_RISE_HIGH] - acc[_RISE_LOW]) * dt, np.nan).reshape(shape)
            overshoot = np.where(acc[_PEAK] > 1.0, (acc[_PEAK] - 1.0) * 100.0, 0.0)
            self.overshoot = np.where(span_ok & np.isfinite(acc[_PEAK]), overshoot, np.nan).reshape(shape)
            last = acc[_LAST_OUTSIDE]
            self.settling_time = np.where(span_ok & (last != steps - 1), (last + 1.0) * dt, np.nan).reshape(shape)
        self.iae = acc[_IAE].reshape(shape).copy()
        self.ise = acc[_ISE].reshape(shape).copy()
        self.itae = acc[_ITAE].reshape(shape).copy()
        self.peak_u = acc[_PEAK_U].reshape(shape).copy()
        self.time_at_limit = acc[_AT_LIMIT].reshape(shape).copy()
        self.diverged = (acc[_DIVERGED] != 0).reshape(shape)

    def __repr__(self) -> str:
        return f"Metrics(shape={self.iae.shape}, diverged={int(self.diverged.sum())} loops)"


class SimulationResult:
    """What simulate() returns: the recorded trajectories, (steps, *loops) each, and the metrics."""

    def __init__(self, records: dict[str, np.ndarray], steps: int, dt: float, metrics: Metrics | None) -> None:
        self._records = records
        self.steps = steps
        self.dt = dt
        self.metrics = metrics

    @property
    def recorded(self) -> tuple[str, ...]:
        """The names recorded."""
        return tuple(self._records)

    @property
    def t(self) -> np.ndarray:
        """The sample times k·dt of the call's samples."""
        return np.arange(self.steps) * self.dt

    def __getattr__(self, name: str) -> np.ndarray:
        if name.startswith("_"):
            raise AttributeError(name)
        records = self.__dict__.get("_records", {})
        if name in records:
            return records[name]
        if name in _RECORDABLE:
            raise AttributeError(f"'{name}' was not recorded: pass record=(..., '{name}') to simulate")
        raise AttributeError(f"'SimulationResult' object has no attribute '{name}'")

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


def simulate(pid: PID, plant: Plant, setpoint: Any, steps: int | None = None, *, disturbance: Any = None,
             noise: Any = None, record: Any = ("y", "u"), metrics: bool = True, threads: int | None = None,
             progress: Any = None, settling_band: float = 0.02, divergence: float = 1e9,
             metrics_on: Literal["measured", "clean"] = "measured") -> SimulationResult:
    """Runs ``pid`` in closed loop with ``plant`` for ``steps`` samples, in place on both.

    The set-point, the disturbance (added to the plant input) and the measurement noise are each a
    scalar, an array that broadcasts to the loop shape, or an array of shape (steps, *loops) (one
    more leading axis than the loop shape); ``steps`` defaults to that axis's length. The
    controller and the plant end in their final state, so successive calls continue each other
    bit for bit like one long call. ``record`` names the trajectories to keep ('y', 'u', 'r', 'p',
    'i', 'd'); ``metrics`` computes the per-loop Metrics as the run goes. The loops are split over
    ``threads`` workers (default: the cores this process may use); the result does not depend on
    their number. ``progress``: True for a progress bar on long runs (tqdm), or a callable called
    with (steps done, steps) between blocks of steps. KeyboardInterrupt stops the run between
    blocks and leaves the controller and the plant in the state of the last completed step.
    ``metrics_on``: 'measured' (default) computes the metrics on the output the controller reads,
    noise included; 'clean' on the plant's output before the noise, so that a loop with noise
    larger than the settling band can still be called settled (the controller still reads the
    noisy output).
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
    if isinstance(record, str):
        record = (record,)
    record = tuple(record)
    for name in record:
        if name not in _RECORDABLE:
            raise ValueError(f"record names {name!r}; it takes 'y', 'u', 'r', 'p', 'i' and 'd'")
    record = tuple(dict.fromkeys(record))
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
        accumulator = np.zeros((_METRIC_ROWS, n))
        accumulator[[_RISE_LOW, _RISE_HIGH]] = np.inf  # not reached yet
        accumulator[_PEAK] = -np.inf  # no sample yet
        accumulator[_LAST_OUTSIDE] = -1.0  # never outside the band
    report, close = _progress_reporter(progress, steps, steps * n)
    # At least _BLOCK_STEPS steps: each block reads every loop's state in and writes it back once.
    block = min(steps, max(_BLOCK_STEPS, _BLOCK_WORK * min(int(threads), max(n // 64, 1)) // max(n, 1)))
    series = tuple(laid_out[name][0] for name in ("setpoint", "disturbance", "noise"))
    try:
        with plant._lock:
            for first in range(0, steps, block):
                count = min(block, steps - first)
                # Read again each block: a progress callback may have set the plant's state.
                state = plant._arrays()
                if pid.shape != loops or plant.shape != loops:
                    raise RuntimeError("the controller was re-initialised with another shape during the run")
                _simulate(pid, state, *series, first, count, steps, records, accumulator, band, limit, int(threads),
                          metrics_on == "clean")
                report(first + count)
    finally:
        close()
    result_metrics = Metrics(accumulator, steps, plant.dt, loops) if metrics else None
    return SimulationResult({name: arrays[name].reshape((steps,) + loops) for name in record}, steps, plant.dt,
                            result_metrics)
