"""Relay autotuning as a vectorised experiment: a relay with hysteresis in closed loop on every loop
at once, recording what the two estimates of the ultimate point need.

The record is kept in bounded form: the output as sums over blocks of equal length (adjacent blocks
merge, doubling the length, when there are too many), and the relay's switching instants. The
relay's input is piecewise constant, so that is all an exact first-order-plus-dead-time fit of the
whole experiment needs; the describing-function estimate needs the period and the amplitude.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tesk.control.tune._checks import loop_shape, real_array
from tesk.control.tune.identify import BlockRecord, Flag, fit_blocks
from tesk.control.tune.models import Fopdt, Ultimate, ultimate_of

Array = NDArray[np.float64]
MAX_BLOCKS = 64
VERSION = 1
_ARRAYS = ("setpoint", "amplitude", "hysteresis", "bias", "relay", "switches", "change_step", "change_size",
           "periods", "last_up", "previous_up", "running_high", "running_low", "amplitude_seen",
           "done", "failed", "last_output", "last_down", "high_step", "lag_seen", "block_sums", "block_squares")


@dataclass(frozen=True)
class RelayResult:
    """Per loop: the describing-function ultimate point, the fitted model and its exact ultimate
    point, the measured period and amplitude (NaN where the loop did not oscillate)."""

    describing_function: Ultimate
    model: Fopdt
    ultimate: Ultimate
    period: Array
    amplitude: Array
    flags: NDArray[np.uint8]


class RelayExperiment:
    """u = bias ± amplitude, switched when the error r − y leaves the band ±hysteresis.

    Each loop stops (its output returns to the bias) once it has made `cycles` full periods, or
    when `timeout` (in the unit of dt) has passed; a loop that has not oscillated by then is
    `failed`. The plant must be at rest with its input at the bias when the experiment starts.
    """

    def __init__(self, setpoint: Any, amplitude: Any, *, hysteresis: Any = 0.0, bias: Any = None,
                 dt: Any, shape: Any = None, cycles: int = 4, timeout: Any = None) -> None:
        values = {"setpoint": real_array("setpoint", setpoint), "amplitude": real_array("amplitude", amplitude),
                  "hysteresis": real_array("hysteresis", hysteresis),
                  "bias": real_array("bias", 0.0 if bias is None else bias)}
        try:
            loops = np.broadcast_shapes(*(v.shape for v in values.values()), loop_shape(shape))
        except ValueError:
            raise ValueError("setpoint, amplitude, hysteresis, bias and shape do not broadcast together: "
                             + ", ".join(f"{k} {v.shape}" for k, v in values.items())) from None
        if shape is not None and loops != loop_shape(shape):
            raise ValueError(f"shape is {loop_shape(shape)}, but the arguments broadcast to {loops}")
        arrays = {k: np.broadcast_to(v, loops).copy() for k, v in values.items()}
        for name in arrays:
            if not np.all(np.isfinite(arrays[name])):
                raise ValueError(f"{name} must be finite")
        if np.any(arrays["amplitude"] <= 0):
            raise ValueError("amplitude must be > 0")
        if np.any(arrays["hysteresis"] < 0):
            raise ValueError("hysteresis must be >= 0")
        step = float(real_array("dt", dt)) if np.ndim(dt) == 0 else None
        if step is None or not np.isfinite(step) or step <= 0:
            raise ValueError("dt must be a finite number > 0")
        if isinstance(cycles, bool) or not isinstance(cycles, (int, np.integer)) or cycles < 1:
            raise ValueError("cycles must be an int >= 1")
        limit = None
        if timeout is not None:
            limit = float(real_array("timeout", timeout)) if np.ndim(timeout) == 0 else None
            if limit is None or not np.isfinite(limit) or limit <= 0:
                raise ValueError("timeout must be None or a finite number > 0")
        self._shape = tuple(int(n) for n in loops)
        self._dt, self._cycles, self._timeout = step, int(cycles), limit
        self._steps, self._block = 0, 1
        self._state = self._fresh(arrays)

    def _fresh(self, arrays: dict[str, Array]) -> dict[str, Array]:
        m = int(np.prod(self._shape, dtype=np.int64))
        changes = 2 * self._cycles + 4
        state = {k: v.reshape(m) for k, v in arrays.items()}
        state.update(relay=np.zeros(m), switches=np.zeros(m), change_step=np.zeros((changes, m)),
                     change_size=np.zeros((changes, m)), periods=np.zeros(m), last_up=np.full(m, np.nan),
                     previous_up=np.full(m, np.nan), running_high=np.full(m, -np.inf),
                     running_low=np.full(m, np.inf), amplitude_seen=np.full(m, np.nan), done=np.zeros(m),
                     failed=np.zeros(m), last_output=state["bias"].copy(),
                     last_down=np.full(m, np.nan), high_step=np.full(m, np.nan), lag_seen=np.full(m, np.nan),
                     block_sums=np.zeros((0, m)), block_squares=np.zeros((0, m)))
        return state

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
        return ((s["done"] > 0) | (s["failed"] > 0)).reshape(self._shape)

    @property
    def failed(self) -> NDArray[np.bool_]:
        """Loops that did not oscillate for `cycles` periods before the time-out."""
        return (self._state["failed"] > 0).reshape(self._shape)

    @property
    def cycles_used(self) -> NDArray[np.int64]:
        return self._state["periods"].astype(np.int64).reshape(self._shape)

    def step(self, measurement: Any) -> Array:
        """The relay's output for this sample of the measurement (applied until the next one)."""
        y = real_array("measurement", measurement)
        try:
            y = np.broadcast_to(y, self._shape).reshape(-1)
        except ValueError:
            raise ValueError(f"measurement has shape {y.shape}, which does not broadcast to the "
                             f"experiment's shape {self._shape}") from None
        if not np.all(np.isfinite(y)):
            raise ValueError("measurement must be finite")
        # Every check is above: from here on nothing can fail, so the state is updated in place.
        s = self._state
        k = self._steps
        self._record(s, y)
        running = (s["done"] == 0) & (s["failed"] == 0)
        error = s["setpoint"] - y
        if k == 0:
            level = np.where(error >= 0, 1.0, -1.0)
            up = down = np.zeros(level.shape, dtype=bool)
        else:
            level = s["relay"].copy()
            up = running & (level < 0) & (error > s["hysteresis"])
            down = running & (level > 0) & (error < -s["hysteresis"])
        s["high_step"][y > s["running_high"]] = float(k)
        np.maximum(s["running_high"], y, out=s["running_high"])
        np.minimum(s["running_low"], y, out=s["running_low"])
        # Only the loops that switch now have bookkeeping to do: a few of them per step.
        switched = np.flatnonzero(up | down)
        if switched.size:
            self._switch(s, switched, up[switched], level, k)
        if self._timeout is not None and (k + 1) * self._dt >= self._timeout:
            s["failed"] = np.where((s["done"] == 0) & (s["failed"] == 0), 1.0, s["failed"])
        active = (s["done"] == 0) & (s["failed"] == 0)
        output = np.where(active, s["bias"] + level * s["amplitude"], s["bias"])
        self._change(s, output - s["last_output"], k)
        s["last_output"], s["relay"] = output, level
        self._steps = k + 1
        return output.reshape(self._shape).copy()

    def _switch(self, s: dict[str, Array], index: NDArray[np.intp], up: NDArray[np.bool_], level: Array,
                k: int) -> None:
        """The switching loops `index`: a period completes at each upward switch after the first."""
        level[index] = np.where(up, 1.0, -1.0)
        rising, falling = index[up], index[~up]
        complete = rising[np.isfinite(s["last_up"][rising])]
        s["periods"][complete] += 1
        s["amplitude_seen"][complete] = (s["running_high"][complete] - s["running_low"][complete]) / 2
        # The output goes on rising for the dead time after the relay switches down: its lag to the peak.
        peaked = complete[s["high_step"][complete] >= s["last_down"][complete]]
        s["lag_seen"][peaked] = s["high_step"][peaked] - s["last_down"][peaked]
        s["last_down"][falling] = float(k)
        s["previous_up"][rising] = s["last_up"][rising]
        s["last_up"][rising] = float(k)
        s["running_high"][rising], s["running_low"][rising] = -np.inf, np.inf
        finished = complete[s["periods"][complete] >= self._cycles]
        s["done"][finished] = 1.0

    @staticmethod
    def _change(s: dict[str, Array], size: Array, k: int) -> None:
        moved = size != 0
        if not moved.any():
            return
        slot = s["switches"].astype(np.intp)
        loops = np.nonzero(moved)[0]
        full = slot[loops] >= s["change_step"].shape[0]
        loops = loops[~full]
        s["change_step"][slot[loops], loops] = k
        s["change_size"][slot[loops], loops] = size[loops]
        s["switches"][loops] += 1

    def _record(self, s: dict[str, Array], y: Array) -> None:
        """Adds the sample to the block sums; merges pairs of blocks when there are too many."""
        k, length = self._steps, self._block
        if k % length == 0:
            s["block_sums"] = np.vstack([s["block_sums"], y[None]])
            s["block_squares"] = np.vstack([s["block_squares"], (y * y)[None]])
        else:
            s["block_sums"][-1] += y
            s["block_squares"][-1] += y * y
        if s["block_sums"].shape[0] == MAX_BLOCKS and (k + 1) % length == 0:
            for name in ("block_sums", "block_squares"):
                s[name] = s[name][0::2] + s[name][1::2]
            self._block = 2 * length

    def result(self) -> RelayResult:
        """Both estimates per loop from what has been recorded so far."""
        s = self._state
        oscillated = (s["periods"] >= 1) & np.isfinite(s["previous_up"])
        period = np.where(oscillated, (s["last_up"] - s["previous_up"]) * self._dt, np.nan)
        a = np.where(oscillated, s["amplitude_seen"], np.nan)
        with np.errstate(invalid="ignore", divide="ignore"):
            ku_df = 4 * s["amplitude"] / (np.pi * np.sqrt(a * a - s["hysteresis"] ** 2))
        model = self._fit(oscillated)
        flags = np.where(oscillated, model[3], Flag.NO_EXCITATION).astype(np.uint8)
        K, T, L = (np.where(oscillated & (flags == 0), v, np.nan) for v in model[:3])
        fopdt = Fopdt(*(v.reshape(self._shape) for v in (K, T, L)))
        return RelayResult(Ultimate(ku_df.reshape(self._shape), period.reshape(self._shape)), fopdt,
                           ultimate_of(fopdt), period.reshape(self._shape), a.reshape(self._shape),
                           flags.reshape(self._shape))

    def _fit(self, oscillated: NDArray[np.bool_]) -> tuple[Array, Array, Array, NDArray[np.uint8]]:
        s = self._state
        m = s["setpoint"].size
        K, T, L, flags = np.full(m, np.nan), np.full(m, np.nan), np.full(m, np.nan), np.zeros(m, np.uint8)
        index = np.nonzero(oscillated)[0]
        if index.size == 0 or self._steps < 4:
            return K, T, L, flags
        blocks = s["block_sums"].shape[0]
        count = np.full(blocks, float(self._block))
        count[-1] = self._steps - (blocks - 1) * self._block
        count = count[:, None]
        sums, squares = s["block_sums"][:, index], s["block_squares"][:, index]
        mean = sums / count
        spread = np.sqrt(np.maximum(squares - sums * mean, 0.0).sum(axis=0) / max(self._steps - blocks, 1))
        used = s["change_size"][:, index] != 0
        end = self._steps * self._dt + 10.0 * self._steps * self._dt + 1.0
        change_time = np.where(used, s["change_step"][:, index] * self._dt, end)
        last = np.max(np.where(used, change_time, 0.0), axis=0)
        first = (np.arange(blocks, dtype=np.float64) * (self._block * self._dt))[:, None]
        data = BlockRecord(mean, spread, count, first, self._dt, change_time, s["change_size"][:, index],
                     s["bias"][index].copy(), (self._steps - 1) * self._dt, last, used.any(axis=0), True)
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
        period = (s["last_up"][index] - s["previous_up"][index]) * self._dt
        omega = 2 * np.pi / period
        lag = np.clip(np.nan_to_num(s["lag_seen"][index] * self._dt, nan=0.0), 0.0, 0.45 * period)
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            tau = np.tan(np.pi - omega * lag) / omega
        tau = np.clip(np.where(np.isfinite(tau) & (tau > 0), tau, period / 4), 1e-3 * period, 10 * period)
        return [(tau, lag)] + [(np.maximum(share * period, 1e-9), lag) for share in (0.03, 0.1, 0.3, 1.0, 3.0)]

    def __reduce__(self) -> tuple[Any, ...]:
        state = {"shape": self._shape, "dt": self._dt, "cycles": self._cycles, "timeout": self._timeout,
                 "steps": self._steps, "block": self._block}
        state.update({name: self._state[name].copy() for name in _ARRAYS})
        return (_reconstruct, (type(self), VERSION, state))


def _reconstruct(cls: type[RelayExperiment], version: int, state: dict[str, Any]) -> RelayExperiment:
    """Rebuilds an experiment from its pickled form, checking every field."""
    if version != VERSION:
        raise ValueError(f"RelayExperiment pickle version {version!r} is not supported (this build reads {VERSION})")
    if not isinstance(state, dict) or set(state) != {"shape", "dt", "cycles", "timeout", "steps", "block",
                                                      *_ARRAYS}:
        raise ValueError("RelayExperiment state must be a dict of its fields")
    shape = loop_shape(state["shape"])
    arrays = {name: np.array(state[name], dtype=np.float64) for name in ("setpoint", "amplitude", "hysteresis", "bias")}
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
    fresh = experiment._state
    restored = {}
    for name in _ARRAYS:
        value = np.array(state[name], dtype=np.float64)
        expected = fresh[name].shape
        if name in ("block_sums", "block_squares"):
            expected = (-(-steps // block), fresh["setpoint"].size)
        if value.shape != expected:
            raise ValueError(f"RelayExperiment state: {name} has shape {value.shape}, expected {expected}")
        restored[name] = value
    experiment._state, experiment._steps, experiment._block = restored, steps, block
    return experiment
