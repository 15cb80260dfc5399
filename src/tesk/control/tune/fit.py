"""Identification of first- and second-order-plus-dead-time models from recorded open-loop data.

The input is taken as held between samples (u[k] acts on [t[k], t[k+1])) and the plant as at rest
before t[0] with input `u0`. The response to such an input is a sum of step responses, one per
change of u, each known in closed form, so the model is exact in continuous time whatever the dead
time (no rounding of L to samples). The least squares run on block means whose blocks follow the
response: a block starting k samples after an input change spans a fixed share of k (about k/6 on
2,000 samples, k/5 on 20,000), so a response is resolved from its first sample on whatever the
record's length. The residual and every flag are then computed against the samples themselves,
so a model that the block means cannot tell from the truth but the samples can is flagged (MISFIT).
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tesk import _control
from tesk.control.tune._checks import real_array, time_vector
from tesk.control.tune._plotted import Plotted
from tesk.control.tune.identify import BlockRecord, Flag, fit_blocks, subset

Array = NDArray[np.float64]

# Blocks of the least squares: a few per e-fold of time after each change, and a quarter of them spread evenly.
BLOCKS = 64
# Beyond this many input changes the blocks are of equal length (such an input excites the whole record).
FOLLOWED_CHANGES = 16
# Loops fitted together: bounds the temporaries (changes x blocks x loops) to some tens of MB.
CHUNK = 1 << 20
# A misfit is material when its energy exceeds this share of the fitted transient's energy.
MATERIAL = 0.01

__all__ = ["Flag", "FopdtFit", "SopdtFit", "fit_fopdt", "fit_sopdt"]


@dataclass(frozen=True)
class FopdtFit(Plotted):
    """Per loop: y = y0 + K·(u − u0) through e^(−L·s)/(T·s + 1).

    Attributes
    ----------
    K, T, L : ndarray
        The gain, the time constant and the dead time.
    y0, u0 : ndarray
        The output and the input the record starts from.
    residual : ndarray
        The RMS misfit of the model to the record's samples, relative to the fitted response's
        amplitude.
    flags : ndarray of uint8
        `Flag` bits: why a loop's data cannot identify the model (0: none).
    """

    K: Array
    T: Array
    L: Array
    y0: Array
    u0: Array
    residual: Array
    flags: NDArray[np.uint8]

    @property
    def ok(self) -> NDArray[np.bool_]:
        """Per loop: True where no flag is set."""
        return np.asarray(self.flags == 0)


@dataclass(frozen=True)
class SopdtFit(Plotted):
    """Per loop: y = y0 + K·(u − u0) through e^(−L·s)/((T1·s + 1)(T2·s + 1)), T1 ≥ T2.

    Attributes
    ----------
    K, T1, T2, L : ndarray
        The gain, the two time constants and the dead time.
    y0, u0 : ndarray
        The output and the input the record starts from.
    residual : ndarray
        The RMS misfit of the model to the record's samples, relative to the fitted response's
        amplitude.
    flags : ndarray of uint8
        `Flag` bits: why a loop's data cannot identify the model (0: none).
    """

    K: Array
    T1: Array
    T2: Array
    L: Array
    y0: Array
    u0: Array
    residual: Array
    flags: NDArray[np.uint8]

    @property
    def ok(self) -> NDArray[np.bool_]:
        """Per loop: True where no flag is set."""
        return np.asarray(self.flags == 0)



def _changes(t: Array, u: Array, before: Array, shared: bool) -> tuple[Array, Array, Array, NDArray[np.bool_]]:
    """Per loop, the times and sizes of the input's changes, padded to the largest count with
    zero changes after the record; and the time of each loop's last change."""
    m = before.size
    if shared:
        column = u[:, :1]
        du = np.diff(column, axis=0, prepend=before[:1, None])
        where, loop = np.nonzero(du)
        du = np.broadcast_to(du, (u.shape[0], m))
        where, loop = np.repeat(where, m), np.tile(np.arange(m), where.size)
        if not np.all(before == before[0]):
            shared = False
    if not shared:
        du = np.diff(u, axis=0, prepend=before[None, :])
        where, loop = np.nonzero(du)
    order = np.lexsort((where, loop))
    where, loop = where[order], loop[order]
    per_loop = np.bincount(loop, minlength=m)
    first = np.cumsum(per_loop) - per_loop
    rank = np.arange(where.size) - first[loop]
    changes = max(int(per_loop.max(initial=0)), 1)
    change_time = np.full((changes, m), t[-1] + 10.0 * (t[-1] - t[0]) + 1.0)
    change = np.zeros((changes, m))
    change_time[rank, loop] = t[where]
    change[rank, loop] = du[where, loop]
    last = np.full(m, t[0])
    last[loop] = t[where]  # sorted by time within each loop: the last write is the last change
    return change_time, change, last, per_loop > 0




def _inputs(t: Any, u: Any, y: Any, u0: Any) -> tuple[Array, Array, Array, Array | None, tuple[int, ...],
                                                     NDArray[np.bool_], bool]:
    times = time_vector(t)
    outputs = real_array("y", y, copy=False)
    if outputs.ndim < 1 or outputs.shape[0] != times.size:
        raise ValueError(f"y must have shape (samples, *loops) with {times.size} samples, got shape {outputs.shape}")
    loops = outputs.shape[1:]
    inputs = real_array("u", u, copy=False)
    if inputs.ndim < 1 or inputs.shape[0] != times.size:
        raise ValueError(f"u must have shape (samples, *loops) with {times.size} samples, got shape {inputs.shape}")
    try:
        padded = inputs.reshape(inputs.shape + (1,) * (outputs.ndim - inputs.ndim))
        np.broadcast_shapes(padded.shape, outputs.shape)
        if np.broadcast_shapes(padded.shape, outputs.shape) != outputs.shape:
            raise ValueError
    except ValueError:
        raise ValueError(f"u has shape {inputs.shape}, which does not broadcast to y's shape {outputs.shape}") from None
    m = int(np.prod(loops, dtype=np.int64))
    shared = inputs.size == times.size
    y2 = outputs.reshape(times.size, m)
    if shared:
        u2 = np.broadcast_to(inputs.reshape(times.size, 1), (times.size, m))
    else:
        u2 = np.ascontiguousarray(np.broadcast_to(padded, outputs.shape)).reshape(times.size, m)
    before = None
    if u0 is not None:
        value = real_array("u0", u0)
        try:
            before = np.broadcast_to(value, loops).reshape(m).copy()
        except ValueError:
            raise ValueError(f"u0 has shape {value.shape}, which does not broadcast to the loops' shape {loops}") from None
    bad = ~np.isfinite(u2).all(axis=0) if not shared else np.full(m, not np.isfinite(inputs).all())
    if before is not None:
        bad |= ~np.isfinite(before)
    if bad.any():
        u2 = np.where(np.isfinite(u2), u2, 0.0)
        shared = False
        if before is not None:
            before[bad] = 0.0
    return times, u2, y2, before, loops, bad, shared

def _uniform_step(t: Array) -> float | None:
    """The sample interval when t is uniform, else None (every sample is then its own block)."""
    intervals = np.diff(t)
    h = float(np.mean(intervals))
    return h if np.max(np.abs(intervals - h)) <= 1e-9 * h else None


def _edges(samples: int, changes: NDArray[np.intp], onset: float = 0.0, scale: float = 1.0) -> NDArray[np.intp]:
    """Block boundaries (sample indices, 0 first, `samples` last) whose density follows the response
    to each change: 1/(scale + |k − k_j − onset|) samples⁻¹ from the change k_j on, so blocks are a
    few samples long where the response starts and grow in proportion to the time since; a quarter
    of the blocks are spread evenly besides."""
    if samples <= BLOCKS:
        return np.arange(samples + 1)
    k = np.arange(samples + 1, dtype=np.float64)
    density = np.zeros(samples + 1)
    if 0 < changes.size <= FOLLOWED_CHANGES:
        for change in changes:
            x = np.maximum(k - change, 0.0) - onset
            density += np.sign(x) * np.log1p(np.abs(x) / scale) + np.log1p(onset / scale)
    even = max(float(density[-1]), 1.0) / 3.0
    density += even * k / samples
    levels = np.linspace(0.0, density[-1], BLOCKS + 1)
    edges = np.unique(np.searchsorted(density, levels))
    edges[0], edges[-1] = 0, samples
    return np.unique(edges)


def _record(t: Array, u: Array, mean: Array, before: Array, edges: NDArray[np.intp], h: float | None,
            shared: bool) -> BlockRecord:
    """The loops' record in block form over the blocks [edges[i], edges[i + 1]), whose means are `mean`."""
    count = np.diff(edges).astype(np.float64)[:, None]
    change_time, change, last, excited = _changes(t, u, before, shared)
    return BlockRecord(mean, np.zeros(mean.shape[1]), count, t[edges[:-1]][:, None], 1.0 if h is None else h,
                       change_time, change, before, float(t[-1] - t[0]), last, excited, h is not None)


def _change_samples(u: Array, before: Array, shared: bool) -> NDArray[np.intp]:
    """The samples at which the input of any loop changes (the first sample counts if u[0] ≠ u0)."""
    column = u[:, :1] if shared and np.all(before == before[0]) else u
    first = np.any(column[0] != before[: column.shape[1]])
    later = np.flatnonzero(np.any(column[1:] != column[:-1], axis=1)) + 1
    return np.concatenate([[0], later]) if first else later


def _power_of_two(top: Array) -> Array:
    """Per loop, the exponent e of a power of two that brings an extreme scale `top` near 1 (0 for
    ordinary scales): dividing by 2^e is exact, so ordinary data keep their bits."""
    exponent = np.frexp(np.where(np.isfinite(top) & (top > 0), top, 1.0))[1].astype(np.float64)
    return np.where((exponent > 300) | (exponent < -300), exponent, 0.0)


def _scaled_input(u: Array, before: Array | None, shared: bool) -> tuple[Array, Array | None, Array]:
    """The input brought to a scale near 1 where it is extreme (beyond 2^±300), with its exponent
    per loop: squares and products of extreme data would overflow or vanish."""
    column = u[:, :1] if shared else u
    u_top = np.max(np.abs(column), axis=0)
    if before is not None:
        u_top = np.maximum(u_top, np.abs(before))
    u_exp = _power_of_two(np.broadcast_to(np.max(u_top, initial=0.0), (1,)) if shared else u_top)
    if np.any(u_exp):
        factor = np.exp2(-u_exp)
        u = np.broadcast_to(u[:, :1] * factor, u.shape) if shared else u * factor
        before = None if before is None else before * factor
    return u, before, np.broadcast_to(u_exp, (u.shape[1],))


def _block_means(y: Array, edges: NDArray[np.intp], threads: int) -> tuple[Array, Array, Array, Array, Array]:
    """The block means of the output brought to a scale near 1 where it is extreme (beyond 2^±300),
    with the output (scaled likewise), its exponent per loop, and its largest and smallest sample
    per loop after the scaling: one compiled pass over the samples, two for extreme data."""
    bounds = np.ascontiguousarray(edges, dtype=np.int64)
    mean, top, low = _control._fit_block_means(y, bounds, threads)
    y_exp = _power_of_two(np.maximum(np.abs(top), np.abs(low)))
    if np.any(y_exp):
        factor = np.exp2(-y_exp)
        y, top, low = y * factor, top * factor, low * factor
        mean = _control._fit_block_means(y, bounds, threads)[0]
    return mean, y, y_exp, top, low


def _sample_check(t: Array, y: Array, data: BlockRecord, result: dict[str, Any], order: int, top: Array,
                  low: Array, threads: int) -> tuple[Array, NDArray[np.uint8]]:
    """The residual (RMS misfit of the samples over the fitted response's amplitude) and the flags,
    from the samples themselves in one compiled pass over them."""
    taus = [result["T"]] if order == 1 else [result["T1"], result["T2"]]
    delay = result["L"]
    m, n = y.shape[1], t.size
    squares, differences, transient, amplitude = _control._fit_misfit(
        t, y, np.ascontiguousarray(result["K"], dtype=np.float64), np.ascontiguousarray(result["y0"], dtype=np.float64),
        np.stack(taus).astype(np.float64, copy=False), np.ascontiguousarray(delay, dtype=np.float64),
        data.change_time, data.change, data.step if data.uniform else 0.0, threads)
    # White noise differences to twice its variance; a systematic misfit is smooth and does not.
    noise = differences / (2.0 * (n - 1))
    systematic = squares - n * noise
    scale = np.maximum(np.abs(top), np.abs(low))
    quiet = (top - low <= 1e-12 * scale) | (amplitude <= 1e-9 * np.maximum(scale, 1e-300))
    moving = data.excited & ~quiet
    flags = np.zeros(m, dtype=np.uint8)
    flags |= np.where(~data.excited, Flag.NO_EXCITATION, 0).astype(np.uint8)
    flags |= np.where(data.excited & quiet, Flag.NO_RESPONSE, 0).astype(np.uint8)
    flags |= np.where(moving & (np.sqrt(noise) > amplitude), Flag.NOISY, 0).astype(np.uint8)
    left = t[-1] - data.last_change - delay
    flags |= np.where(moving & (sum(taus) * 3.0 > left), Flag.UNSETTLED, 0).astype(np.uint8)
    flags |= np.where(moving & ~result["converged"], Flag.NO_CONVERGENCE, 0).astype(np.uint8)
    # Beyond chance (about four standard deviations of the estimate under white noise), material
    # against the fitted transient, and above rounding.
    misfit = ((systematic > 6.0 * noise * np.sqrt(n)) & (systematic > MATERIAL * transient)
              & (squares > n * (1e-6 * amplitude) ** 2))
    flags |= np.where(moving & misfit, Flag.MISFIT, 0).astype(np.uint8)
    rms = np.sqrt(squares / n)
    return rms / np.where(amplitude > 0, amplitude, np.nan), flags


def _threads(threads: Any) -> int:
    if threads is None:
        try:
            return len(os.sched_getaffinity(0))
        except (AttributeError, OSError):  # pragma: no cover - Linux has sched_getaffinity
            return os.cpu_count() or 1
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or threads < 1:
        raise ValueError(f"threads must be an int >= 1, not {threads!r}")
    return int(threads)


def _fit(t: Any, u: Any, y: Any, u0: Any, order: int, threads: Any) -> dict[str, Any]:
    workers = _threads(threads)
    times, u2, y2, before, loops, bad, shared = _inputs(t, u, y, u0)
    names = ("K", "T", "L") if order == 1 else ("K", "T1", "T2", "L")
    if y2.shape[1] == 0:  # no loops: nothing to fit, results of the loops' (empty) shape
        empty: dict[str, Any] = {name: np.empty(loops) for name in names + ("y0", "u0", "residual")}
        empty["flags"] = np.zeros(loops, dtype=np.uint8)
        return empty
    u2, before, u_exp = _scaled_input(u2, before, shared)
    h = _uniform_step(times)
    m = u2.shape[1]
    start = u2[0].copy() if before is None else before
    edges = np.arange(times.size + 1) if h is None else _edges(times.size, _change_samples(u2, start, shared))
    mean, y2, y_exp, top, low = _block_means(y2, edges, workers)
    data = _record(times, u2, mean, start, edges, h, shared)
    # Block means carry any NaN or inf of a loop's samples: such loops are masked without a pass of
    # their own (what the passes compute for them is replaced below).
    bad |= ~np.isfinite(data.mean).all(axis=0)
    data.mean[:, bad] = 0.0
    out: dict[str, Any] = {name: np.empty(m) for name in names + ("y0", "u0", "residual")}
    out["flags"] = np.empty(m, dtype=np.uint8)
    width = max(1, CHUNK // (data.change.shape[0] * data.mean.shape[0]))
    for begin in range(0, m, width):
        part = np.arange(begin, min(begin + width, m))
        chunk = data if part.size == m else subset(data, part)
        results = fit_blocks(chunk, order, noise_limited=True, threads=workers, block_check=False)
        results["residual"], results["flags"] = _sample_check(times, y2[:, begin:begin + part.size], chunk, results,
                                                              order, top[part], low[part], workers)
        for name in names + ("y0", "u0", "residual", "flags"):
            out[name][part] = results[name]
    out["K"] *= np.exp2(y_exp - u_exp)
    out["y0"] *= np.exp2(y_exp)
    out["u0"] *= np.exp2(u_exp)
    out["flags"][bad] = Flag.NAN
    for name in names + ("y0", "u0", "residual"):
        out[name][bad] = np.nan
        out[name] = out[name].reshape(loops)
    out["flags"] = out["flags"].reshape(loops)
    return out


def fit_fopdt(t: Any, u: Any, y: Any, *, u0: Any = None, threads: int | None = None) -> FopdtFit:
    """Fits K·e^(−L·s)/(T·s + 1) around an offset per loop to an open-loop record.

    Parameters
    ----------
    t : array_like, shape (samples,)
        Sample times, finite and strictly increasing (at least 4).
    u : array_like, shape ``(samples, *loops)`` or (samples,)
        The input, held between samples; one column shared by every loop, or one per loop.
    y : array_like, shape ``(samples, *loops)``
        The measured output.
    u0 : array_like, optional
        The input before t[0], at which the plant was at rest (default u[0]); broadcast to the loops.
    threads : int, optional
        Worker threads of the passes over the samples and the iteration; default: the cores this
        process may use. The results do not depend on it.

    Returns
    -------
    FopdtFit
        K, T, L, y0, u0, residual and flags per loop, of the loops' shape; loops whose data hold
        NaN or inf are masked (flag NAN, NaN results).

    Raises
    ------
    TypeError
        For data that are not real numbers.
    ValueError
        For wrong shapes, for a t that is not finite and strictly increasing, and for a `threads`
        that is not an int >= 1.

    Examples
    --------
    >>> import numpy as np
    >>> from tesk.control.tune import fit_fopdt
    >>> t = np.arange(400) * 0.5
    >>> y = 10 * -np.expm1(-np.clip(t - 21.3, 0, None) / 2.0)
    >>> fit = fit_fopdt(t, (t >= 20) * 10.0, y)
    >>> round(float(fit.T), 9), round(float(fit.L), 9), int(fit.flags)
    (2.0, 1.3, 0)
    """
    out = _fit(t, u, y, u0, 1, threads)
    return FopdtFit(out["K"], out["T"], out["L"], out["y0"], out["u0"], out["residual"], out["flags"])


def fit_sopdt(t: Any, u: Any, y: Any, *, u0: Any = None, threads: int | None = None) -> SopdtFit:
    """Fits K·e^(−L·s)/((T1·s + 1)(T2·s + 1)), T1 ≥ T2, around an offset per loop to an open-loop record.

    Parameters
    ----------
    t : array_like, shape (samples,)
        Sample times, finite and strictly increasing (at least 4).
    u : array_like, shape ``(samples, *loops)`` or (samples,)
        The input, held between samples; one column shared by every loop, or one per loop.
    y : array_like, shape ``(samples, *loops)``
        The measured output.
    u0 : array_like, optional
        The input before t[0], at which the plant was at rest (default u[0]); broadcast to the loops.
    threads : int, optional
        Worker threads of the passes over the samples and the iteration; default: the cores this
        process may use. The results do not depend on it.

    Returns
    -------
    SopdtFit
        K, T1, T2, L, y0, u0, residual and flags per loop, as for `fit_fopdt`.

    Raises
    ------
    TypeError
        For data that are not real numbers.
    ValueError
        For wrong shapes, for a t that is not finite and strictly increasing, and for a `threads`
        that is not an int >= 1.
    """
    out = _fit(t, u, y, u0, 2, threads)
    return SopdtFit(out["K"], out["T1"], out["T2"], out["L"], out["y0"], out["u0"], out["residual"], out["flags"])
