"""Every entry point of tesk.control, on its success path and on each way it can fail, leaks neither
references nor memory (the method of test_leaks.py: a warm-up, then two equal batches that must
leave allocated blocks and reference counts where the first left them)."""

import gc
import math
import pickle
import sys
from typing import Callable, NamedTuple

import numpy as np
import pytest

import tesk.control as control
from tesk.control import PID

from ..leaks import block_growth

WARM_UP = 3000
BATCH = 1000
# A leak of one block per call grows the count by BATCH; caches that settle slowly (the instance
# dictionaries of subclasses, free lists) move it by a few dozen at most.
BLOCK_SLACK = BATCH // 10


class Case(NamedTuple):
    call: Callable[[], object]
    raises: type[BaseException] | None
    watched: tuple


class LeakPID(PID):
    pass


def controller():
    pid = PID(np.array([1.0, 2.0, 3.0]), 0.5, 0.1, dt=0.01, output_limits=(-2.0, 2.0), derivative_filter=0.01)
    pid.step(1.0, 0.0)
    return pid


def construction_cases():
    kp, listed, limits, text = np.ones(3), [1.0, 2.0, 3.0], (np.zeros(3), np.ones(3)), "fast"
    short = np.ones(4)
    return {
        "success": Case(lambda: PID(kp, 1.0, dt=0.1, output_limits=limits), None, (kp, *limits)),
        "success-converted": Case(lambda: PID(listed, shape=(2, 3)), None, (listed,)),
        "binding": Case(lambda: PID(kp, bogus=1.0), TypeError, (kp,)),
        "type": Case(lambda: PID(text), TypeError, (text,)),
        "value": Case(lambda: PID(kp, dt=-1.0), ValueError, (kp,)),
        "broadcast": Case(lambda: PID(kp, short), ValueError, (kp, short)),
        "limits-order": Case(lambda: PID(kp, output_limits=(limits[1], limits[0])), ValueError, (kp, *limits)),
        "ragged": Case(lambda: PID([[1.0], [1.0, 2.0]]), ValueError, ()),
        "choice": Case(lambda: PID(kp, anti_windup=text), ValueError, (kp, text)),
        "success-standard": Case(lambda: PID.from_standard(kp, 2.0, 0.1, n=10, dt=0.1), None, (kp,)),
        "standard-value": Case(lambda: PID.from_standard(kp, -1.0), ValueError, (kp,)),
        "success-new-options": Case(lambda: PID(kp, output_rate_limit=kp, deadband=0.1, on_invalid="hold"), None,
                                    (kp,)),
        "success-modes": Case(lambda: PID(kp, action="direct", form="velocity", manual=[True, False, True],
                                          manual_output=kp), None, (kp,)),
        "manual-type": Case(lambda: PID(kp, manual=kp), TypeError, (kp,)),
    }


def step_cases():
    pid = controller()
    big = PID(1.0, 1.0, dt=0.01, shape=(20_000,))
    r, y, out, ff = np.ones(3), np.zeros(3), np.empty(3), np.full(3, 0.1)
    listed, short, single, text = [1.0, 2.0, 3.0], np.ones(4), np.ones(3, np.float32), "x"
    mask, listed_mask, short_mask = np.array([True, False, True]), [False, True, True], np.ones(2, bool)
    watched = (pid, r, y, out)
    return {
        "success": Case(lambda: pid.step(r, y), None, watched),
        "success-scalars": Case(lambda: pid.step(1.0, 0, 0.01), None, (pid,)),
        "success-out-features": Case(lambda: pid.step(r, y, feedforward=ff, track=ff, out=out), None, (*watched, ff)),
        "success-converted": Case(lambda: pid.step(listed, single, dt=listed), None, (pid, listed, single)),
        "success-unlocked": Case(lambda: big.step(1.0, 0.0), None, (big,)),
        "binding": Case(lambda: pid.step(r), TypeError, watched),
        "keyword": Case(lambda: pid.step(r, y, gain=r), TypeError, watched),
        "type": Case(lambda: pid.step(r, text), TypeError, (*watched, text)),
        "broadcast": Case(lambda: pid.step(r, short), ValueError, (*watched, short)),
        "dt": Case(lambda: pid.step(r, y, -1.0), ValueError, watched),
        "missing-dt": Case(lambda: PID(1.0).step(1.0, 0.0), TypeError, ()),
        "out-type": Case(lambda: pid.step(r, y, out=single), TypeError, (*watched, single)),
        "out-shape": Case(lambda: pid.step(r, y, out=short), ValueError, (*watched, short)),
        "out-overlap": Case(lambda: pid.step(r, out, out=out), ValueError, watched),
        "success-where": Case(lambda: pid.step(r, y, where=mask), None, (*watched, mask)),
        "success-where-out": Case(lambda: pid.step(r, y, out=out, where=listed_mask), None, (*watched, listed_mask)),
        "where-shape": Case(lambda: pid.step(r, y, where=short_mask), ValueError, (*watched, short_mask)),
        "where-type": Case(lambda: pid.step(r, y, where=r), TypeError, watched),
    }


def reset_cases():
    pid = controller()
    preset, short, mask = np.ones(3), np.ones(4), np.array([True, False, True])
    return {
        "success": Case(pid.reset, None, (pid,)),
        "success-output": Case(lambda: pid.reset(output=preset), None, (pid, preset)),
        "binding": Case(lambda: pid.reset(preset), TypeError, (pid, preset)),
        "broadcast": Case(lambda: pid.reset(output=short), ValueError, (pid, short)),
        "value": Case(lambda: pid.reset(output=math.nan), ValueError, (pid,)),
        "success-feedforward-where": Case(lambda: pid.reset(output=preset, feedforward=0.5, where=mask), None,
                                          (pid, preset, mask)),
        "where-shape": Case(lambda: pid.reset(where=short), TypeError, (pid, short)),
    }


PROPERTIES = {
    "kp": np.array([1.0, 2.0, 3.0]), "ki": 2.0, "kd": 0.0, "setpoint_weight": 0.5, "derivative_weight": 1.0,
    "derivative_filter": 0.1, "tracking_time": 0.2, "output_limits": (-1.0, 1.0), "integral_limits": (-1.0, None),
    "dt": 0.02, "integrator": "backward", "anti_windup": "clamping", "first_derivative": "from_zero",
    "integral": np.zeros(3), "derivative": 0.5, "last_setpoint": math.nan, "last_measurement": [0.0, 1.0, 2.0],
    "deadband": 0.01, "output_rate_limit": [10.0, 20.0, 30.0], "setpoint_rate_limit": None, "on_invalid": "hold",
    "bumpless": False, "last_output": 0.5, "action": "direct", "form": "velocity", "manual": [True, False, True],
    "manual_output": np.array([0.5, math.nan, 1.0]),
}
BAD_PROPERTIES = {
    "kp": math.nan, "ki": np.ones(4), "kd": "x", "setpoint_weight": math.inf, "derivative_weight": None,
    "derivative_filter": -1.0, "tracking_time": 0.0, "output_limits": (1.0, -1.0), "integral_limits": 3.0,
    "dt": 0.0, "integrator": "euler", "anti_windup": 1, "first_derivative": None,
    "integral": math.inf, "derivative": np.ones(2), "last_setpoint": math.inf, "last_measurement": "y",
    "deadband": -1.0, "output_rate_limit": 0.0, "setpoint_rate_limit": "x", "on_invalid": "zero", "bumpless": 1,
    "last_output": math.inf, "action": "inverse", "form": None, "manual": np.ones(3), "manual_output": math.inf,
}


def property_cases():
    pid = controller()
    cases = {"terms": Case(lambda: pid.terms, None, (pid,)), "shape": Case(lambda: pid.shape, None, (pid,)),
             "repr": Case(lambda: repr(pid), None, (pid,)),
             "standard_form": Case(lambda: pid.standard_form, None, (pid,)),
             "effective_tracking_time": Case(lambda: pid.effective_tracking_time, None, (pid,))}
    for name, value in PROPERTIES.items():
        cases[f"{name}-get"] = Case(lambda name=name: getattr(pid, name), None, (pid,))
        cases[f"{name}-set"] = Case(lambda name=name, value=value: setattr(pid, name, value), None, (pid, value))
        bad = BAD_PROPERTIES[name]
        cases[f"{name}-refused"] = Case(lambda name=name, bad=bad: setattr(pid, name, bad), (TypeError, ValueError),
                                        (pid, bad))
    cases["delete-refused"] = Case(lambda: delattr(pid, "kp"), AttributeError, (pid,))
    return cases


def pickling_cases():
    pid = controller()
    sub = LeakPID(1.0, 1.0, dt=0.1)
    sub.tag = np.ones(2)
    _, version, state = pid.__reduce__()[1]
    future = dict(state, future=1)
    bad_integral = dict(state, integral=np.full(3, math.nan))
    bad_manual = dict(state, manual=np.ones(3))
    return {
        "reduce": Case(pid.__reduce__, None, (pid,)),
        "reduce-subclass": Case(sub.__reduce__, None, (sub, LeakPID, sub.tag)),
        "round-trip": Case(lambda: pickle.loads(pickle.dumps(sub)), None, (sub, LeakPID)),
        "reconstruct": Case(lambda: control._reconstruct(LeakPID, version, state), None, (LeakPID, state)),
        "wrong-class": Case(lambda: control._reconstruct(int, 1, state), TypeError, (state,)),
        "version": Case(lambda: control._reconstruct(LeakPID, 7, state), ValueError, (LeakPID, state)),
        "unknown-key": Case(lambda: control._reconstruct(LeakPID, version, future), ValueError, (LeakPID, future)),
        "bad-value": Case(lambda: control._reconstruct(LeakPID, version, bad_integral), ValueError,
                          (LeakPID, bad_integral)),
        "bad-manual": Case(lambda: control._reconstruct(LeakPID, version, bad_manual), TypeError,
                           (LeakPID, bad_manual)),
        "binding": Case(lambda: control._reconstruct(LeakPID, 1), TypeError, (LeakPID,)),
    }


def fit_cases():
    from tesk import _control as compiled

    y, edges = np.ones((6, 3)), np.array([0, 2, 6])
    theta, index, count, times, sizes = np.zeros((2, 3)), np.arange(3), np.array([2.0, 4.0]), np.zeros((1, 3)), np.ones((1, 3))
    mean = compiled._fit_block_means(y, edges, 2)[0]
    t, loops = np.arange(6.0), np.ones(3)
    return {
        "block-means": Case(lambda: compiled._fit_block_means(y, edges, 2), None, (y, edges)),
        "block-means-edges": Case(lambda: compiled._fit_block_means(y, edges[::-1].copy(), 1), ValueError, (y,)),
        "normal": Case(lambda: compiled._fit_fopdt_normal(theta, index, mean, count, times, sizes, 0.0, 1.0, 2),
                       None, (theta, index, mean)),
        "normal-index": Case(lambda: compiled._fit_fopdt_normal(theta, index + 1, mean, count, times, sizes, 0.0, 1.0,
                                                                 1), IndexError, (theta, mean)),
        "misfit": Case(lambda: compiled._fit_misfit(t, y, loops, loops, theta, loops, times, sizes, 1.0, 2), None,
                       (t, y, theta)),
        "misfit-lags": Case(lambda: compiled._fit_misfit(t, y, loops, loops, np.ones((3, 3)), loops, times, sizes,
                                                          1.0, 1), ValueError, (t, y)),
    }


ENTRY_POINTS = {"PID": construction_cases, "step": step_cases, "reset": reset_cases,
                "property": property_cases, "pickling": pickling_cases, "fit": fit_cases}
CASES = [pytest.param(entry, name, id=f"{entry}-{name}") for entry, build in ENTRY_POINTS.items() for name in build()]


def run(case, times):
    for _ in range(times):
        if case.raises is None:
            case.call()
            continue
        try:
            case.call()
        except case.raises:
            pass
        else:
            pytest.fail("the call did not raise")


def references(watched):
    gc.collect()
    return [sys.getrefcount(obj) for obj in watched]


@pytest.mark.parametrize("entry, name", CASES)
def test_repeated_calls_leak_nothing(entry, name):
    case = ENTRY_POINTS[entry]()[name]
    run(case, WARM_UP)
    run(case, BATCH)
    counts = references(case.watched)
    growth = block_growth(lambda: run(case, BATCH), BLOCK_SLACK)
    assert growth[-1] <= BLOCK_SLACK, f"allocated blocks grown by each batch of {BATCH} calls: {growth}"
    assert references(case.watched) == counts
