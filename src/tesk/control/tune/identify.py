"""The identification engine shared by the open-loop fit and the relay experiment: a record in
block form (block means of the output on a uniform grid or per sample, the input's changes) and a
batched Levenberg-Marquardt of first- and second-order-plus-dead-time models over it.

The input is held between samples, so the response is a sum of step responses, one per change of
the input, each in closed form; a block's model mean is a geometric sum in closed form, exact
whatever the dead time. The offset and the gain are solved linearly inside each evaluation
(variable projection), so the iteration runs on the lags and the dead time only.
"""

from __future__ import annotations

import enum
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tesk import _control

Array = NDArray[np.float64]

MAX_ITERATIONS = 60
# A noisy loop whose cost changes by less than this share of it is at its minimum: 1e-7 by default;
# where its misfit is known to be noise (a measured record), 1e-5, which moves the estimate by a few %
# of its standard deviation under that noise (the cost is over some 64 block means).
FLAT = 1e-7
FLAT_UNDER_NOISE = 1e-5


class Flag(enum.IntFlag):
    """Why a loop's data cannot identify the model (several may be set)."""

    NO_EXCITATION = 1  # the input never changes
    NO_RESPONSE = 2  # the output does not move
    NOISY = 4  # the noise is larger than the fitted response
    UNSETTLED = 8  # the response is still moving at the end of the record
    NAN = 16  # the loop's data hold NaN or inf: the loop is masked, its results are NaN
    NO_CONVERGENCE = 32  # the iteration did not converge

    MISFIT = 64  # the model does not explain the samples: their residual is not noise


@dataclass
class BlockRecord:
    """Loops in block form: blocks of consecutive samples, shared by the loops."""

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



def _decay_sums(data: BlockRecord, delay: Array, tau: Array) -> tuple[Array, Array]:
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


def _uniform_decay_sums(data: BlockRecord, delay: Array, tau: Array) -> tuple[Array, Array]:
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


def _fopdt_normal(data: BlockRecord, theta: Array, index: NDArray[np.intp],
                  threads: int) -> tuple[Array, Array, Array, Array]:
    """On a uniform grid, for the loops `index` at `theta` (one column each): the cost (the squared
    projected residual over the block means), JᵀJ (loops, 2, 2) and Jᵀr (loops, 2), with J the
    Jacobian in (log T, L) of the residual with the offset and the gain projected out (the
    variable-projection Jacobian without its second-order term), and the projection (2, loops):
    the gain and the offset; in one compiled pass per loop."""
    # The kernel reads the arrays in place, whatever their strides (a subset's are in column order).
    cost, jtj, grad, projection = _control._fit_fopdt_normal(
        np.asarray(theta, dtype=np.float64), np.ascontiguousarray(index, dtype=np.int64), data.mean,
        np.ascontiguousarray(data.count), data.change_time, data.change, float(data.first[0, 0]), float(data.step),
        threads)
    return cost, jtj, grad, projection


def _unit_fopdt(data: BlockRecord, theta: Array) -> Array:
    tau, delay = np.exp(theta[0]), theta[1]
    after, decay = _decay_sums(data, delay, tau)
    unit: Array = np.einsum("jbm,jm->bm", after - decay, data.change) / data.count
    return unit


def _unit_sopdt(data: BlockRecord, theta: Array) -> Array:
    t1, t2, delay = np.exp(theta[0]), np.exp(theta[1]), theta[2]
    # The two-pole response is singular at T1 = T2; a relative gap of 1e-4 changes it by less than that.
    t2 = np.where(np.abs(t1 - t2) < 1e-4 * t1, t1 * (1.0 - 1e-4), t2)
    after, decay1 = _decay_sums(data, delay, t1)
    _, decay2 = _decay_sums(data, delay, t2)
    response = after - (t1 * decay1 - t2 * decay2) / (t1 - t2)
    unit: Array = np.einsum("jbm,jm->bm", response, data.change) / data.count
    return unit


def _project(data: BlockRecord, unit: Array) -> tuple[Array, Array, Array]:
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


def _levenberg_marquardt(data: BlockRecord, model: Callable[[BlockRecord, Array], Array], theta: Array,
                         limits: tuple[Array, Array], noise_limited: bool = False,
                         threads: int = 1) -> tuple[Array, NDArray[np.bool_]]:
    """Batched over loops: each loop has its own damping and stops on its own. A parameter at a bound
    that the step would push through is held there for that step (a projected method). With
    `noise_limited`, a misfit above rounding is taken as noise, which bounds what the minimum is
    worth: such loops stop sooner."""
    flat_share = FLAT_UNDER_NOISE if noise_limited else FLAT
    p, m = theta.shape
    low, high = limits
    theta = np.clip(theta, low, high)
    # A first-order model on a uniform grid has its normal equations in closed form, compiled and
    # evaluated with the cost at each trial: an accepted trial brings the next iteration's along.
    fused = model is _unit_fopdt and data.uniform
    if fused:
        cost, normal, slope, _ = _fopdt_normal(data, theta, np.arange(m), threads)
    else:
        residual = _project(data, model(data, theta))[2]
        cost = np.einsum("bm,bm->m", residual, residual)
    damping = np.full(m, 1e-3)
    active = np.isfinite(cost)
    converged = np.zeros(m, dtype=bool)
    progress = np.full(m, np.inf)
    last_move = np.full(m, np.inf)
    # A loop whose misfit is well above rounding (noise: an RMS misfit beyond 1e-5 of the data's
    # spread) needs its minimum only to far better than the noise lets it be known: a step of 1e-5
    # of its time scale ends it, taken or refused (a refused one that small means the minimum is
    # closer than that).
    centred = data.mean - (data.count * data.mean).sum(axis=0) / data.count.sum(axis=0)
    rounding = 1e-10 * np.einsum("b,bm,bm->m", data.count[:, 0], centred, centred)
    for _ in range(MAX_ITERATIONS):
        index = np.nonzero(active)[0]
        if index.size == 0:
            break
        whole = index.size == m  # no copies while every loop is still iterating
        th = theta[:, index]
        if fused:
            jtj, grad = (normal, slope) if whole else (normal[index], slope[index])
        else:
            sub = data if whole else subset(data, index)
            r0 = residual if whole else residual[:, index]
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
        step = _solve_steps(system, grad, diagonal, damping[index])
        trial = np.clip(th + step, low, high)
        # Steps against the loop's time scale: the lags in log units, the dead time in units of the
        # lags and the dead time together.
        span = np.sum(np.exp(th[:-1]), axis=0) + th[-1]
        move = np.max(np.abs(trial - th) / np.concatenate([np.ones_like(th[:-1]), span[None]]), axis=0)
        # Under noise, a noisy loop whose next step is below 1e-5 of its time scale, or promises to
        # lower the cost by less than the flat share, ends with it, unevaluated: taken or refused,
        # such a step ends the loop (below). A Gauss-Newton step (little damping) that small is
        # taken, being all but certain to lower the cost; a damped one is not.
        ending = np.zeros(index.size, dtype=bool)
        if noise_limited:
            promised = -np.einsum("mp,pm->m", grad, step)
            ending = ((move < 1e-5) | (promised <= flat_share * cost[index])) & (cost[index] > rounding[index])
        if ending.any():
            taken = ending & (damping[index] < 1e-2)
            theta[:, index[taken]] = trial[:, taken]
            converged[index[ending]] = True
            active[index[ending]] = False
            going = np.nonzero(~ending)[0]
            if going.size == 0:
                continue
            index, whole = index[going], False
            th, trial, move = th[:, going], trial[:, going], move[going]
            if not fused:
                sub = subset(sub, going)
        if fused:
            c1, n1, s1, _ = _fopdt_normal(data, trial, index, threads)
        else:
            r1 = _project(sub, model(sub, trial))[2]
            c1 = np.einsum("bm,bm->m", r1, r1)
        better = np.isfinite(c1) & (c1 <= cost[index])
        gain = cost[index] - c1
        # A noisy loop (misfit well above rounding) whose trial changes the cost by less than the
        # flat share of it, taken or refused, is at its minimum to a small fraction of what the noise leaves
        # unknown; it may be rocking across a kink, where the steps shrink only linearly.
        flat = (cost[index] > rounding[index]) & np.isfinite(c1) & (np.abs(gain) <= flat_share * cost[index])
        theta[:, index] = np.where(better, trial, th)
        if fused:
            accepted = index[better]
            normal[accepted], slope[accepted] = n1[better], s1[better]
        elif whole:  # masked copies: a scatter over the last axis costs several times more
            np.copyto(residual, r1, where=better)
        else:
            residual[:, index[better]] = r1[:, better]
        cost[index] = np.where(better, c1, cost[index])
        # An accepted step below 1e-8 of the time scale, taken with little damping, is a Gauss-Newton
        # step near the minimum: what remains of the error after it is of the order of its square.
        near = better & (damping[index] < 1e-2)
        damping[index] = np.where(better, np.maximum(damping[index] / 3, 1e-12), damping[index] * 4)
        # Measured after the bounds: a loop pressed against one (no dead time, a vanishing lag) stops too.
        small_step = ((move < 1e-9) | (near & (move < 1e-8))
                      | ((move < 1e-5) & (cost[index] > rounding[index])) | flat)
        last_move[index] = np.where(better, move, last_move[index])
        settled = better & (gain <= 1e-10 * cost[index] + 1e-300)
        done = settled | small_step | (damping[index] > 1e8)
        converged[index] |= done
        progress[index] = np.where(better, gain / np.maximum(cost[index], 1e-300), progress[index])
        active[index[done]] = False
    # A loop still creeping after the last iteration has found its minimum to far better than the noise.
    # So has one whose last steps were below 1e-5 of its time scale: it is closing on a
    # minimum at a kink of the cost (a dead time at a whole number of samples, where the sampled
    # response changes its form), which it approaches linearly.
    converged |= active & ((progress < 1e-5) | (last_move < 1e-5))
    return theta, converged


def _solve_steps(system: Array, grad: Array, diagonal: Array, damping: Array) -> Array:
    """The damped steps −system⁻¹·grad per loop, (p, loops). Two parameters are solved in closed form
    (a batch of LAPACK calls on 2x2 systems costs more than the rest of an iteration); a singular
    system falls back to the scaled gradient."""
    if system.shape[1] == 2:
        a, b, c, d = system[:, 0, 0], system[:, 0, 1], system[:, 1, 0], system[:, 1, 1]
        det = a * d - b * c
        # The damping makes the systems positive definite wherever the gradient is finite.
        if np.all(np.isfinite(det) & (np.abs(det) > 1e-300 * np.abs(a * d))):
            return np.stack([-(d * grad[:, 0] - b * grad[:, 1]) / det, -(a * grad[:, 1] - c * grad[:, 0]) / det])
    try:
        return np.asarray(-np.linalg.solve(system, grad[:, :, None])[:, :, 0].T)
    except np.linalg.LinAlgError:
        return np.asarray(-(grad / np.maximum(diagonal * (1 + damping[:, None]), 1e-300)).T)


def subset(data: BlockRecord, index: NDArray[np.intp]) -> BlockRecord:
    return BlockRecord(data.mean[:, index], data.spread[index], data.count, data.first, data.step,
                 data.change_time[:, index], data.change[:, index], data.u0[index], data.record,
                 data.last_change[index], data.excited[index], data.uniform)


def _two_point(data: BlockRecord) -> tuple[Array, Array]:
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


def _flags(data: BlockRecord, gain: Array, unit: Array, residual: Array, slowest: Array, delay: Array,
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



def _coarse_start(data: BlockRecord, tau: Array, delay: Array, threads: int) -> tuple[Array, Array]:
    """For inputs with several changes the two-point estimate can mislead: each loop starts from the
    best of it and a coarse grid of lags and dead times over the record."""
    best_tau, best_delay = tau, delay
    best = _cost(data, np.stack([np.log(tau), delay]), threads)
    for lag in (0.01, 0.05, 0.2, 0.6):
        for dead in (0.0, 0.03, 0.1, 0.3):
            trial_tau, trial_delay = np.full_like(tau, lag * data.record), np.full_like(delay, dead * data.record)
            cost = _cost(data, np.stack([np.log(trial_tau), trial_delay]), threads)
            take = cost < best
            best = np.where(take, cost, best)
            best_tau, best_delay = np.where(take, trial_tau, best_tau), np.where(take, trial_delay, best_delay)
    return best_tau, best_delay


def _cost(data: BlockRecord, theta: Array, threads: int = 1) -> Array:
    if data.uniform:
        return _fopdt_normal(data, theta, np.arange(theta.shape[1]), threads)[0]
    residual = _project(data, _unit_fopdt(data, theta))[2]
    return np.asarray(np.einsum("bm,bm->m", residual, residual))


def _best_start(data: BlockRecord, candidates: list[tuple[Array, Array]], threads: int) -> tuple[Array, Array]:
    """Per loop, the candidate (T, L) with the least squared residual."""
    best_tau, best_delay = candidates[0]
    best = _cost(data, np.stack([np.log(best_tau), best_delay]), threads)
    for tau, delay in candidates[1:]:
        cost = _cost(data, np.stack([np.log(tau), delay]), threads)
        take = cost < best
        best = np.where(take, cost, best)
        best_tau, best_delay = np.where(take, tau, best_tau), np.where(take, delay, best_delay)
    return best_tau, best_delay


def fit_blocks(data: BlockRecord, order: int, start: list[tuple[Array, Array]] | None = None,
               noise_limited: bool = False, threads: int = 1, block_check: bool = True) -> dict[str, Any]:
    """K, the lags, L, y0 per loop of the model of `order` (1 or 2), started from the two-point
    estimate or from the best of the candidates (T, L) in `start`; with the residual and the flags
    of the block means, and whether each loop's iteration converged. `noise_limited`: a misfit
    above rounding is noise (a measured record), so the iteration stops once it is far inside it.
    `threads`: the compiled passes' workers (the results do not depend on it). Without
    `block_check` the residual and the flags are left to the caller (who checks the samples)."""
    if start is not None:
        tau, delay = _best_start(data, start, threads)
    else:
        tau, delay = _two_point(data)
        if data.change.shape[0] > 1:
            tau, delay = _coarse_start(data, tau, delay, threads)
    theta, converged = _levenberg_marquardt(data, _unit_fopdt, np.stack([np.log(tau), delay]),
                                            _bounded(data.record, 2), noise_limited, threads)
    model = _unit_fopdt
    if order == 2:
        theta, converged = _second_order(data, theta, _bounded(data.record, 3))
        model = _unit_sopdt
    taus = np.exp(theta[:-1])
    result: dict[str, Any] = {"L": theta[-1], "u0": data.u0, "converged": converged}
    if not block_check and model is _unit_fopdt and data.uniform:
        result["K"], result["y0"] = _fopdt_normal(data, theta, np.arange(theta.shape[1]), threads)[3]
    else:
        unit = model(data, theta)
        result["y0"], result["K"], residual = _project(data, unit)
        result["residual"], result["flags"] = _flags(data, result["K"], unit, residual, taus.sum(axis=0), theta[-1],
                                                     converged)
    if order == 1:
        result["T"] = taus[0]
    else:
        result["T1"], result["T2"] = taus.max(axis=0), taus.min(axis=0)
    return result


def _second_order(data: BlockRecord, first: Array, bounds: tuple[Array, Array]) -> tuple[Array, NDArray[np.bool_]]:
    """Started from the first-order fit split by the half rule (T ≈ T1 + T2/2, L ≈ L2 + T2/2), from
    three splits; each loop keeps the best one."""
    tau, delay = np.exp(first[0]), first[1]
    best_theta, best_cost, best_ok = None, None, None
    # The last split is the first-order model itself (T2 at its bound): a first-order plant's
    # record would otherwise spend the iterations walking T2 down to nothing.
    for share in (0.25, 1.0, 0.0):
        t2 = np.maximum(share * np.minimum(delay, tau) + (1e-3 * tau if share else 0.0), 1e-6 * data.record)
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

