"""Relay autotuning as a vectorised experiment: a relay with hysteresis in closed loop on every loop
at once, recording what the two estimates of the ultimate point need.

The record is kept in bounded form: the output as sums over blocks of equal length (adjacent blocks
merge, doubling the length, when there are too many), and the relay's switching instants. The
relay's input is piecewise constant, so that is all an exact first-order-plus-dead-time fit of the
whole experiment needs; the describing-function estimate needs the period and the amplitude.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, fields, replace
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tesk.control._arrays import broadcast_loops, loop_shape, real_array
from tesk.control.tune.identify import BlockRecord, Flag, fit_blocks
from tesk.control.tune.models import Fopdt, Ultimate, ultimate_of

Array = NDArray[np.float64]
MAX_BLOCKS = 64
VERSION = 1


@dataclass
class _State:
    """The experiment's per-loop state, flat over the loops (m values each; the change and block
    records have a row per entry). Steps and instants are counted in samples, as floats; NaN is
    "not yet". The pickled form holds these fields by name."""

    setpoint: Array
    amplitude: Array
    hysteresis: Array
    bias: Array
    relay: Array  # the relay's level, ±1 (0 before the first step)
    switches: Array  # output changes recorded so far, at most the rows of change_step
    change_step: Array  # (changes, m): the sample of each recorded output change
    change_size: Array  # (changes, m): its size
    periods: Array  # full periods made
    last_up: Array  # the last upward switch
    previous_up: Array  # the one before it
    running_high: Array  # the output's extremes since the last upward switch
    running_low: Array
    amplitude_seen: Array  # half the peak-to-peak of the last full period
    done: Array  # 1: its periods made
    failed: Array  # 1: timed out first
    last_output: Array
    last_down: Array  # the last downward switch
    high_step: Array  # the sample of running_high
    lag_seen: Array  # from a downward switch to the peak after it
    block_sums: Array  # (blocks, m): sums of the measurement over blocks of equal length
    block_squares: Array  # (blocks, m): sums of its squares


_ARRAYS = tuple(f.name for f in fields(_State))


@dataclass(frozen=True)
class RelayResult:
    """What a relay experiment estimates, per loop (NaN where the loop did not oscillate).

    Attributes
    ----------
    describing_function : Ultimate
        The ultimate point from the describing function of the relay.
    model : Fopdt
        The model fitted to the oscillation.
    ultimate : Ultimate
        The model's exact ultimate point.
    period, amplitude : ndarray
        The measured period and amplitude of the oscillation.
    flags : ndarray of uint8
        Why a loop gave no estimate (0: none).
    """

    describing_function: Ultimate
    model: Fopdt
    ultimate: Ultimate
    period: Array
    amplitude: Array
    flags: NDArray[np.uint8]


class RelayExperiment:
    """A relay in closed loop on every loop: u = bias ± amplitude, switched when the error r − y
    leaves the band ±hysteresis.

    Each loop stops (its output returns to the bias) once it has made ``cycles`` full periods, or
    when ``timeout`` (in the unit of dt) has passed; a loop that has not oscillated by then is
    `failed`. The plant must be at rest with its input at the bias when the experiment starts.

    Parameters
    ----------
    setpoint : float or array_like
        r, per loop or shared.
    amplitude : float or array_like
        The relay's amplitude, > 0.
    hysteresis : float or array_like, default 0.0
        The half-width of the switching band, >= 0.
    bias : float or array_like, optional
        The input the plant rests at; default 0.
    dt : float
        The sample time, finite and > 0.
    shape : int or tuple of int, optional
        The loop shape, when the other arguments do not give it.
    cycles : int, default 4
        The full periods each loop makes.
    timeout : float, optional
        The time after which a loop stops whether it oscillated or not; default: none.

    Raises
    ------
    TypeError
        If a value is not real.
    ValueError
        If a value is out of range or the arguments do not broadcast.
    """

    def __init__(self, setpoint: Any, amplitude: Any, *, hysteresis: Any = 0.0, bias: Any = None,
                 dt: Any, shape: Any = None, cycles: int = 4, timeout: Any = None) -> None:
        values = {"setpoint": real_array("setpoint", setpoint), "amplitude": real_array("amplitude", amplitude),
                  "hysteresis": real_array("hysteresis", hysteresis),
                  "bias": real_array("bias", 0.0 if bias is None else bias)}
        try:
            loops = broadcast_loops([(k, v.shape) for k, v in values.items()])
        except ValueError:
            raise ValueError("setpoint, amplitude, hysteresis, bias and shape do not broadcast together: "
                             + ", ".join(f"{k} {v.shape}" for k, v in values.items())) from None
        if shape is not None:
            wanted = loop_shape(shape)
            try:
                loops = broadcast_loops([("the arguments", loops)], wanted)
            except ValueError:
                raise ValueError(f"shape is {wanted}, but the arguments broadcast to {loops}") from None
        arrays = {k: np.broadcast_to(v, loops).copy() for k, v in values.items()}
        for name in arrays:
            if not np.all(np.isfinite(arrays[name])):
                raise ValueError(f"{name} must be finite")
        if np.any(arrays["amplitude"] <= 0):
            raise ValueError("amplitude must be > 0")
        if np.any(arrays["hysteresis"] < 0):
            raise ValueError("hysteresis must be >= 0")
        step = self._positive_number("dt", dt, "dt must be a finite number > 0")
        if isinstance(cycles, bool) or not isinstance(cycles, (int, np.integer)) or cycles < 1:
            raise ValueError("cycles must be an int >= 1")
        limit = None
        if timeout is not None:
            limit = self._positive_number("timeout", timeout, "timeout must be None or a finite number > 0")
        self._shape = tuple(int(n) for n in loops)
        self._dt, self._cycles, self._timeout = step, int(cycles), limit
        self._steps, self._block = 0, 1
        self._state = self._fresh(arrays)

    @staticmethod
    def _positive_number(name: str, value: Any, message: str) -> float:
        array = real_array(name, value)
        if array.ndim != 0 or not (math.isfinite(float(array)) and float(array) > 0):
            raise ValueError(message)
        return float(array)

    def _fresh(self, arrays: dict[str, Array]) -> _State:
        m = int(np.prod(self._shape, dtype=np.int64))
        changes = 2 * self._cycles + 4
        given = {k: v.reshape(m) for k, v in arrays.items()}
        return _State(**given, relay=np.zeros(m), switches=np.zeros(m), change_step=np.zeros((changes, m)),
                      change_size=np.zeros((changes, m)), periods=np.zeros(m), last_up=np.full(m, np.nan),
                      previous_up=np.full(m, np.nan), running_high=np.full(m, -np.inf),
                      running_low=np.full(m, np.inf), amplitude_seen=np.full(m, np.nan), done=np.zeros(m),
                      failed=np.zeros(m), last_output=given["bias"].copy(),
                      last_down=np.full(m, np.nan), high_step=np.full(m, np.nan), lag_seen=np.full(m, np.nan),
                      block_sums=np.zeros((0, m)), block_squares=np.zeros((0, m)))

    @property
    def shape(self) -> tuple[int, ...]:
        return self._shape

    @property
    def dt(self) -> float:
        return self._dt

    @property
    def steps(self) -> int:
        return self._steps

    @property
    def done(self) -> NDArray[np.bool_]:
        """Loops that have finished: their `cycles` periods made, or timed out."""
        s = self._state
        return ((s.done > 0) | (s.failed > 0)).reshape(self._shape)

    @property
    def failed(self) -> NDArray[np.bool_]:
        """Loops that did not oscillate for `cycles` periods before the time-out."""
        return (self._state.failed > 0).reshape(self._shape)

    @property
    def cycles_used(self) -> NDArray[np.int64]:
        return self._state.periods.astype(np.int64).reshape(self._shape)

    def step(self, measurement: Any) -> Array:
        """The relay's output for this sample of the measurement (applied until the next one).

        A step that raises (a measurement refused) changes nothing: the step works on a state of
        its own and replaces the experiment's at its end.

        Parameters
        ----------
        measurement : float or array_like
            y, broadcast to the loop shape.

        Returns
        -------
        ndarray
            u per loop.

        Raises
        ------
        TypeError, ValueError
            If the measurement is not real or does not broadcast.
        """
        y = real_array("measurement", measurement)
        try:
            y = np.broadcast_to(y, self._shape).reshape(-1)
        except ValueError:
            raise ValueError(f"measurement has shape {y.shape}, which does not broadcast to the "
                             f"experiment's shape {self._shape}") from None
        if not np.all(np.isfinite(y)):
            raise ValueError("measurement must be finite")
        k = self._steps
        # The step's state: every array it changes is replaced by a new one, except the rows of
        # the change and block records, which are written only by the commit below.
        s = replace(self._state)
        block, writes = self._record(s, y, k)
        running = (s.done == 0) & (s.failed == 0)
        error = s.setpoint - y
        if k == 0:
            level = np.where(error >= 0, 1.0, -1.0)
            up = down = np.zeros(level.shape, dtype=bool)
        else:
            level = s.relay.copy()
            up = running & (level < 0) & (error > s.hysteresis)
            down = running & (level > 0) & (error < -s.hysteresis)
        s.high_step = np.where(y > s.running_high, float(k), s.high_step)
        s.running_high = np.maximum(s.running_high, y)
        s.running_low = np.minimum(s.running_low, y)
        # Only the loops that switch now have bookkeeping to do: a few of them per step.
        switched = np.flatnonzero(up | down)
        if switched.size:
            self._switch(s, switched, up[switched], level, k)
        if self._timeout is not None and (k + 1) * self._dt >= self._timeout:
            s.failed = np.where((s.done == 0) & (s.failed == 0), 1.0, s.failed)
        active = (s.done == 0) & (s.failed == 0)
        output = np.where(active, s.bias + level * s.amplitude, s.bias)
        writes += self._change(s, output - s.last_output, k)
        s.last_output, s.relay = output, level
        result = output.reshape(self._shape).copy()
        # The commit: plain writes into arrays of validated shapes, then the new state.
        for target, index, value in writes:
            target[index] = value
        self._state, self._steps, self._block = s, k + 1, block
        return result

    def _switch(self, s: _State, index: NDArray[np.intp], up: NDArray[np.bool_], level: Array, k: int) -> None:
        """The switching loops `index`: a period completes at each upward switch after the first."""
        for name in ("periods", "amplitude_seen", "lag_seen", "last_down", "previous_up", "last_up", "done"):
            setattr(s, name, getattr(s, name).copy())
        level[index] = np.where(up, 1.0, -1.0)
        rising, falling = index[up], index[~up]
        complete = rising[np.isfinite(s.last_up[rising])]
        s.periods[complete] += 1
        s.amplitude_seen[complete] = (s.running_high[complete] - s.running_low[complete]) / 2
        # The output goes on rising for the dead time after the relay switches down: its lag to the peak.
        peaked = complete[s.high_step[complete] >= s.last_down[complete]]
        s.lag_seen[peaked] = s.high_step[peaked] - s.last_down[peaked]
        s.last_down[falling] = float(k)
        s.previous_up[rising] = s.last_up[rising]
        s.last_up[rising] = float(k)
        s.running_high[rising], s.running_low[rising] = -np.inf, np.inf
        finished = complete[s.periods[complete] >= self._cycles]
        s.done[finished] = 1.0

    @staticmethod
    def _change(s: _State, size: Array, k: int) -> list[tuple[Array, Any, Any]]:
        """Records the output changes of this sample: the new count, and the rows to write."""
        moved = size != 0
        if not moved.any():
            return []
        slot = s.switches.astype(np.intp)
        loops = np.nonzero(moved)[0]
        loops = loops[slot[loops] < s.change_step.shape[0]]
        s.switches = s.switches.copy()
        s.switches[loops] += 1
        where = (slot[loops], loops)
        return [(s.change_step, where, k), (s.change_size, where, size[loops])]

    def _record(self, s: _State, y: Array, k: int) -> tuple[int, list[tuple[Array, Any, Any]]]:
        """Adds the sample to the block sums; merges pairs of blocks when there are too many.
        Returns the block length after this sample and the in-place rows to write."""
        length = self._block
        writes: list[tuple[Array, Any, Any]] = []
        if k % length == 0:
            s.block_sums = np.vstack([s.block_sums, y[None]])
            s.block_squares = np.vstack([s.block_squares, (y * y)[None]])
        elif s.block_sums.shape[0] == MAX_BLOCKS and (k + 1) % length == 0:
            s.block_sums = np.vstack([s.block_sums[:-1], (s.block_sums[-1] + y)[None]])
            s.block_squares = np.vstack([s.block_squares[:-1], (s.block_squares[-1] + y * y)[None]])
        else:
            writes = [(s.block_sums, -1, s.block_sums[-1] + y), (s.block_squares, -1, s.block_squares[-1] + y * y)]
        if s.block_sums.shape[0] == MAX_BLOCKS and (k + 1) % length == 0:
            s.block_sums = s.block_sums[0::2] + s.block_sums[1::2]
            s.block_squares = s.block_squares[0::2] + s.block_squares[1::2]
            length *= 2
        return length, writes

    def result(self) -> RelayResult:
        """Both estimates per loop from what has been recorded so far.

        Returns
        -------
        RelayResult
        """
        s = self._state
        oscillated = (s.periods >= 1) & np.isfinite(s.previous_up)
        period = np.where(oscillated, (s.last_up - s.previous_up) * self._dt, np.nan)
        a = np.where(oscillated, s.amplitude_seen, np.nan)
        with np.errstate(invalid="ignore", divide="ignore"):
            ku_df = 4 * s.amplitude / (np.pi * np.sqrt(a * a - s.hysteresis ** 2))
        model = self._fit(oscillated)
        flags = np.where(oscillated, model[3], Flag.NO_EXCITATION).astype(np.uint8)
        K, T, L = (np.where(oscillated & (flags == 0), v, np.nan) for v in model[:3])
        fopdt = Fopdt(*(v.reshape(self._shape) for v in (K, T, L)))
        return RelayResult(Ultimate(ku_df.reshape(self._shape), period.reshape(self._shape)), fopdt,
                           ultimate_of(fopdt), period.reshape(self._shape), a.reshape(self._shape),
                           flags.reshape(self._shape))

    def _fit(self, oscillated: NDArray[np.bool_]) -> tuple[Array, Array, Array, NDArray[np.uint8]]:
        s = self._state
        m = s.setpoint.size
        K, T, L, flags = np.full(m, np.nan), np.full(m, np.nan), np.full(m, np.nan), np.zeros(m, np.uint8)
        index = np.nonzero(oscillated)[0]
        if index.size == 0 or self._steps < 4:
            return K, T, L, flags
        blocks = s.block_sums.shape[0]
        count = np.full(blocks, float(self._block))
        count[-1] = self._steps - (blocks - 1) * self._block
        count = count[:, None]
        sums, squares = s.block_sums[:, index], s.block_squares[:, index]
        mean = sums / count
        spread = np.sqrt(np.maximum(squares - sums * mean, 0.0).sum(axis=0) / max(self._steps - blocks, 1))
        used = s.change_size[:, index] != 0
        end = self._steps * self._dt + 10.0 * self._steps * self._dt + 1.0
        change_time = np.where(used, s.change_step[:, index] * self._dt, end)
        last = np.max(np.where(used, change_time, 0.0), axis=0)
        first = (np.arange(blocks, dtype=np.float64) * (self._block * self._dt))[:, None]
        data = BlockRecord(mean, spread, count, first, self._dt, change_time, s.change_size[:, index],
                           s.bias[index].copy(), (self._steps - 1) * self._dt, last, used.any(axis=0), True)
        out = fit_blocks(data, 1, self._start(index))
        # The relay keeps the loop moving to the end, so a slow tail is not a failure here.
        K[index], T[index], L[index] = out["K"], out["T"], out["L"]
        flags[index] = out["flags"] & ~np.uint8(Flag.UNSETTLED)
        return K, T, L, flags

    def _start(self, index: NDArray[np.intp]) -> list[tuple[Array, Array]]:
        """Candidates (T, L) to start the fit from: L is the lag from a downward switch to the peak
        (the dead time, without noise), T the lag that puts the model's phase at −180° at the measured
        period, and a few fractions of the period besides; the fit starts from the best of them."""
        s = self._state
        period = (s.last_up[index] - s.previous_up[index]) * self._dt
        omega = 2 * np.pi / period
        lag = np.clip(np.nan_to_num(s.lag_seen[index] * self._dt, nan=0.0), 0.0, 0.45 * period)
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            tau = np.tan(np.pi - omega * lag) / omega
        tau = np.clip(np.where(np.isfinite(tau) & (tau > 0), tau, period / 4), 1e-3 * period, 10 * period)
        return [(tau, lag)] + [(np.maximum(share * period, 1e-9), lag) for share in (0.03, 0.1, 0.3, 1.0, 3.0)]

    def __reduce__(self) -> tuple[Any, ...]:
        state = {"shape": self._shape, "dt": self._dt, "cycles": self._cycles, "timeout": self._timeout,
                 "steps": self._steps, "block": self._block}
        state.update({name: getattr(self._state, name).copy() for name in _ARRAYS})
        return (_reconstruct, (type(self), VERSION, state))


def _whole(value: Array, low: float, high: float) -> NDArray[np.bool_]:
    """Elements that are whole numbers in [low, high]."""
    with np.errstate(invalid="ignore"):
        whole: NDArray[np.bool_] = (value == np.floor(value)) & (value >= low) & (value <= high)
    return whole


def _valid_values(state: _State, steps: int, cycles: int) -> dict[str, NDArray[np.bool_]]:
    """Per field, which elements a run of `steps` samples can have left there."""
    last = max(steps - 1, 0)
    instant = {name: np.isnan(v) | _whole(v, 0, last) for name, v in
               (("last_up", state.last_up), ("previous_up", state.previous_up), ("last_down", state.last_down),
                ("high_step", state.high_step))}
    return {
        "relay": (state.relay == 0) if steps == 0 else np.abs(state.relay) == 1,
        "switches": _whole(state.switches, 0, state.change_step.shape[0]),
        "change_step": _whole(state.change_step, 0, last),
        "change_size": np.isfinite(state.change_size),
        "periods": _whole(state.periods, 0, cycles),
        **instant,
        "running_high": ~np.isnan(state.running_high),
        "running_low": ~np.isnan(state.running_low),
        "amplitude_seen": np.isnan(state.amplitude_seen) | np.isfinite(state.amplitude_seen),
        "lag_seen": np.isnan(state.lag_seen) | _whole(state.lag_seen, 0, last),
        "done": (state.done == 0) | (state.done == 1),
        "failed": (state.failed == 0) | (state.failed == 1),
        "last_output": np.isfinite(state.last_output),
        "block_sums": np.isfinite(state.block_sums),
        "block_squares": np.isfinite(state.block_squares) & (state.block_squares >= 0),
    }


def _reconstruct(cls: type[RelayExperiment], version: int, state: dict[str, Any]) -> RelayExperiment:
    """Rebuilds an experiment from its pickled form, checking every field: its shape, and values a
    run can have left there, so that the next step cannot fail half-way."""
    if version != VERSION:
        raise ValueError(f"RelayExperiment pickle version {version!r} is not supported (this build reads {VERSION})")
    if not isinstance(state, dict) or set(state) != {"shape", "dt", "cycles", "timeout", "steps", "block",
                                                      *_ARRAYS}:
        raise ValueError("RelayExperiment state must be a dict of its fields")
    shape = loop_shape(state["shape"])
    arrays = {name: real_array(name, state[name]) for name in ("setpoint", "amplitude", "hysteresis", "bias")}
    for name, value in arrays.items():
        if value.size != int(np.prod(shape, dtype=np.int64)):
            raise ValueError(f"RelayExperiment state: {name} has {value.size} values for the shape {shape}")
    experiment = cls.__new__(cls)
    RelayExperiment.__init__(experiment, *(arrays[n].reshape(shape) for n in ("setpoint", "amplitude")),
                             hysteresis=arrays["hysteresis"].reshape(shape), bias=arrays["bias"].reshape(shape),
                             dt=state["dt"], shape=shape, cycles=state["cycles"], timeout=state["timeout"])
    steps, block = state["steps"], state["block"]
    if not isinstance(steps, int) or steps < 0 or not isinstance(block, int) or block < 1 or block & (block - 1):
        raise ValueError("RelayExperiment state: steps and block must be ints (block a power of two)")
    blocks = -(-steps // block)
    if blocks > MAX_BLOCKS:
        raise ValueError(f"RelayExperiment state: {steps} steps in blocks of {block} are {blocks} blocks, more than "
                         f"the {MAX_BLOCKS} an experiment keeps")
    fresh = experiment._state
    restored = {}
    for name in _ARRAYS:
        value = real_array(name, state[name])
        expected = getattr(fresh, name).shape
        if name in ("block_sums", "block_squares"):
            expected = (blocks, fresh.setpoint.size)
        if value.shape != expected:
            raise ValueError(f"RelayExperiment state: {name} has shape {value.shape}, expected {expected}")
        restored[name] = value
    loaded = _State(**restored)
    for name, ok in _valid_values(loaded, steps, experiment._cycles).items():
        if not ok.all():
            raise ValueError(f"RelayExperiment state: {name} holds values no experiment of {steps} steps can have")
    # The four arguments are taken as __init__ checked them.
    for name in ("setpoint", "amplitude", "hysteresis", "bias"):
        setattr(loaded, name, getattr(fresh, name))
    experiment._state, experiment._steps, experiment._block = loaded, steps, block
    return experiment
