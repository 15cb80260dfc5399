"""Every entry point, on its success path and on each way it can fail, leaks neither references nor memory.

Each case runs one call thousands of times. After a warm-up (free lists, NumPy's caches, the first
import of `pickle`) two equal batches follow; the second batch must leave the allocated blocks and
the reference counts of the argument objects where the first one left them. A leak of one
reference or one small block per call grows them by the batch size; the slack allowed is a
constant that does not grow with the batch, and a growth past it counts only when the batches
that follow show it again (see tests/leaks.py).
"""

import gc
import pickle
import sys
from typing import Callable, NamedTuple

import numpy as np
import pytest

import tesk.servon as servon_module
from ..leaks import block_growth
from .helpers import ADAPTIVE, FIELD_NAMES, PID, PIDXD, TYPES, fields, gains, shape_of, state_of, working

WARM_UP = 1000
BATCH = 1000
# Blocks the readings themselves keep alive (the ints returned) and free-list jitter; never
# proportional to BATCH.
BLOCK_SLACK = 16

DT = 0.01
CHECKSUM = {PID: 0x32B920E, PIDXD: 0x32B920E, ADAPTIVE: 0xB141BC4}
FOREIGN_CHECKSUM = {PID: 0xB141BC4, PIDXD: 0xB141BC4, ADAPTIVE: 0x32B920E}
UNPICKLE_NAME = {cls: "__pyx_unpickle_" + cls.__name__ for cls in TYPES}


# The controller types are static (immortal) types: whether a call keeps a reference to its class
# shows only on a Python subclass, whose reference count is real.
class LeakPID(PID):
    pass


class LeakPIDXd(PIDXD):
    pass


class LeakAdaptive(ADAPTIVE):
    pass


SUBCLASS = {PID: LeakPID, PIDXD: LeakPIDXd, ADAPTIVE: LeakAdaptive}
# A class that the reconstruction function of `cls` must refuse (not a subtype of `cls`).
FOREIGN_CLASS = {PID: LeakPIDXd, PIDXD: LeakPID, ADAPTIVE: LeakPID}


class Case(NamedTuple):
    call: Callable[[], object]
    raises: type[BaseException] | None  # None: the call succeeds
    watched: tuple
    unbind: str | None = None  # a module global deleted while the case runs


# --- arguments ----------------------------------------------------------------------------------


def fresh_text(*parts):
    """A string object of its own (not an interned constant shared with other code)."""
    return "".join(parts)


def positions(cls, n=3):
    shape = shape_of(cls, n)
    return np.full(shape, 1.0), np.full(shape, 0.25)


def other_ndim(cls):
    """A float64 array with the dimension count the type refuses."""
    return np.ones(3) if cls is PIDXD else np.ones((2, 3))


def with_fields(cls, **values):
    """A working controller with some fields replaced (None gains that construction cannot give)."""
    controller = working(cls)
    state = fields(controller) | values
    controller.__setstate__(tuple(state[name] for name in FIELD_NAMES[cls]))
    return controller


class SubArray(np.ndarray):
    pass


def without_errors(call):
    def quiet():
        with np.errstate(all="ignore"):
            return call()
    return quiet


def subclass_instance(cls):
    instance = SUBCLASS[cls](*gains(cls))
    instance.tag = np.ones(2)
    return instance


# --- the table: for each entry point, a builder of its cases (fresh objects for every test) -----


def constructor_cases(cls):
    args = gains(cls)
    kp, ki, kd, *rates = args
    live = cls(*args)
    name, extra = fresh_text("bo", "gus"), np.ones(3)
    listed, single, flat_kd = [1.0, 2.0, 3.0], kd.astype(np.float32), other_ndim(cls)
    cases = {
        "success": Case(lambda: cls(*args), None, args),
        "reinit": Case(lambda: live.__init__(*args), None, (live, *args, *state_of(live))),
        "binding-count": Case(lambda: cls(kp, ki), TypeError, (kp, ki)),
        "binding-keyword": Case(lambda: cls(*args, **{name: extra}), TypeError, (*args, name, extra)),
        "type-test": Case(lambda: cls(kp, ki, listed, *rates), TypeError, (kp, ki, listed)),
        # The last gain is refused, so the views of the first two are held when it fails.
        "buffer-refusal": Case(lambda: cls(kp, ki, single, *rates), ValueError, (kp, ki, single)),
        "wrong-ndim": Case(lambda: cls(kp, ki, flat_kd, *rates), ValueError, (kp, ki, flat_kd)),
        "missing-np": Case(lambda: cls(*args), NameError, args, unbind="np"),
    }
    if cls is ADAPTIVE:
        text = fresh_text("fa", "st")
        cases["conversion"] = Case(lambda: cls(kp, ki, kd, text), TypeError, (kp, ki, kd, text))
        # The copy of initial_kp is already stored when initial_ki turns out to have no copy().
        cases["none-gain"] = Case(lambda: cls(kp, None, kd), AttributeError, (kp, kd))
    return cases


def compute_cases(cls):
    controller = working(cls)
    target, current = positions(cls)
    dt, zero = DT, 0.0
    name, extra = fresh_text("bo", "gus"), np.ones(3)
    text, listed = fresh_text("0.", "01"), [0.25, 0.25, 0.25]
    single, flat, short = current.astype(np.float32), other_ndim(cls), positions(cls, 2)[1]
    watched = (controller, target, current, dt, *state_of(controller))

    def on(ctl, *args, **kwargs):
        return lambda: ctl.compute_control(*args, **kwargs)

    def broken(**values):
        ctl = with_fields(cls, **values)
        return ctl, (ctl, target, current, dt, *state_of(ctl))

    none_kp, none_kp_watched = broken(kp=None)
    none_ki, none_ki_watched = broken(ki=None)
    none_kd, none_kd_watched = broken(kd=None)
    cases = {
        "success": Case(on(controller, target, current, dt), None, watched),
        "success-no-derivative": Case(on(controller, target, current, zero), None, (*watched, zero)),
        "binding-count": Case(on(controller, target, current), TypeError, watched),
        "binding-keyword": Case(on(controller, target, current, dt, **{name: extra}), TypeError,
                                (*watched, name, extra)),
        "conversion": Case(on(controller, target, current, text), TypeError, (*watched, text)),
        "type-test": Case(on(controller, target, listed, dt), TypeError, (*watched, listed)),
        # The second position is refused, so the view of the first is held when it fails.
        "buffer-refusal": Case(on(controller, target, single, dt), ValueError, (*watched, single)),
        "wrong-ndim": Case(on(controller, target, flat, dt), ValueError, (*watched, flat)),
        "non-broadcastable": Case(on(controller, target, short, dt), ValueError, (*watched, short)),
        "none-gain": Case(on(none_kp, target, current, dt), TypeError, none_kp_watched),
        # ki and kd are reached only after the integral was updated in place.
        "ki-none": Case(on(none_ki, target, current, dt), TypeError, none_ki_watched),
        "kd-none": Case(on(none_kd, target, current, dt), TypeError, none_kd_watched),
        # With dt <= 0 the PID law needs np for the derivative; the adaptive law needs it at once.
        "missing-np": Case(on(controller, target, current, zero), NameError, (*watched, zero), unbind="np"),
    }
    # Calls the fused fast path declines or gives up on after its first pass, leaving them to the law.
    shared = np.full(shape_of(cls), 1.5)
    aliased, aliased_watched = broken(kp=shared, integral=shared)
    readonly = np.zeros(shape_of(cls))
    readonly.flags.writeable = False
    frozen, frozen_watched = broken(integral=readonly)
    overflowing, overflowing_watched = broken(kp=np.full(shape_of(cls), 1e308))
    sub_target = target.view(SubArray)
    cases |= {
        "fallback-aliased-integral": Case(on(aliased, target, current, dt), None, aliased_watched),
        "fallback-subclass-argument": Case(on(controller, sub_target, current, dt), None, (*watched, sub_target)),
        "fallback-read-only-integral": Case(on(frozen, target, current, dt), ValueError, frozen_watched),
        "fallback-flags": Case(without_errors(on(overflowing, target * 1e10, current, dt)), None,
                               overflowing_watched),
    }
    # Nothing but the controller holds its state: the fast path reuses the old previous error (and
    # rolls the history in place); a large adaptive call takes spare histories instead.
    private = working(cls)
    private_overflowing = with_fields(cls, kp=np.full(shape_of(cls), 1e308))
    large = 2048
    large_controller = cls(*gains(cls, shape_of(cls, large)))
    large_target, large_current = positions(cls, large)
    cases |= {
        "success-reused-state": Case(on(private, target, current, dt), None, (private, target, current, dt)),
        "success-reused-state-no-derivative": Case(on(private, target, current, zero), None,
                                                   (private, target, current, zero)),
        "fallback-flags-reused-state": Case(without_errors(on(private_overflowing, target * 1e10, current, dt)),
                                            None, (private_overflowing, current, dt)),
        "success-large": Case(on(large_controller, large_target, large_current, dt), None,
                              (large_controller, large_target, large_current, dt)),
    }
    if cls is ADAPTIVE:
        # An error of length 2 cannot fill a history row of 3, after the history was rolled.
        short_target = positions(cls, 2)[0]
        cases["history-row"] = Case(on(controller, short_target, short, dt), ValueError,
                                    (*watched, short_target, short))
    return cases


def reduce_cases(cls):
    controller = working(cls)
    bare = cls.__new__(cls)
    sub = subclass_instance(cls)
    name, extra = fresh_text("pro", "tocol"), np.ones(3)
    watched = (controller, *state_of(controller))
    return {
        "success": Case(controller.__reduce__, None, watched),
        "success-bare": Case(bare.__reduce__, None, (bare,)),
        "success-subclass": Case(sub.__reduce__, None, (sub, type(sub), sub.__dict__, *state_of(sub))),
        "binding-count": Case(lambda: controller.__reduce__(extra), TypeError, (*watched, extra)),
        "binding-keyword": Case(lambda: controller.__reduce__(**{name: extra}), TypeError,
                                (*watched, name, extra)),
        "missing-reconstruction": Case(controller.__reduce__, NameError, watched, unbind=UNPICKLE_NAME[cls]),
    }


def setstate_cases(cls):
    controller = working(cls)
    state = state_of(working(cls))
    sub = subclass_instance(cls)
    sub_state = state + ({"tag": np.ones(2)},)
    refused_dict = state + (1.5,)  # the extra item must update the instance dict; a float cannot
    short, listed = state[:-1], list(state)
    name, extra = fresh_text("bo", "gus"), np.ones(3)
    watched = (controller, state, *state)
    return {
        "success": Case(lambda: controller.__setstate__(state), None, watched),
        "success-subclass": Case(lambda: sub.__setstate__(sub_state), None,
                                 (sub, sub_state, *sub_state, *sub_state[-1].values())),
        "binding-count": Case(lambda: controller.__setstate__(state, extra), TypeError, (*watched, extra)),
        "binding-keyword": Case(lambda: controller.__setstate__(**{name: state}), TypeError, (*watched, name)),
        "non-tuple": Case(lambda: controller.__setstate__(listed), TypeError, (*watched, listed)),
        "none-state": Case(lambda: controller.__setstate__(None), TypeError, watched),
        # Fails at the missing position, after the earlier fields were replaced.
        "short-state": Case(lambda: controller.__setstate__(short), IndexError, (*watched, short)),
        "dict-update-refused": Case(lambda: sub.__setstate__(refused_dict), TypeError,
                                    (sub, refused_dict, *refused_dict)),
    }


def reconstruction_cases(cls):
    function = getattr(servon_module, UNPICKLE_NAME[cls])
    sub = SUBCLASS[cls]
    checksum, foreign = CHECKSUM[cls], FOREIGN_CHECKSUM[cls]
    big = 2**31
    state = state_of(working(cls))
    sub_state = state + ({"tag": np.ones(2)},)
    short, listed = state[:-1], list(state)
    name, extra = fresh_text("bo", "gus"), np.ones(3)
    watched = (function, sub, checksum, state, *state)

    def calling(*args, **kwargs):
        return lambda: function(*args, **kwargs)

    return {
        "success": Case(calling(cls, checksum, state), None, watched),
        "success-no-state": Case(calling(cls, checksum, None), None, (function, checksum)),
        "success-subclass": Case(calling(sub, checksum, sub_state), None, (*watched, sub_state, sub_state[-1])),
        "binding-count": Case(calling(sub, checksum), TypeError, watched),
        "binding-keyword": Case(calling(sub, checksum, state, **{name: extra}), TypeError, (*watched, name, extra)),
        "conversion": Case(calling(sub, big, state), OverflowError, (*watched, big)),
        "refused-checksum": Case(calling(sub, foreign, state), pickle.PickleError, (*watched, foreign)),
        "short-state": Case(calling(sub, checksum, short), IndexError, (*watched, short)),
        "non-tuple-state": Case(calling(sub, checksum, listed), TypeError, (*watched, listed)),
        "wrong-class": Case(calling(FOREIGN_CLASS[cls], checksum, state), TypeError,
                            (*watched, FOREIGN_CLASS[cls])),
    }


ENTRY_POINTS = [
    (lambda cls: f"{cls.__name__}.__init__", constructor_cases),
    (lambda cls: f"{cls.__name__}.compute_control", compute_cases),
    (lambda cls: f"{cls.__name__}.__reduce__", reduce_cases),
    (lambda cls: f"{cls.__name__}.__setstate__", setstate_cases),
    (lambda cls: UNPICKLE_NAME[cls], reconstruction_cases),
]

CASES = [
    pytest.param(build, cls, failure, id=f"{label(cls)}-{failure}")
    for label, build in ENTRY_POINTS
    for cls in TYPES
    for failure in build(cls)
]


# --- the check ------------------------------------------------------------------------------------


def run(case, times):
    call, raises = case.call, case.raises
    if raises is None:
        for _ in range(times):
            call()
        return
    for _ in range(times):
        try:
            call()
        except raises:
            pass
        else:
            pytest.fail(f"the call did not raise {raises.__name__}")


def references(watched):
    gc.collect()
    return [sys.getrefcount(obj) for obj in watched]


@pytest.mark.parametrize("build, cls, failure", CASES)
def test_repeated_calls_leak_nothing(build, cls, failure, restore_namespace):
    case = build(cls)[failure]
    if case.unbind is not None:
        del restore_namespace[case.unbind]

    run(case, WARM_UP)
    run(case, BATCH)
    before = references(case.watched)
    growth = block_growth(lambda: run(case, BATCH), BLOCK_SLACK)
    after = references(case.watched)

    assert growth[-1] <= BLOCK_SLACK, f"allocated blocks grown by each batch of {BATCH} calls: {growth}"
    grown = {
        f"#{index} {type(obj).__name__}": (was, now)
        for index, (obj, was, now) in enumerate(zip(case.watched, before, after))
        if now != was
    }
    assert not grown, f"reference counts (before, after) of more calls: {grown}"
