"""Identification of first- and second-order-plus-dead-time models from recorded open-loop data.

The input is taken as held between samples (u[k] acts on [t[k], t[k+1])) and the plant as at rest
before t[0] with input `u0`. The response to such an input is a sum of step responses, one per
change of u, each known in closed form, so the model is exact in continuous time whatever the dead
time (no rounding of L to samples). The fit is a batched Levenberg-Marquardt over all loops at once
on the block means of the data (blocks of equal length when t is uniform, whose model means are
geometric sums in closed form), with the offset and the gain solved linearly inside each
evaluation, started from the two-point (28.3 % / 63.2 %) estimate.
"""

from __future__ import annotations

import enum
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tesk.control.tune._checks import real_array, time_vector

Array = NDArray[np.float64]

# Target number of blocks: enough that a block is short against any dynamics the record resolves.
BLOCKS = 64
# Loops fitted together: bounds the temporaries (changes x blocks x loops) to some tens of MB.
CHUNK = 4096
MAX_ITERATIONS = 60


class Flag(enum.IntFlag):
    """Why a loop's data cannot identify the model (several may be set)."""

    NO_EXCITATION = 1  # the input never changes
    NO_RESPONSE = 2  # the output does not move
    NOISY = 4  # the noise is larger than the fitted response
    UNSETTLED = 8  # the response is still moving at the end of the record
    NAN = 16  # the loop's data hold NaN or inf: the loop is masked, its results are NaN
    NO_CONVERGENCE = 32  # the iteration did not converge


@dataclass(frozen=True)
class FopdtFit:
    """Per loop: y = y0 + K·(u − u0) through e^(−L·s)/(T·s + 1).

    Attributes
    ----------
    K, T, L : ndarray
        The gain, the time constant and the dead time.
    y0, u0 : ndarray
        The output and the input the record starts from.
    residual : ndarray
        The RMS misfit of the model to the record.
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
class SopdtFit:
    """Per loop: y = y0 + K·(u − u0) through e^(−L·s)/((T1·s + 1)(T2·s + 1)), T1 ≥ T2.

    Attributes
    ----------
    K, T1, T2, L : ndarray
        The gain, the two time constants and the dead time.
    y0, u0 : ndarray
        The output and the input the record starts from.
    residual : ndarray
        The RMS misfit of the model to the record.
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


@dataclass
class _Data:
    """One chunk of loops in block form."""

    mean: Array  # (B, M) block means of y
    spread: Array  # (M,) pooled within-block standard deviation of y
    count: Array  # (B, 1) samples per block
    first: Array  # (B, 1) time of each block's first sample
    step: float  # the sample interval when t is uniform, else 1.0 (blocks are then single samples)
    change_time: Array  # (J, M) times of the input changes (padding: far after the record)
    change: Array  # (J, M) size of each change (padding: 0)
    u0: Array
    record: float  # t[-1] − t[0]
    last_change: Array  # (M,) time of the last input change
    excited: NDArray[np.bool_]
    uniform: bool = False


def _block_layout(t: Array) -> tuple[int, float, bool]:
    """Block length in samples, the sample interval, and whether t is uniform (else single samples)."""
    intervals = np.diff(t)
    h = float(np.mean(intervals))
    if np.max(np.abs(intervals - h)) > 1e-9 * h:
        return 1, 1.0, False
    return max(1, t.size // BLOCKS), h, True


def _blocks(y: Array, length: int) -> tuple[Array, Array, Array]:
    """Block means, samples per block and the pooled within-block standard deviation, in two passes."""
    n, m = y.shape
    whole = n // length
    main = y[: whole * length].reshape(whole, length, m)
    sums = main.sum(axis=1)
    squares = np.einsum("bkm,bkm->bm", main, main)
    counts = [float(length)] * whole
    if whole * length < n:
        rest = y[whole * length:]
        sums = np.vstack([sums, rest.sum(axis=0)])
        squares = np.vstack([squares, np.einsum("km,km->m", rest, rest)])
        counts.append(float(n - whole * length))
    count = np.array(counts)[:, None]
    mean = sums / count
    within = np.maximum(squares - sums * mean, 0.0).sum(axis=0) / max(n - count.size, 1)
    return mean, count, np.sqrt(within)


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


def _prepare(t: Array, u: Array, y: Array, u0: Array | None, length: int, h: float, shared: bool,
             uniform: bool) -> _Data:
    mean, count, spread = _blocks(y, length)
    before = u[0].copy() if u0 is None else u0
    change_time, change, last, excited = _changes(t, u, before, shared)
    starts = np.arange(0, t.size, length)
    return _Data(mean, spread, count, t[starts][:, None], h if uniform else 1.0, change_time,
                 change, before, float(t[-1] - t[0]), last, excited, uniform)


def _decay_sums(data: _Data, delay: Array, tau: Array) -> tuple[Array, Array]:
    """Per change, block and loop: the samples after the delayed change and Σ e^(−(t − t_j − L)/tau) over them."""
    if data.uniform:
        return _uniform_decay_sums(data, delay, tau)
    start = data.change_time + delay  # (J, M)
    offset = (start[:, None, :] - data.first[None]) / data.step  # (J, B, M): samples of the block before it
    count = data.count[None]
    before = np.clip(np.floor(offset) + 1.0, 0.0, count)
    after = count - before
    rate = data.step / tau  # (M,)
    # The first sample after the change is never before it: the exponent is <= 0 wherever it is used.
    lead = np.exp(np.minimum(-(data.first[None] + before * data.step - start[:, None, :]) / tau, 0.0))
    geometric = np.expm1(-after * rate) / np.expm1(-rate)
    return after, np.where(after > 0, lead * geometric, 0.0)


def _uniform_decay_sums(data: _Data, delay: Array, tau: Array) -> tuple[Array, Array]:
    """The same sums on a uniform grid from the block boundaries alone: with k_j the first sample at
    or after the delayed change and F_b = e^(−(t(max(k_b, k_j)) − t_j − L)/tau) at boundary k_b, a
    block's sum is the geometric series (F_b − F_(b+1))/(1 − e^(−h/tau))."""
    start = data.change_time + delay  # (J, M)
    origin, h = data.first[0, 0], data.step
    first_after = np.maximum(np.ceil((start - origin) / h - 1e-9), 0.0)  # (J, M)
    bounds = np.concatenate([[0.0], np.cumsum(data.count[:, 0])])[None, :, None]  # (1, B+1, 1)
    index = np.maximum(bounds, first_after[:, None, :])  # (J, B+1, M)
    decay = np.exp(-((origin - start[:, None, :]) + index * h) / tau)
    after = np.diff(index, axis=1)
    return after, (decay[:, :-1] - decay[:, 1:]) / -np.expm1(-h / tau)


def _fopdt_jacobian(data: _Data, theta: Array) -> Array:
    """The Jacobian of the projected residual in (log T, L) on a uniform grid, in closed form: the
    derivatives of the geometric block sums, projected off the span of the offset and the response
    (the variable-projection Jacobian without its second-order term)."""
    tau, delay = np.exp(theta[0]), theta[1]
    start = data.change_time + delay
    origin, h = data.first[0, 0], data.step
    first_after = np.maximum(np.ceil((start - origin) / h - 1e-9), 0.0)
    bounds = np.concatenate([[0.0], np.cumsum(data.count[:, 0])])[None, :, None]
    index = np.maximum(bounds, first_after[:, None, :])
    lag = (origin - start[:, None, :]) + index * h  # time from the delayed change to each boundary
    decay = np.exp(-lag / tau)
    gap = -np.expm1(-h / tau)
    sums = (decay[:, :-1] - decay[:, 1:]) / gap
    weighted = lag * decay
    by_lag = (weighted[:, :-1] - weighted[:, 1:]) / (tau * gap) + sums * (h / tau) * (1 - gap) / gap
    scale = data.change / tau
    unit = np.einsum("jbm,jm->bm", np.diff(index, axis=1) - sums, data.change) / data.count
    derivatives = [np.einsum("jbm,jm->bm", by_lag, data.change) / data.count,
                   np.einsum("jbm,jm->bm", sums, scale) / data.count]  # both with the sign flipped
    w = data.count[:, 0]
    sw, sv, svv = w.sum(), w @ unit, np.einsum("b,bm,bm->m", w, unit, unit)
    sy, svy = w @ data.mean, np.einsum("b,bm,bm->m", w, unit, data.mean)
    det = sw * svv - sv * sv
    safe = np.where(det > 0, det, 1.0)
    gain = np.where(det > 0, (sw * svy - sv * sy) / safe, 0.0)
    root = np.sqrt(data.count)
    jacobian = np.empty((2,) + unit.shape)
    for k, d in enumerate(derivatives):
        sd, svd = w @ d, np.einsum("b,bm,bm->m", w, unit, d)
        beta = np.where(det > 0, (sw * svd - sv * sd) / safe, 0.0)
        alpha = (sd - beta * sv) / sw
        jacobian[k] = (d - alpha - beta * unit) * (root * gain)
    return jacobian


def _unit_fopdt(data: _Data, theta: Array) -> Array:
    tau, delay = np.exp(theta[0]), theta[1]
    after, decay = _decay_sums(data, delay, tau)
    unit: Array = np.einsum("jbm,jm->bm", after - decay, data.change) / data.count
    return unit


def _unit_sopdt(data: _Data, theta: Array) -> Array:
    t1, t2, delay = np.exp(theta[0]), np.exp(theta[1]), theta[2]
    # The two-pole response is singular at T1 = T2; a relative gap of 1e-4 changes it by less than that.
    t2 = np.where(np.abs(t1 - t2) < 1e-4 * t1, t1 * (1.0 - 1e-4), t2)
    after, decay1 = _decay_sums(data, delay, t1)
    _, decay2 = _decay_sums(data, delay, t2)
    response = after - (t1 * decay1 - t2 * decay2) / (t1 - t2)
    unit: Array = np.einsum("jbm,jm->bm", response, data.change) / data.count
    return unit


def _project(data: _Data, unit: Array) -> tuple[Array, Array, Array]:
    """Offset and gain solved by weighted least squares; returns them and the weighted residual."""
    w = data.count
    sw, sv, svv = w.sum(), (w * unit).sum(axis=0), (w * unit * unit).sum(axis=0)
    sy, svy = (w * data.mean).sum(axis=0), (w * unit * data.mean).sum(axis=0)
    det = sw * svv - sv * sv
    ok = det > 1e-300 * np.maximum(sw * svv, 1e-300)
    gain = np.where(ok, (sw * svy - sv * sy) / np.where(ok, det, 1.0), 0.0)
    offset = (sy - gain * sv) / sw
    residual = np.sqrt(w) * (data.mean - offset - gain * unit)
    return offset, gain, residual


def _levenberg_marquardt(data: _Data, model: Callable[[_Data, Array], Array], theta: Array,
                         limits: tuple[Array, Array]) -> tuple[Array, NDArray[np.bool_]]:
    """Batched over loops: each loop has its own damping and stops on its own. A parameter at a bound
    that the step would push through is held there for that step (a projected method)."""
    p, m = theta.shape
    low, high = limits
    theta = np.clip(theta, low, high)
    residual = _project(data, model(data, theta))[2]
    cost = np.einsum("bm,bm->m", residual, residual)
    damping = np.full(m, 1e-3)
    active = np.isfinite(cost)
    converged = np.zeros(m, dtype=bool)
    progress = np.full(m, np.inf)
    for _ in range(MAX_ITERATIONS):
        index = np.nonzero(active)[0]
        if index.size == 0:
            break
        sub = _subset(data, index)
        th, r0 = theta[:, index], residual[:, index]
        if model is _unit_fopdt and data.uniform:
            jacobian = _fopdt_jacobian(sub, th)
        else:
            jacobian = np.empty((p,) + r0.shape)
            for k in range(p):
                delta = 1e-6 * np.maximum(np.abs(th[k]), 1e-3 * data.record if k == p - 1 else 1.0)
                moved = th.copy()
                moved[k] += delta
                jacobian[k] = (_project(sub, model(sub, moved))[2] - r0) / delta
        jtj = np.einsum("pbm,qbm->mpq", jacobian, jacobian)
        grad = np.einsum("pbm,bm->mp", jacobian, r0)
        pinned = (((th <= low) & (grad.T > 0)) | ((th >= high) & (grad.T < 0))).T  # (m, p)
        free = (~pinned).astype(np.float64)
        jtj = jtj * free[:, :, None] * free[:, None, :] + np.eye(p) * pinned[:, :, None]
        grad = grad * free
        diagonal = np.einsum("mpp->mp", jtj)
        system = jtj + (damping[index][:, None] * np.maximum(diagonal, 1e-30))[:, :, None] * np.eye(p)
        try:
            step = -np.linalg.solve(system, grad[:, :, None])[:, :, 0].T
        except np.linalg.LinAlgError:
            step = -(grad / np.maximum(diagonal * (1 + damping[index][:, None]), 1e-300)).T
        trial = np.clip(th + step, low, high)
        r1 = _project(sub, model(sub, trial))[2]
        c1 = np.einsum("bm,bm->m", r1, r1)
        better = np.isfinite(c1) & (c1 <= cost[index])
        gain = cost[index] - c1
        theta[:, index] = np.where(better, trial, th)
        residual[:, index] = np.where(better, r1, r0)
        cost[index] = np.where(better, c1, cost[index])
        damping[index] = np.where(better, np.maximum(damping[index] / 3, 1e-12), damping[index] * 4)
        # Measured after the bounds: a loop pressed against one (no dead time, a vanishing lag) stops too.
        small_step = np.max(np.abs(trial - th), axis=0) < 1e-9
        settled = better & (gain <= 1e-10 * cost[index] + 1e-300)
        done = settled | small_step | (damping[index] > 1e8)
        converged[index] |= done
        progress[index] = np.where(better, gain / np.maximum(cost[index], 1e-300), progress[index])
        active[index[done]] = False
    # A loop still creeping after the last iteration has found its minimum to far better than the noise.
    converged |= active & (progress < 1e-6)
    return theta, converged


def _subset(data: _Data, index: NDArray[np.intp]) -> _Data:
    return _Data(data.mean[:, index], data.spread[index], data.count, data.first, data.step,
                 data.change_time[:, index], data.change[:, index], data.u0[index], data.record,
                 data.last_change[index], data.excited[index], data.uniform)


def _two_point(data: _Data) -> tuple[Array, Array]:
    """T and L from the times the response crosses 28.3 % and 63.2 % of its change after the largest step."""
    centre = data.first + 0.5 * (data.count - 1) * data.step  # (B, 1)
    loops = np.arange(data.mean.shape[1])
    largest = np.argmax(np.abs(data.change), axis=0)
    t_step = data.change_time[largest, loops]
    settled = data.mean[-1]
    before = centre[:, 0][:, None] < t_step
    baseline = np.where(before.any(axis=0), (data.mean * before).sum(axis=0) / np.maximum(before.sum(axis=0), 1),
                        data.mean[0])
    span = settled - baseline
    level = (data.mean - baseline) / np.where(span == 0, 1.0, span)
    level = np.where(centre > t_step, level, 0.0)

    def crossing(fraction: float) -> Array:
        above = level >= fraction
        k = np.argmax(above, axis=0)
        prior = np.maximum(k - 1, 0)
        y1, y0 = level[k, loops], level[prior, loops]
        x1, x0 = centre[k, 0], centre[prior, 0]
        share = np.where(y1 > y0, (fraction - y0) / np.where(y1 > y0, y1 - y0, 1.0), 1.0)
        return np.where(above.any(axis=0), x0 + np.clip(share, 0, 1) * (x1 - x0), np.nan)

    t28, t63 = crossing(0.283), crossing(0.632)
    tau = 1.5 * (t63 - t28)
    delay = t63 - tau - t_step
    fallback_tau = np.maximum(data.record - (t_step - centre[0, 0]), data.record * 0.1) / 5
    good = np.isfinite(tau) & (tau > 0)
    tau = np.where(good, tau, fallback_tau)
    delay = np.clip(np.where(good & np.isfinite(delay), delay, 0.0), 0.0, data.record)
    return np.maximum(tau, 1e-6 * data.record), delay


def _bounded(record: float, parameters: int) -> tuple[Array, Array]:
    """Bounds of (log lags..., dead time): lags from 1e-6 to 1e4 records, dead time within the record."""
    low = np.full((parameters, 1), np.log(1e-6 * record))
    high = np.full((parameters, 1), np.log(1e4 * record))
    low[-1], high[-1] = 0.0, record
    return low, high


def _flags(data: _Data, gain: Array, unit: Array, residual: Array, slowest: Array, delay: Array,
           converged: NDArray[np.bool_]) -> tuple[Array, NDArray[np.uint8]]:
    amplitude = np.abs(gain) * np.max(np.abs(unit), axis=0)
    rms = np.sqrt(np.einsum("bm,bm->m", residual, residual) / data.count.sum())
    flags = np.zeros(gain.shape, dtype=np.uint8)
    flags |= np.where(~data.excited, Flag.NO_EXCITATION, 0).astype(np.uint8)
    ptp = np.ptp(data.mean, axis=0)
    scale = np.max(np.abs(data.mean), axis=0)
    quiet = (ptp <= 1e-12 * scale) | (amplitude <= 1e-9 * np.maximum(scale, 1e-300))
    flags |= np.where(data.excited & quiet, Flag.NO_RESPONSE, 0).astype(np.uint8)
    flags |= np.where(data.excited & ~quiet & (data.spread > amplitude), Flag.NOISY, 0).astype(np.uint8)
    end = data.first[-1, 0] + (data.count[-1, 0] - 1) * data.step  # the last sample's time
    left = end - data.last_change - delay
    flags |= np.where(data.excited & ~quiet & (slowest * 3.0 > left), Flag.UNSETTLED, 0).astype(np.uint8)
    flags |= np.where(data.excited & ~quiet & ~converged, Flag.NO_CONVERGENCE, 0).astype(np.uint8)
    return rms / np.where(amplitude > 0, amplitude, np.nan), flags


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


def _fit(t: Any, u: Any, y: Any, u0: Any, order: int) -> dict[str, Any]:
    times, u2, y2, before, loops, bad, shared = _inputs(t, u, y, u0)
    length, h, uniform = _block_layout(times)
    m = u2.shape[1]
    data = _prepare(times, u2, y2, before, length, h, shared, uniform)
    # Block sums carry any NaN or inf of a loop's samples: such loops are masked without a pass of their own.
    bad |= ~(np.isfinite(data.mean).all(axis=0) & np.isfinite(data.spread))
    data.mean[:, bad], data.spread[bad] = 0.0, 0.0
    names = ("K", "T", "L") if order == 1 else ("K", "T1", "T2", "L")
    out: dict[str, Any] = {name: np.empty(m) for name in names + ("y0", "u0", "residual")}
    out["flags"] = np.empty(m, dtype=np.uint8)
    for start in range(0, m, CHUNK):
        part = np.arange(start, min(start + CHUNK, m))
        results = _fit_chunk(_subset(data, part), order)
        for name, value in results.items():
            out[name][part] = value
    out["flags"][bad] = Flag.NAN
    for name in names + ("y0", "u0", "residual"):
        out[name][bad] = np.nan
        out[name] = out[name].reshape(loops)
    out["flags"] = out["flags"].reshape(loops)
    return out


def _coarse_start(data: _Data, tau: Array, delay: Array) -> tuple[Array, Array]:
    """For inputs with several changes the two-point estimate can mislead: each loop starts from the
    best of it and a coarse grid of lags and dead times over the record."""
    best_tau, best_delay = tau, delay
    best = _cost(data, np.stack([np.log(tau), delay]))
    for lag in (0.01, 0.05, 0.2, 0.6):
        for dead in (0.0, 0.03, 0.1, 0.3):
            trial_tau, trial_delay = np.full_like(tau, lag * data.record), np.full_like(delay, dead * data.record)
            cost = _cost(data, np.stack([np.log(trial_tau), trial_delay]))
            take = cost < best
            best = np.where(take, cost, best)
            best_tau, best_delay = np.where(take, trial_tau, best_tau), np.where(take, trial_delay, best_delay)
    return best_tau, best_delay


def _cost(data: _Data, theta: Array) -> Array:
    residual = _project(data, _unit_fopdt(data, theta))[2]
    return np.asarray(np.einsum("bm,bm->m", residual, residual))


def _best_start(data: _Data, candidates: list[tuple[Array, Array]]) -> tuple[Array, Array]:
    """Per loop, the candidate (T, L) with the least squared residual."""
    best_tau, best_delay = candidates[0]
    best = _cost(data, np.stack([np.log(best_tau), best_delay]))
    for tau, delay in candidates[1:]:
        cost = _cost(data, np.stack([np.log(tau), delay]))
        take = cost < best
        best = np.where(take, cost, best)
        best_tau, best_delay = np.where(take, tau, best_tau), np.where(take, delay, best_delay)
    return best_tau, best_delay


def _fit_chunk(data: _Data, order: int, start: list[tuple[Array, Array]] | None = None) -> dict[str, Any]:
    if start is not None:
        tau, delay = _best_start(data, start)
    else:
        tau, delay = _two_point(data)
        if data.change.shape[0] > 1:
            tau, delay = _coarse_start(data, tau, delay)
    theta, converged = _levenberg_marquardt(data, _unit_fopdt, np.stack([np.log(tau), delay]),
                                            _bounded(data.record, 2))
    model = _unit_fopdt
    if order == 2:
        theta, converged = _second_order(data, theta, _bounded(data.record, 3))
        model = _unit_sopdt
    unit = model(data, theta)
    offset, gain, residual = _project(data, unit)
    taus = np.exp(theta[:-1])
    residual_norm, flags = _flags(data, gain, unit, residual, taus.sum(axis=0), theta[-1], converged)
    result: dict[str, Any] = {"K": gain, "L": theta[-1], "y0": offset, "u0": data.u0,
                              "residual": residual_norm, "flags": flags}
    if order == 1:
        result["T"] = taus[0]
    else:
        result["T1"], result["T2"] = taus.max(axis=0), taus.min(axis=0)
    return result


def _second_order(data: _Data, first: Array, bounds: tuple[Array, Array]) -> tuple[Array, NDArray[np.bool_]]:
    """Started from the first-order fit split by the half rule (T ≈ T1 + T2/2, L ≈ L2 + T2/2), from
    two splits; each loop keeps the better one."""
    tau, delay = np.exp(first[0]), first[1]
    best_theta, best_cost, best_ok = None, None, None
    for share in (0.25, 1.0):
        t2 = np.maximum(share * np.minimum(delay, tau) + 1e-3 * tau, 1e-6 * data.record)
        t1 = np.maximum(tau - t2 / 2, t2 * 1.01)
        l2 = np.maximum(delay - t2 / 2, 0.0)
        theta, ok = _levenberg_marquardt(data, _unit_sopdt, np.stack([np.log(t1), np.log(t2), l2]), bounds)
        residual = _project(data, _unit_sopdt(data, theta))[2]
        cost = np.einsum("bm,bm->m", residual, residual)
        if best_theta is None or best_cost is None or best_ok is None:
            best_theta, best_cost, best_ok = theta, cost, ok
        else:
            take = cost < best_cost
            best_theta = np.where(take, theta, best_theta)
            best_cost = np.where(take, cost, best_cost)
            best_ok = np.where(take, ok, best_ok)
    assert best_theta is not None and best_ok is not None
    return best_theta, best_ok


def fit_fopdt(t: Any, u: Any, y: Any, *, u0: Any = None) -> FopdtFit:
    """Fits K, T, L per loop to an open-loop record (a bump test).

    Loops whose data hold NaN are masked: their results are NaN and flagged.

    Parameters
    ----------
    t : array_like
        The sample times, of shape (samples,), increasing.
    u : array_like
        The input, of shape ``(samples, *loops)``, or (samples,) shared by every loop.
    y : array_like
        The output, of shape ``(samples, *loops)``.
    u0 : float or array_like, optional
        The input the plant rests at before the record; default: the input's first sample.

    Returns
    -------
    FopdtFit
        K, T, L, the starting point, the residual and the flags per loop.

    Raises
    ------
    TypeError
        If an argument is not real.
    ValueError
        If the shapes do not fit or t is not increasing.
    """
    out = _fit(t, u, y, u0, 1)
    return FopdtFit(out["K"], out["T"], out["L"], out["y0"], out["u0"], out["residual"], out["flags"])


def fit_sopdt(t: Any, u: Any, y: Any, *, u0: Any = None) -> SopdtFit:
    """Fits K, T1 ≥ T2, L per loop to an open-loop record (a bump test).

    Parameters
    ----------
    t : array_like
        The sample times, of shape (samples,), increasing.
    u : array_like
        The input, of shape ``(samples, *loops)``, or (samples,) shared by every loop.
    y : array_like
        The output, of shape ``(samples, *loops)``.
    u0 : float or array_like, optional
        The input the plant rests at before the record; default: the input's first sample.

    Returns
    -------
    SopdtFit
        K, T1, T2, L, the starting point, the residual and the flags per loop.

    Raises
    ------
    TypeError
        If an argument is not real.
    ValueError
        If the shapes do not fit or t is not increasing.
    """
    out = _fit(t, u, y, u0, 2)
    return SopdtFit(out["K"], out["T1"], out["T2"], out["L"], out["y0"], out["u0"], out["residual"], out["flags"])
