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

from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tesk.control.tune._checks import real_array, time_vector
from tesk.control.tune._plotted import Plotted
from tesk.control.tune.identify import BlockRecord, Flag, fit_blocks, subset

Array = NDArray[np.float64]

# Blocks of the least squares: a few per e-fold of time after each change, and a quarter of them spread evenly.
BLOCKS = 64
# Beyond this many input changes the blocks are of equal length (such an input excites the whole record).
FOLLOWED_CHANGES = 16
# Loops fitted together: bounds the temporaries (changes x blocks x loops) to some tens of MB.
CHUNK = 1 << 18
# Samples x loops checked at once against the fitted model: a slice's temporaries stay in cache.
CHECKED = 1 << 17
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


def _record(t: Array, u: Array, y: Array, before: Array, edges: NDArray[np.intp], h: float | None,
            shared: bool) -> BlockRecord:
    """The loops' record in block form over the blocks [edges[i], edges[i + 1])."""
    mean = np.stack([y[a:b].mean(axis=0) for a, b in zip(edges[:-1], edges[1:])])
    count = np.diff(edges).astype(np.float64)[:, None]
    change_time, change, last, excited = _changes(t, u, before, shared)
    return BlockRecord(mean, np.zeros(y.shape[1]), count, t[edges[:-1]][:, None], 1.0 if h is None else h,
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


def _scaled(y: Array, u: Array, before: Array | None, shared: bool
            ) -> tuple[Array, Array, Array | None, Array, Array, Array, Array]:
    """The data brought to scales near 1 where they are extreme (beyond 2^±300), with the exponents
    of y and u per loop, and y's largest and smallest sample per loop (after the scaling); squares
    and products of extreme data would overflow or vanish."""
    top, low = np.max(y, axis=0), np.min(y, axis=0)
    y_exp = _power_of_two(np.maximum(np.abs(top), np.abs(low)))
    if np.any(y_exp):
        factor = np.exp2(-y_exp)
        y, top, low = y * factor, top * factor, low * factor
    column = u[:, :1] if shared else u
    u_top = np.max(np.abs(column), axis=0)
    if before is not None:
        u_top = np.maximum(u_top, np.abs(before))
    u_exp = _power_of_two(np.broadcast_to(np.max(u_top), (1,)) if shared else u_top)
    if np.any(u_exp):
        factor = np.exp2(-u_exp)
        u = np.broadcast_to(u[:, :1] * factor, u.shape) if shared else u * factor
        before = None if before is None else before * factor
    return y, u, before, y_exp, np.broadcast_to(u_exp, (y.shape[1],)), top, low


def _decay(lag: Array, taus: list[Array]) -> Array:
    """In place over `lag` (time since the delayed change, clipped at 0): what the unit step response
    still lacks of 1, e^(−lag/T) or (T1·e^(−lag/T1) − T2·e^(−lag/T2))/(T1 − T2)."""
    if len(taus) == 1:
        lag *= -1.0 / taus[0]
        return np.exp(lag, out=lag)
    t1, t2 = taus
    t2 = np.where(np.abs(t1 - t2) < 1e-4 * t1, t1 * (1.0 - 1e-4), t2)
    second = np.exp(lag * (-1.0 / t2)) * (t2 / (t1 - t2))
    lag *= -1.0 / t1
    first = np.exp(lag, out=lag)
    first *= t1 / (t1 - t2)
    first -= second
    return first


def _tail_energy(t: Array, decay: Array, waiting: NDArray[np.intp], taus: list[Array], h: float | None) -> Array:
    """Per loop, Σ decay² over the samples after the onset (the first `waiting` have decay 1). A
    first-order decay on a uniform grid is geometric there, so its sum is in closed form without a
    pass over the samples."""
    if h is None or len(taus) != 1:
        return np.asarray(np.einsum("km,km->m", decay, decay) - waiting)
    n, m = decay.shape
    rows = np.minimum(waiting, n - 1)
    first = np.where(waiting < n, decay[rows, np.arange(m)], 0.0)
    rate = 2.0 * h / taus[0]
    ratio = np.expm1(-(n - waiting) * rate) / np.expm1(-rate)
    return np.asarray(first**2 * ratio)


def _misfit_sums(t: Array, y: Array, data: BlockRecord, gain: Array, offset: Array, taus: list[Array],
                 delay: Array, work: Array) -> tuple[Array, Array, Array, Array]:
    """Per loop over the samples: Σr² and Σ(Δr)² of the residual r = y − model, the energy of the
    fitted transient (the response's distance to the steps delayed by L) and the peak of the
    response. One change of the input (a bump test) takes a short path; several are summed."""
    n, m = y.shape
    changes = [j for j in range(data.change.shape[0]) if np.any(data.change[j])]
    if len(changes) == 1:
        size = data.change[changes[0]]
        onset = data.change_time[changes[0]] + delay
        # In one buffer reused across the slices, not a fresh temporary for each.
        lag = np.subtract(t[:, None], onset[None], out=work[: n * m].reshape(n, m))
        np.maximum(lag, 0.0, out=lag)
        waiting = np.searchsorted(t, onset, side="right")  # samples before the response: their decay is 1
        decay = _decay(lag, taus)
        shift = gain * size
        transient = shift**2 * _tail_energy(t, decay, waiting, taus, data.step if data.uniform else None)
        # The step response rises monotonically (real lags): its peak is at the last sample.
        peak = np.abs(shift) * (1.0 - decay[-1])
        residual = np.multiply(decay, shift, out=decay)
        residual += y
        residual -= offset + shift
    else:
        unit, tail = np.zeros((n, m)), np.zeros((n, m))
        for j in changes:
            lag = t[:, None] - (data.change_time[j] + delay)[None]
            after = lag > 0
            decay = _decay(np.maximum(lag, 0.0), taus)
            unit += np.where(after, data.change[j] * (1.0 - decay), 0.0)
            tail += np.where(after, data.change[j] * decay, 0.0)
        residual = y - offset - gain * unit
        transient = gain**2 * np.einsum("km,km->m", tail, tail)
        peak = np.abs(gain) * np.max(np.abs(unit), axis=0)
    squares = np.einsum("km,km->m", residual, residual)
    # Σ(Δr)² = 2·Σr² − r₀² − r²ₙ₋₁ − 2·Σ r_k·r_(k+1), without a differenced copy.
    lagged = np.einsum("km,km->m", residual[1:], residual[:-1])
    differences = np.maximum(2.0 * squares - residual[0] ** 2 - residual[-1] ** 2 - 2.0 * lagged, 0.0)
    return squares, differences, np.maximum(transient, 0.0), peak


def _sample_check(t: Array, y: Array, data: BlockRecord, result: dict[str, Any], order: int, top: Array,
                  low: Array) -> tuple[Array, NDArray[np.uint8]]:
    """The residual (RMS misfit of the samples over the fitted response's amplitude) and the flags,
    from the samples themselves, in slices of loops small enough to stay in cache."""
    taus = [result["T"]] if order == 1 else [result["T1"], result["T2"]]
    gain, offset, delay = result["K"], result["y0"], result["L"]
    m, n = y.shape[1], t.size
    squares, differences, transient, amplitude = (np.empty(m) for _ in range(4))
    width = max(1, CHECKED // n)
    work = np.empty(n * min(width, m))
    for begin in range(0, m, width):
        part = slice(begin, min(begin + width, m))
        sums = _misfit_sums(t, y[:, part], subset(data, np.arange(part.start, part.stop)), gain[part],
                            offset[part], [v[part] for v in taus], delay[part], work)
        squares[part], differences[part], transient[part], amplitude[part] = sums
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


def _fit(t: Any, u: Any, y: Any, u0: Any, order: int) -> dict[str, Any]:
    times, u2, y2, before, loops, bad, shared = _inputs(t, u, y, u0)
    y2, u2, before, y_exp, u_exp, top, low = _scaled(y2, u2, before, shared)
    h = _uniform_step(times)
    m = u2.shape[1]
    start = u2[0].copy() if before is None else before
    edges = np.arange(times.size + 1) if h is None else _edges(times.size, _change_samples(u2, start, shared))
    data = _record(times, u2, y2, start, edges, h, shared)
    # Block means carry any NaN or inf of a loop's samples: such loops are masked without a pass of their own.
    bad |= ~np.isfinite(data.mean).all(axis=0)
    data.mean[:, bad] = 0.0
    names = ("K", "T", "L") if order == 1 else ("K", "T1", "T2", "L")
    out: dict[str, Any] = {name: np.empty(m) for name in names + ("y0", "u0", "residual")}
    out["flags"] = np.empty(m, dtype=np.uint8)
    width = max(1, CHUNK // (data.change.shape[0] * data.mean.shape[0]))
    for begin in range(0, m, width):
        part = np.arange(begin, min(begin + width, m))
        chunk = subset(data, part)
        results = fit_blocks(chunk, order, noise_limited=True)
        samples = y2[:, begin:begin + part.size]
        samples = np.where(bad[part], 0.0, samples) if bad[part].any() else samples
        results["residual"], results["flags"] = _sample_check(times, samples, chunk, results, order,
                                                                    top[part], low[part])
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


def fit_fopdt(t: Any, u: Any, y: Any, *, u0: Any = None) -> FopdtFit:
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
        For wrong shapes and for a t that is not finite and strictly increasing.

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
    out = _fit(t, u, y, u0, 1)
    return FopdtFit(out["K"], out["T"], out["L"], out["y0"], out["u0"], out["residual"], out["flags"])


def fit_sopdt(t: Any, u: Any, y: Any, *, u0: Any = None) -> SopdtFit:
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

    Returns
    -------
    SopdtFit
        K, T1, T2, L, y0, u0, residual and flags per loop, as for `fit_fopdt`.

    Raises
    ------
    TypeError
        For data that are not real numbers.
    ValueError
        For wrong shapes and for a t that is not finite and strictly increasing.
    """
    out = _fit(t, u, y, u0, 2)
    return SopdtFit(out["K"], out["T1"], out["T2"], out["L"], out["y0"], out["u0"], out["residual"], out["flags"])
