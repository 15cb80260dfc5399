"""Argument binding, number conversion and failure reporting at every entry point of the module."""

import ctypes
import functools
import math
import pickle
import types
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import tesk.servon as servon_module
from .helpers import COMPUTE_PARAMETERS, DOCUMENTED_ERRORS, INIT_PARAMETERS, UNPICKLE_PARAMETERS, ADAPTIVE, PID, PIDXD, TYPES, added_entries, fields_of, gains, shape_of, working

UNPICKLE = {
    PID: servon_module.__pyx_unpickle_PIDController,
    PIDXD: servon_module.__pyx_unpickle_PIDControllerXd,
    ADAPTIVE: servon_module.__pyx_unpickle_AdaptiveController,
}
PID_CHECKSUM = 0x32B920E
PID_MISMATCH = (
    "Incompatible checksums (0x%x vs (0x32b920e, 0xb0bfbfa, 0xa7b7f25)"
    " = (integral, kd, ki, kp, previous_error))"
)
DEPRECATED_INT = (
    "__int__ returned non-int (type {}).  The ability to return an instance of a strict subclass"
    " of int is deprecated, and may be removed in a future version of Python."
)


def positions(cls, n=3):
    shape = shape_of(cls, n)
    size = math.prod(shape)
    return np.linspace(1.0, 2.0, size).reshape(shape), np.linspace(0.0, 0.5, size).reshape(shape)


def raised(call):
    """The exception `call` raises (the reference behaviour of the interpreter for a comparison)."""
    try:
        call()
    except Exception as exc:  # noqa: BLE001 - any exception is the reference
        return exc
    raise AssertionError("the reference call did not raise")


def call_with_unchecked_keywords(func, args, kwargs):
    """Calls func(*args, **kwargs) with a keyword dict the interpreter has not vetted.

    A partial's stored keywords are handed to the callable as they are, so a non-string key
    reaches an initializer's keyword dict the way C code calling PyObject_Call could pass it.
    """
    partial = functools.partial(func)
    partial.__setstate__((func, tuple(args), dict(kwargs), None))
    return partial()


_VECTORCALL = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object)(
    ("PyObject_Vectorcall", ctypes.pythonapi)
)


def vectorcall(func, args, kwnames):
    """Calls func through the fast calling convention with keyword names exactly as given."""
    items = (ctypes.py_object * len(args))(*args)
    return _VECTORCALL(func, ctypes.cast(items, ctypes.c_void_p), len(args) - len(kwnames), tuple(kwnames))


# --- entry points ---------------------------------------------------------------------------

def on_working(cls, method):
    return lambda *a, **k: getattr(working(cls), method)(*a, **k)


ENTRY_POINTS = {
    **{f"{cls.__name__}.__init__": cls for cls in TYPES},
    **{
        f"{cls.__name__}.{method}": on_working(cls, method)
        for cls in TYPES
        for method in ("compute_control", "__setstate__", "__reduce__")
    },
    **{f"__pyx_unpickle_{cls.__name__}": UNPICKLE[cls] for cls in TYPES},
}


def qualified(entry):
    internal = entry.replace("__setstate__", "__setstate_servon__").replace("__reduce__", "__reduce_servon__")
    return "tesk.servon." + internal


def count_message(name, bound, expected, given):
    plural = "" if expected == 1 else "s"
    return f"{name}() takes {bound} {expected} positional argument{plural} ({given} given)"


def multiple(name, keyword):
    return f"{name}() got multiple values for keyword argument '{keyword}'"


def unexpected(name, keyword):
    return f"{name}() got an unexpected keyword argument '{keyword}'"


def setstate_cases():
    for cls in TYPES:
        entry = f"{cls.__name__}.__setstate__"
        yield entry, (), {}, count_message("__setstate_servon__", "exactly", 1, 0)
        yield entry, ((), ()), {}, count_message("__setstate_servon__", "exactly", 1, 2)
        yield entry, ((),), {"__pyx_state": ()}, multiple("__setstate_servon__", "__pyx_state")
        yield entry, (), {"state": ()}, unexpected("__setstate_servon__", "state")
        entry = f"{cls.__name__}.__reduce__"
        yield entry, (1,), {}, count_message("__reduce_servon__", "exactly", 0, 1)
        yield entry, (1, 2), {"protocol": 2}, count_message("__reduce_servon__", "exactly", 0, 2)
        yield entry, (), {"protocol": 2}, unexpected("__reduce_servon__", "protocol")


def unpickle_cases():
    for cls in TYPES:
        entry = f"__pyx_unpickle_{cls.__name__}"
        yield entry, (cls, 1), {}, count_message(entry, "exactly", 3, 2)
        yield entry, (cls, 1, None, None), {}, count_message(entry, "exactly", 3, 4)
        yield entry, (), {"__pyx_type": cls, "__pyx_state": None}, count_message(entry, "exactly", 3, 1)
        yield entry, (), {"__pyx_checksum": 1, "__pyx_state": None}, count_message(entry, "exactly", 3, 0)
        yield entry, (cls, 1, None), {"__pyx_checksum": 1}, multiple(entry, "__pyx_checksum")
        yield entry, (cls, 1, None), {"checksum": 1}, unexpected(entry, "checksum")
        # The keyword is refused before the checksum is looked at.
        yield entry, (cls, "not a number"), {"state": None}, unexpected(entry, "state")


INIT = "__init__() takes exactly 3 positional arguments"
COMPUTE = "compute_control() takes exactly 3 positional arguments"
BINDING_CASES = [
    # counts
    ("PIDController.__init__", (), {}, f"{INIT} (0 given)"),
    ("PIDController.__init__", (None, None), {}, f"{INIT} (2 given)"),
    ("PIDControllerXd.__init__", (None,) * 4, {}, f"{INIT} (4 given)"),
    ("PIDControllerXd.__init__", (None,), {"kd": None}, f"{INIT} (1 given)"),
    ("PIDController.__init__", (), {"ki": None, "kd": None}, f"{INIT} (0 given)"),
    ("AdaptiveController.__init__", (None, None), {}, count_message("__init__", "at least", 3, 2)),
    ("AdaptiveController.__init__", (None,) * 6, {}, count_message("__init__", "at most", 5, 6)),
    ("AdaptiveController.__init__", (None, None), {"learning_rate": 0.5}, count_message("__init__", "at least", 3, 2)),
    (
        "AdaptiveController.__init__",
        (),
        {"initial_kp": None, "initial_kd": None},
        count_message("__init__", "at least", 3, 1),
    ),
    ("PIDController.compute_control", (None, None), {}, f"{COMPUTE} (2 given)"),
    ("PIDControllerXd.compute_control", (None, None), {}, f"{COMPUTE} (2 given)"),
    ("AdaptiveController.compute_control", (None, None), {}, f"{COMPUTE} (2 given)"),
    ("PIDController.compute_control", (None,) * 4, {}, f"{COMPUTE} (4 given)"),
    ("AdaptiveController.compute_control", (None,) * 5, {}, f"{COMPUTE} (5 given)"),
    # the first gap counts, whatever keywords filled later slots
    ("PIDController.compute_control", (), {"target_position": None, "dt": 0.1}, f"{COMPUTE} (1 given)"),
    ("AdaptiveController.compute_control", (), {"current_position": None, "dt": 0.1}, f"{COMPUTE} (0 given)"),
    ("PIDControllerXd.compute_control", (None,), {"dt": 0.1}, f"{COMPUTE} (1 given)"),
    # keywords for parameters already given by position
    (
        "PIDController.compute_control",
        (None, None, 0.1),
        {"target_position": None},
        multiple("compute_control", "target_position"),
    ),
    (
        "AdaptiveController.compute_control",
        (None, None),
        {"current_position": None, "dt": 0.1},
        multiple("compute_control", "current_position"),
    ),
    ("PIDController.__init__", (None,) * 3, {"kp": None}, multiple("__init__", "kp")),
    ("PIDControllerXd.__init__", (None,) * 2, {"kd": None, "ki": None}, multiple("__init__", "ki")),
    (
        "AdaptiveController.__init__",
        (None,) * 4,
        {"learning_rate": 0.5},
        multiple("__init__", "learning_rate"),
    ),
    # unknown keywords
    ("PIDController.compute_control", (None, None, 0.1), {"bogus": 1}, unexpected("compute_control", "bogus")),
    (
        "PIDControllerXd.compute_control",
        (),
        {"target_position": None, "current_position": None, "dt": 0.1, "kp": None},
        unexpected("compute_control", "kp"),
    ),
    ("PIDController.__init__", (), {"kp": None, "ki": None, "kd": None, "gain": 1}, unexpected("__init__", "gain")),
    ("PIDControllerXd.__init__", (None,) * 3, {"initial_kp": None}, unexpected("__init__", "initial_kp")),
    ("AdaptiveController.__init__", (None,) * 3, {"kp": None}, unexpected("__init__", "kp")),
    # the first refusal in keyword order wins; keywords are checked before the count and the conversions
    (
        "PIDController.compute_control",
        (None, None, 0.1),
        {"bogus": 1, "target_position": None},
        unexpected("compute_control", "bogus"),
    ),
    (
        "PIDController.compute_control",
        (None, None, 0.1),
        {"target_position": None, "bogus": 1},
        multiple("compute_control", "target_position"),
    ),
    ("PIDController.__init__", (None,) * 3, {"zz": 1, "kp": None}, unexpected("__init__", "zz")),
    ("PIDController.__init__", (None,) * 3, {"kp": None, "zz": 1}, multiple("__init__", "kp")),
    ("AdaptiveController.compute_control", (None,), {"bogus": 1}, unexpected("compute_control", "bogus")),
    ("PIDController.__init__", (None,), {"zz": 1}, unexpected("__init__", "zz")),
    ("PIDController.compute_control", (None,) * 4, {"bogus": 1}, f"{COMPUTE} (4 given)"),
    ("AdaptiveController.__init__", (None,) * 6, {"bogus": 1}, count_message("__init__", "at most", 5, 6)),
    ("PIDController.compute_control", (None, None, "no float"), {"bogus": 1}, unexpected("compute_control", "bogus")),
    (
        "AdaptiveController.__init__",
        ([1.0], None, None),
        {"learning_rate": "no float", "bogus": 1},
        unexpected("__init__", "bogus"),
    ),
    *setstate_cases(),
    *unpickle_cases(),
]


@pytest.mark.parametrize("entry, args, kwargs, message", BINDING_CASES)
def test_binding_failures(entry, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        ENTRY_POINTS[entry](*args, **kwargs)
    assert str(info.value) == message
    assert added_entries(info.value) == [qualified(entry)]


# --- binding by keyword ---------------------------------------------------------------------


@pytest.mark.parametrize("cls", [PID, PIDXD])
@pytest.mark.parametrize(
    "split",
    [
        lambda kp, ki, kd: ((), {"kp": kp, "ki": ki, "kd": kd}),
        lambda kp, ki, kd: ((), {"kd": kd, "kp": kp, "ki": ki}),
        lambda kp, ki, kd: ((kp,), {"kd": kd, "ki": ki}),
        lambda kp, ki, kd: ((kp, ki), {"kd": kd}),
    ],
    ids=["all", "shuffled", "two", "one"],
)
def test_pid_gains_bind_by_keyword(cls, split):
    kp, ki, kd = gains(cls)
    args, kwargs = split(kp, ki, kd)
    _, got_kd, got_ki, got_kp, _ = fields_of(cls(*args, **kwargs))
    assert got_kp is kp and got_ki is ki and got_kd is kd


@pytest.mark.parametrize(
    "args, kwargs, learning_rate, max_adjustment",
    [
        ((), {"initial_kd": "kd", "initial_ki": "ki", "initial_kp": "kp"}, 0.01, 0.1),
        (("kp",), {"max_adjustment": 0.75, "initial_kd": "kd", "learning_rate": 0.25, "initial_ki": "ki"}, 0.25, 0.75),
        (("kp", "ki", "kd"), {"max_adjustment": 0.75}, 0.01, 0.75),
        (("kp", "ki", "kd", 0.25), {"max_adjustment": 0.75}, 0.25, 0.75),
        (("kp", "ki", "kd"), {"learning_rate": 0.25}, 0.25, 0.1),
    ],
)
def test_adaptive_parameters_bind_by_keyword(args, kwargs, learning_rate, max_adjustment):
    kp, ki, kd = (np.full(3, value) for value in (1.5, 0.25, 0.125))
    arrays = {"kp": kp, "ki": ki, "kd": kd}
    args = tuple(arrays.get(a, a) if isinstance(a, str) else a for a in args)
    kwargs = {key: arrays.get(value, value) if isinstance(value, str) else value for key, value in kwargs.items()}
    state = fields_of(ADAPTIVE(*args, **kwargs))
    assert [np.array_equal(state[i], arrays[name]) for i, name in ((2, "kd"), (3, "ki"), (4, "kp"))] == [True] * 3
    assert (state[5], state[6]) == (learning_rate, max_adjustment)
    assert type(state[5]) is float and type(state[6]) is float


@pytest.mark.parametrize("cls", TYPES)
@pytest.mark.parametrize(
    "split",
    [
        lambda t, c, dt: ((), {"target_position": t, "current_position": c, "dt": dt}),
        lambda t, c, dt: ((), {"dt": dt, "current_position": c, "target_position": t}),
        lambda t, c, dt: ((t,), {"dt": dt, "current_position": c}),
        lambda t, c, dt: ((t, c), {"dt": dt}),
    ],
    ids=["all", "shuffled", "two", "one"],
)
def test_compute_control_binds_by_keyword(cls, split):
    target, current = positions(cls)
    expected = working(cls).compute_control(target, current, 0.5)
    args, kwargs = split(target, current, 0.5)
    assert np.array_equal(working(cls).compute_control(*args, **kwargs), expected)


@pytest.mark.parametrize("cls", TYPES)
def test_pickling_entry_points_bind_by_keyword(cls):
    source = working(cls)
    state = source.__reduce__()[2]
    target = cls.__new__(cls)
    assert target.__setstate__(__pyx_state=state) is None
    assert all(a is b for a, b in zip(fields_of(target), fields_of(source)))
    checksum = source.__reduce__()[1][1]
    rebuilt = UNPICKLE[cls](__pyx_state=state, __pyx_checksum=checksum, __pyx_type=cls)
    assert type(rebuilt) is cls
    assert all(a is b for a, b in zip(fields_of(rebuilt), fields_of(source)))


def built(name):
    """An equal string that is not the interned one: matching must fall back to comparing contents."""
    return "".join(list(name))


@pytest.mark.parametrize("cls", TYPES)
def test_keyword_names_built_at_run_time_bind(cls):
    target, current = positions(cls)
    expected = working(cls).compute_control(target, current, 0.5)
    keywords = {built("dt"): 0.5, built("current_position"): current, built("target_position"): target}
    assert np.array_equal(working(cls).compute_control(**keywords), expected)
    names = ("initial_kp", "initial_ki", "initial_kd") if cls is ADAPTIVE else ("kp", "ki", "kd")
    controller = cls(**{built(name): value for name, value in zip(names, gains(cls))})
    assert np.array_equal(controller.compute_control(target, current, 0.5), expected)
    state = controller.__reduce__()[2]
    checksum = controller.__reduce__()[1][1]
    restored = UNPICKLE[cls](
        **{built("__pyx_type"): cls, built("__pyx_checksum"): checksum, built("__pyx_state"): None}
    )
    assert restored.__setstate__(**{built("__pyx_state"): state}) is None
    assert all(a is b for a, b in zip(fields_of(restored), fields_of(controller)))


# --- keys that are not plain strings ----------------------------------------------------------

UNCHECKED_KEYWORDS = {
    "only key": (PID, (None, None, None), {1: 2}),
    "after valid keys": (PID, (None, None), {"kd": None, 1: 2}),
    "before valid keys": (PIDXD, (), {1: 2, "kp": None, "ki": None, "kd": None}),
    "adaptive": (ADAPTIVE, (None, None, None), {"learning_rate": 0.5, (1, 2): 3}),
}


@pytest.mark.parametrize("cls, args, kwargs", UNCHECKED_KEYWORDS.values(), ids=UNCHECKED_KEYWORDS.keys())
def test_init_refuses_non_string_keys_with_the_interpreters_error(cls, args, kwargs):
    reference = raised(lambda: (lambda **k: k)(**{1: 2}))
    controller = working(cls)
    before = fields_of(controller)
    with pytest.raises(TypeError) as info:
        call_with_unchecked_keywords(cls.__init__, (controller, *args), kwargs)
    assert str(info.value) == str(reference)
    assert added_entries(info.value) == [f"tesk.servon.{cls.__name__}.__init__"]
    assert all(a is b for a, b in zip(fields_of(controller), before))


@pytest.mark.parametrize("cls", TYPES)
def test_type_call_reaches_the_init_keyword_dict(cls):
    with pytest.raises(TypeError) as info:
        call_with_unchecked_keywords(cls, (None, None, None), {1: 2})
    assert added_entries(info.value) == [f"tesk.servon.{cls.__name__}.__init__"]


def fast_call_name_cases():
    """(callable, positional then keyword values, keyword names, message) per case."""
    pid, xd, adaptive = (working(cls) for cls in TYPES)
    target, current = positions(PID)
    strings = "compute_control() keywords must be strings"
    return {
        "int": (PID.compute_control, (pid, target, current, 0.5, 1), (1,), strings),
        "bytes": (PID.compute_control, (pid, target, current, 0.5), (b"dt",), strings),
        "after a string": (
            ADAPTIVE.compute_control,
            (adaptive, target, 0.5, current, 1),
            ("dt", 1),
            strings,
        ),
        "setstate": (PIDXD.__setstate__, (xd, (), 1), (None,), "__setstate_servon__() keywords must be strings"),
        "reduce": (PID.__reduce__, (pid, 1), (2,), "__reduce_servon__() keywords must be strings"),
        "unpickle": (
            UNPICKLE[PID],
            (PID, 0, None, 1),
            (1.5,),
            "__pyx_unpickle_PIDController() keywords must be strings",
        ),
        # Not producible from Python code; it must be refused, whatever the words.
        "same name twice": (PID.compute_control, (pid, target, current, 0.5, 0.5), ("dt", "dt"), None),
    }


def test_fast_call_with_an_empty_keyword_tuple():
    target, current = positions(PID)
    expected = working(PID).compute_control(target, current, 0.5)
    assert np.array_equal(vectorcall(PID.compute_control, (working(PID), target, current, 0.5), ()), expected)


@pytest.mark.parametrize("case", list(fast_call_name_cases()))
def test_fast_call_refuses_non_string_keyword_names(case):
    func, values, kwnames, message = fast_call_name_cases()[case]
    with pytest.raises(TypeError) as info:
        vectorcall(func, values, kwnames)
    if message is not None:
        assert str(info.value) == message
    assert len(added_entries(info.value)) == 1


class PlainName(str):
    pass


class EqualToAll(str):
    def __eq__(self, other):
        return True

    def __hash__(self):
        return 0


class RefusesComparison(str):
    def __eq__(self, other):
        raise LookupError("no comparison")

    __hash__ = str.__hash__


def test_string_subclass_keywords_bind_by_equality():
    target, current = positions(PID)
    expected = working(PID).compute_control(target, current, 0.5)
    assert np.array_equal(working(PID).compute_control(target, current, **{PlainName("dt"): 0.5}), expected)
    # Compared with ==, a name equal to everything takes the first free parameter.
    assert np.array_equal(working(PID).compute_control(target, current, **{EqualToAll("whatever"): 0.5}), expected)
    kp, ki, kd = gains(PID)
    _, got_kd, got_ki, got_kp, _ = fields_of(PID(**{PlainName("kp"): kp, "ki": ki, PlainName("kd"): kd}))
    assert got_kp is kp and got_ki is ki and got_kd is kd


def test_string_subclass_keyword_that_matches_no_dict_entry_is_refused():
    # The keyword dict is searched by name; a key whose hash differs is never found there.
    with pytest.raises(TypeError) as info:
        PID(**{EqualToAll("whatever"): None})
    assert str(info.value) == unexpected("__init__", "whatever")


class OddHash(str):
    """Equal to its text but hashed otherwise, so that a dict lookup of the text misses it."""

    def __hash__(self):
        return str.__hash__(self) + 1

    __eq__ = str.__eq__


ODD_KEYS = {
    "after the positional ones": (PID, 2, {OddHash("kd"): 1.0, "zz": 2}, unexpected("__init__", "kd")),
    "after the key it mimics": (PID, 2, {"kd": 1.0, OddHash("kd"): 2.0}, unexpected("__init__", "kd")),
    "optional": (ADAPTIVE, 3, {OddHash("learning_rate"): 0.5, "bogus": 1}, unexpected("__init__", "learning_rate")),
    "named by position": (ADAPTIVE, 3, {"max_adjustment": 0.5, OddHash("initial_kd"): 1}, multiple("__init__", "initial_kd")),
}


@pytest.mark.parametrize("cls, nargs, kwargs, message", ODD_KEYS.values(), ids=ODD_KEYS.keys())
def test_dict_key_that_names_a_parameter_but_filled_no_slot_is_refused(cls, nargs, kwargs, message):
    # The dict is walked in its own order; the first key that filled no slot is refused.
    with pytest.raises(TypeError) as info:
        cls(*gains(cls)[:nargs], **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: working(PID).compute_control(*positions(PID), **{RefusesComparison("dt"): 0.5}),
        lambda: working(ADAPTIVE).compute_control(*positions(ADAPTIVE), **{RefusesComparison("bogus"): 0.5}),
        lambda: PID(None, None, **{RefusesComparison("kd"): None}),
        lambda: ADAPTIVE(None, None, None, **{RefusesComparison("learning_rate"): 0.5}),
    ],
    ids=["fast call", "fast call, no such name", "init", "init, optional"],
)
def test_string_subclass_keyword_whose_comparison_raises(call):
    with pytest.raises(LookupError, match="no comparison") as info:
        call()
    assert len(added_entries(info.value)) == 1


# --- double conversion ----------------------------------------------------------------------


class FloatSubclass(float):
    pass


class HasFloat:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class HasIndex:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FailingFloat:
    def __float__(self):
        raise ZeroDivisionError("no float today")


DOUBLES = {
    "float": (0.25, 0.25),
    "int": (2, 2.0),
    "bool": (True, 1.0),
    "numpy float64": (np.float64(0.25), 0.25),
    "numpy int64": (np.int64(2), 2.0),
    "numpy float32": (np.float32(0.25), 0.25),
    "float subclass": (FloatSubclass(0.25), 0.25),
    "__float__": (HasFloat(0.25), 0.25),
    "__index__": (HasIndex(2), 2.0),
    "minus one": (-1.0, -1.0),
    "__float__ giving minus one": (HasFloat(-1.0), -1.0),
    "int minus one": (-1, -1.0),
    "zero": (0, 0.0),
}

BAD_DOUBLES = {
    "str": "0.5",
    "None": None,
    "list": [0.5],
    "__float__ raising": FailingFloat(),
    "__float__ giving str": HasFloat("0.5"),
    "huge int": 10**400,
}


@pytest.mark.parametrize("cls", TYPES)
@pytest.mark.parametrize("value, expected", DOUBLES.values(), ids=DOUBLES.keys())
def test_dt_conversion(cls, value, expected):
    target, current = positions(cls)
    reference, converted = working(cls), working(cls)
    result = converted.compute_control(target, current, value)
    assert np.array_equal(result, reference.compute_control(target, current, expected))
    assert all(np.array_equal(a, b) for a, b in zip(fields_of(converted), fields_of(reference)))


@pytest.mark.parametrize("cls", TYPES)
@pytest.mark.parametrize("value", BAD_DOUBLES.values(), ids=BAD_DOUBLES.keys())
def test_dt_refused_before_any_array_is_tested(cls, value):
    reference = raised(lambda: math.sqrt(value))  # the interpreter's own float conversion
    controller = working(cls)
    before = [np.copy(field) for field in fields_of(controller)]
    # Both arrays would fail their type test: the error must still be the one about dt.
    with pytest.raises(type(reference)) as info:
        controller.compute_control([1.0], "not an array", value)
    assert str(info.value) == str(reference)
    assert added_entries(info.value) == [f"tesk.servon.{cls.__name__}.compute_control"]
    assert all(np.array_equal(a, b) for a, b in zip(fields_of(controller), before))


@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
@pytest.mark.parametrize("value, expected", DOUBLES.values(), ids=DOUBLES.keys())
def test_adaptive_rates_conversion(value, expected, by_keyword):
    kp, ki, kd = gains(ADAPTIVE)[:3]
    for position in (3, 4):
        rates = {"learning_rate": 0.01, "max_adjustment": 0.1}
        rates[("learning_rate", "max_adjustment")[position - 3]] = value
        if by_keyword:
            controller = ADAPTIVE(kp, ki, kd, **rates)
        else:
            controller = ADAPTIVE(kp, ki, kd, rates["learning_rate"], rates["max_adjustment"])
        state = fields_of(controller)
        stored = state[5] if position == 3 else state[6]
        assert type(stored) is float and stored == expected


def test_adaptive_rate_defaults():
    state = fields_of(ADAPTIVE(*gains(ADAPTIVE)[:3]))
    assert (state[5], state[6]) == (0.01, 0.1)
    assert type(state[5]) is float and type(state[6]) is float


@pytest.mark.parametrize("name", ["learning_rate", "max_adjustment"])
@pytest.mark.parametrize("value", BAD_DOUBLES.values(), ids=BAD_DOUBLES.keys())
def test_adaptive_rates_refused_before_any_array_is_tested(name, value):
    reference = raised(lambda: math.sqrt(value))
    with pytest.raises(type(reference)) as info:
        ADAPTIVE([1.0], (2.0,), "no array", **{name: value})
    assert str(info.value) == str(reference)
    assert added_entries(info.value) == ["tesk.servon.AdaptiveController.__init__"]


def test_learning_rate_is_converted_before_max_adjustment():
    with pytest.raises(TypeError) as info:
        ADAPTIVE(None, None, None, max_adjustment=[0.5], learning_rate="0.5")
    assert str(info.value) == str(raised(lambda: math.sqrt("0.5")))


# --- checksum conversion --------------------------------------------------------------------


class IntSubclass(int):
    pass


class IntSubclassWithOwnInt(int):
    def __int__(self):
        return 0


class HasInt:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class FailingInt:
    def __int__(self):
        raise ZeroDivisionError("no int today")


CHECKSUMS_ACCEPTED = {
    "int": PID_CHECKSUM,
    "second accepted": 0xB0BFBFA,
    "third accepted": 0xA7B7F25,
    "float truncated": 53187086.7,
    "float just below the next int": 53187086.999,
    "int subclass": IntSubclass(PID_CHECKSUM),
    "int subclass keeps its value, not its __int__": IntSubclassWithOwnInt(PID_CHECKSUM),
    "numpy int64": np.int64(PID_CHECKSUM),
    "numpy float64": np.float64(53187086.5),
    "__int__": HasInt(PID_CHECKSUM),
}

CHECKSUMS_MISMATCHED = {
    "bool": (True, 1),
    "float between minus one and zero truncates toward zero": (-0.5, 0),
    "negative float": (-53187086.7, -53187086),
    "largest": (2**31 - 1, 2**31 - 1),
    "smallest": (-(2**31), -(2**31)),
    "float below the smallest": (-(2.0**31) - 0.5, -(2**31)),
}

CHECKSUMS_REFUSED = {
    "2**31": (2**31, OverflowError, None),
    "below -2**31": (-(2**31) - 1, OverflowError, None),
    "2**64": (2**64, OverflowError, None),
    "float 2**31": (2.0**31, OverflowError, None),
    "int subclass out of range": (IntSubclass(2**40), OverflowError, None),
    "infinity": (math.inf, OverflowError, None),
    "nan": (math.nan, ValueError, None),
    "str": ("53187086", TypeError, "an integer is required"),
    "None": (None, TypeError, "an integer is required"),
    "no __int__": (object(), TypeError, "an integer is required"),
    "__index__ only": (HasIndex(PID_CHECKSUM), TypeError, "an integer is required"),
    "__int__ giving str": (HasInt("x"), TypeError, "__int__ returned non-int (type str)"),
    "__int__ giving float": (HasInt(1.5), TypeError, "__int__ returned non-int (type float)"),
    "__int__ raising": (FailingInt(), ZeroDivisionError, "no int today"),
}


def unpickle_pid(checksum):
    return servon_module.__pyx_unpickle_PIDController(PID, checksum, None)


@pytest.mark.parametrize("checksum", CHECKSUMS_ACCEPTED.values(), ids=CHECKSUMS_ACCEPTED.keys())
def test_checksum_accepted(checksum):
    result = unpickle_pid(checksum)
    assert type(result) is PID
    assert fields_of(result) == (None,) * 5


@pytest.mark.parametrize("checksum, converted", CHECKSUMS_MISMATCHED.values(), ids=CHECKSUMS_MISMATCHED.keys())
def test_checksum_converted_then_tested(checksum, converted):
    with pytest.raises(pickle.PickleError) as info:
        unpickle_pid(checksum)
    assert str(info.value) == PID_MISMATCH % converted


@pytest.mark.parametrize("checksum, error, message", CHECKSUMS_REFUSED.values(), ids=CHECKSUMS_REFUSED.keys())
def test_checksum_refused(checksum, error, message):
    with pytest.raises(error) as info:
        unpickle_pid(checksum)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    assert added_entries(info.value) == ["tesk.servon.__pyx_unpickle_PIDController"]


def test_int_subclass_from_int_warns_and_is_accepted():
    checksum = HasInt(IntSubclass(PID_CHECKSUM))
    with pytest.warns(DeprecationWarning) as record:
        result = unpickle_pid(checksum)
    assert type(result) is PID
    assert [str(w.message) for w in record] == [DEPRECATED_INT.format("IntSubclass")]
    # Stack level 1: the warning is attributed to the caller's frame.
    assert record[0].filename == __file__


def test_int_subclass_from_int_warning_as_error():
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning) as info:
            unpickle_pid(HasInt(IntSubclass(PID_CHECKSUM)))
    assert str(info.value) == DEPRECATED_INT.format("IntSubclass")
    assert added_entries(info.value) == ["tesk.servon.__pyx_unpickle_PIDController"]


def test_int_subclass_from_int_is_range_checked_after_the_warning():
    with pytest.warns(DeprecationWarning), pytest.raises(OverflowError):
        unpickle_pid(HasInt(IntSubclass(2**31)))


# --- calls of Python callables --------------------------------------------------------------


def copying_with(function):
    """An ndarray subclass whose `copy` is `function`: a built-in function, which does not bind."""
    return type("CopiesWith", (np.ndarray,), {"copy": function})


BROKEN_CALLS = {
    # What the callable does: (its name in _testcapi, the message, the type of the cause).
    "NULL without an exception": ("return_null_without_error", "NULL result without error in PyObject_Call", None),
    "result with an exception": (
        "return_result_with_error",
        "<built-in function return_result_with_error> returned a result with an exception set",
        ValueError,
    ),
}


@pytest.mark.parametrize("name, message, cause", BROKEN_CALLS.values(), ids=BROKEN_CALLS.keys())
def test_callable_breaking_the_call_protocol_gets_the_modules_system_error(flat, name, message, cause):
    testcapi = pytest.importorskip("_testcapi")
    kp, ones = np.ones(3).view(copying_with(getattr(testcapi, name))), np.ones(3)
    with pytest.raises(SystemError) as info:
        ADAPTIVE(kp, ones, ones)
    assert str(info.value) == message
    assert type(info.value.__cause__) is (type(None) if cause is None else cause)
    assert added_entries(info.value) == ["tesk.servon.AdaptiveController.__init__"]
    flat(lambda: ADAPTIVE(kp, ones, ones), kp, ones)


def test_callable_without_vectorcall_gets_positional_and_keyword_arguments(restore_namespace, flat):
    calls = []

    class ZerosLike:
        def __call__(self, *args, **kwargs):
            calls.append((args, kwargs))
            return np.zeros_like(*args, **kwargs)

    restore_namespace["np"] = types.SimpleNamespace(zeros_like=ZerosLike(), float64=np.float64)
    kp = np.ones(3)
    fields = fields_of(PID(kp, kp, kp))
    assert calls == [((kp,), {"dtype": np.float64})] * 2
    assert all(np.array_equal(fields[i], np.zeros(3)) for i in (0, 4))
    calls.clear()
    flat(lambda: (PID(kp, kp, kp), calls.clear()), kp)


# --- traceback entries ----------------------------------------------------------------------

PID_QUALIFIED = "tesk.servon.PIDController"
ADAPTIVE_QUALIFIED = "tesk.servon.AdaptiveController"
TRACEBACK_CASES = {
    "count": (lambda: PID(None), "tesk.servon.PIDController.__init__"),
    "keyword": (lambda: PIDXD(None, None, None, bogus=1), "tesk.servon.PIDControllerXd.__init__"),
    "rate conversion": (lambda: ADAPTIVE(None, None, None, "x"), "tesk.servon.AdaptiveController.__init__"),
    "dt conversion": (lambda: working(PID).compute_control(None, None, "x"), f"{PID_QUALIFIED}.compute_control"),
    "compute count": (lambda: working(ADAPTIVE).compute_control(None, None), f"{ADAPTIVE_QUALIFIED}.compute_control"),
    "compute keyword": (
        lambda: working(PIDXD).compute_control(None, None, 0.5, dt=0.5),
        "tesk.servon.PIDControllerXd.compute_control",
    ),
    "setstate count": (lambda: working(ADAPTIVE).__setstate__(), "tesk.servon.AdaptiveController.__setstate_servon__"),
    "reduce count": (lambda: working(PIDXD).__reduce__(0), "tesk.servon.PIDControllerXd.__reduce_servon__"),
    "unpickle count": (lambda: UNPICKLE[ADAPTIVE](ADAPTIVE), "tesk.servon.__pyx_unpickle_AdaptiveController"),
    "checksum conversion": (lambda: UNPICKLE[PIDXD](PIDXD, 2**31, None), "tesk.servon.__pyx_unpickle_PIDControllerXd"),
    "body after binding": (lambda: working(PID).compute_control(None, None, 0.5), f"{PID_QUALIFIED}.compute_control"),
}


@pytest.mark.parametrize("call, name", TRACEBACK_CASES.values(), ids=TRACEBACK_CASES.keys())
def test_failure_adds_one_traceback_entry(call, name):
    with pytest.raises(Exception) as info:
        call()
    assert added_entries(info.value) == [name]
    tb = info.value.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    assert tb.tb_frame.f_globals is vars(servon_module)


TYPE_TEST_FAILURES = {
    "PIDController kp": lambda: PID([1.0], None, None),
    "PIDControllerXd kd": lambda: PIDXD(None, None, [[1.0]]),
    "AdaptiveController initial_ki": lambda: ADAPTIVE(None, 1.0, None),
    "PIDController target_position": lambda: working(PID).compute_control([1.0], None, 0.5),
    "PIDControllerXd current_position": lambda: working(PIDXD).compute_control(None, (1.0,), 0.5),
    "AdaptiveController target_position": lambda: working(ADAPTIVE).compute_control(np.float64(1.0), None, 0.5),
}


@pytest.mark.parametrize("call", TYPE_TEST_FAILURES.values(), ids=TYPE_TEST_FAILURES.keys())
def test_type_test_failure_adds_no_traceback_entry(call):
    with pytest.raises(TypeError, match="has incorrect type") as info:
        call()
    assert added_entries(info.value) == []


# --- references -----------------------------------------------------------------------------


def leak_cases():
    controller = working(PID)
    adaptive = working(ADAPTIVE)
    target, current = positions(PID)
    dt = 0.125 + 0.0  # a float object of its own, not a shared constant
    text = "not a float " * 2
    big = 2**40
    odd = HasInt(IntSubclass(PID_CHECKSUM))
    non_int = HasInt("x")
    return {
        "count": (lambda: controller.compute_control(target, current), (controller, target, current)),
        "multiple values": (
            lambda: controller.compute_control(target, current, dt, target_position=target),
            (controller, target, dt),
        ),
        "unexpected keyword": (
            lambda: controller.compute_control(target, current, dt, bogus=dt),
            (controller, target, dt),
        ),
        "gap": (lambda: controller.compute_control(target_position=target, dt=dt), (controller, target, dt)),
        "init multiple values": (lambda: controller.__init__(target, target, target, kp=target), (controller, target)),
        "init unexpected keyword": (
            lambda: adaptive.__init__(target, target, target, dt, gain=dt),
            (adaptive, target, dt),
        ),
        "init too many": (lambda: ADAPTIVE(target, target, target, dt, dt, dt), (target, dt)),
        "init key that filled no slot": (
            lambda: controller.__init__(target, target, **{OddHash("kd"): target, "zz": dt}),
            (controller, target, dt),
        ),
        "init non-string key": (
            lambda: call_with_unchecked_keywords(PID.__init__, (controller, target, target), {"kd": target, 1: dt}),
            (controller, target, dt),
        ),
        "fast call non-string name": (
            lambda: vectorcall(PID.compute_control, (controller, target, current, dt), (1,)),
            (controller, target, dt),
        ),
        "string subclass raising": (
            lambda: controller.compute_control(target, current, **{RefusesComparison("dt"): dt}),
            (controller, target, dt),
        ),
        "dt conversion": (lambda: controller.compute_control(target, current, text), (controller, target, text)),
        "rate conversion": (lambda: ADAPTIVE(target, target, target, max_adjustment=text), (target, text)),
        "type test": (lambda: controller.compute_control([1.0], current, dt), (controller, current, dt)),
        "setstate count": (lambda: controller.__setstate__(target, target), (controller, target)),
        "reduce keyword": (lambda: controller.__reduce__(protocol=dt), (controller, dt)),
        "checksum overflow": (lambda: UNPICKLE[PID](PID, big, None), (PID, big)),
        "checksum non-int": (lambda: UNPICKLE[PID](PID, non_int, None), (PID, non_int)),
        "checksum deprecation as error": (lambda: UNPICKLE[PID](PID, odd, None), (PID, odd)),
        "checksum mismatch": (lambda: UNPICKLE[PID](PID, 1, target), (PID, target)),
    }


LEAK_CASES = list(leak_cases())


@pytest.mark.parametrize("case", LEAK_CASES)
def test_failures_keep_reference_counts_flat(flat, case):
    call, watched = leak_cases()[case]
    flat(call, *watched)


# --- random argument lists ------------------------------------------------------------------

PARAMETER_NAMES = [
    "kp",
    "ki",
    "kd",
    "initial_kp",
    "initial_ki",
    "initial_kd",
    "learning_rate",
    "max_adjustment",
    "target_position",
    "current_position",
    "dt",
    "__pyx_state",
    "__pyx_type",
    "__pyx_checksum",
]
JUNK_NAMES = ["x", "", "self", "kp ", "KP", "__pyx_statex", "dt\x00", "é"]
DTYPES = [
    np.float64,
    np.float32,
    np.int64,
    np.bool_,
    np.complex128,
    object,
    ">f8",
    [("a", "f8")],
    [("a", "f8"), ("b", "f8")],
]
ALLOWED = DOCUMENTED_ERRORS


def make_array(dtype, shape, fill):
    dtype = np.dtype(dtype)
    if dtype.names:
        return np.zeros(shape, dtype)
    with np.errstate(all="ignore"):
        return np.full(shape, fill, dtype=dtype)


arrays = st.builds(
    make_array,
    st.sampled_from(DTYPES),
    hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=3),
    st.floats(width=64),
)
scalars = st.one_of(
    st.none(),
    st.floats(),
    st.integers(min_value=-(2**40), max_value=2**40),
    st.sampled_from([PID_CHECKSUM, 0xB141BC4, 2**31, -(2**31) - 1, True]),
    st.text(max_size=3),
    st.lists(st.floats(allow_nan=False), max_size=3),
    st.sampled_from(TYPES),
    arrays,
)
good_arrays = st.builds(
    make_array,
    st.just(np.float64),
    st.sampled_from([(3,), (1,), (2, 3), (0,)]),
    st.floats(min_value=-10, max_value=10),
)
values = st.one_of(scalars, good_arrays, st.lists(st.one_of(scalars, good_arrays), min_size=4, max_size=9).map(tuple))
names = st.sampled_from(PARAMETER_NAMES + JUNK_NAMES)


def random_entry_points(bare):
    """(callable, parameter names) for every entry point, on fresh controllers."""
    points = [(cls, INIT_PARAMETERS[cls]) for cls in TYPES]
    for cls in TYPES:
        controller = cls.__new__(cls) if bare else working(cls)
        points += [
            (controller.__init__, INIT_PARAMETERS[cls]),
            (controller.compute_control, COMPUTE_PARAMETERS),
            (controller.__setstate__, ("__pyx_state",)),
            (controller.__reduce__, ()),
        ]
    return points + [(UNPICKLE[cls], UNPICKLE_PARAMETERS) for cls in TYPES]


ENTRY_PARAMETERS = [params for _, params in random_entry_points(True)]


@st.composite
def calls(draw):
    """An entry point index and its arguments: half of them complete in shape, half anything."""
    index = draw(st.integers(min_value=0, max_value=len(ENTRY_PARAMETERS) - 1))
    params = ENTRY_PARAMETERS[index]
    if draw(st.booleans()):
        count = draw(st.integers(min_value=0, max_value=len(params)))
        keywords = list(draw(st.permutations(params[count:])))
        if draw(st.integers(min_value=0, max_value=3)) == 0:
            keywords.append(draw(names))
    else:
        count = draw(st.integers(min_value=0, max_value=6))
        keywords = draw(st.lists(names, max_size=3, unique=True))
    args = draw(st.lists(values, min_size=count, max_size=count))
    return index, args, {name: draw(values) for name in keywords}


def exception_chain(exc):
    seen = []
    while exc is not None and exc not in seen:
        seen.append(exc)
        exc = exc.__cause__ or exc.__context__
    return seen


@settings(max_examples=300, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
@given(bare=st.booleans(), sequence=st.lists(calls(), min_size=1, max_size=3))
def test_random_arguments_raise_only_ordinary_errors(bare, sequence):
    points = random_entry_points(bare)
    for index, args, kwargs in sequence:
        try:
            points[index][0](*args, **kwargs)
        except ALLOWED as exc:
            assert not any(isinstance(e, SystemError) for e in exception_chain(exc))
