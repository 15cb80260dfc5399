"""Pickling and copying of the controllers: recipes, state tuples, checksums and reconstruction."""

import builtins
import collections
import copy
import gc
import multiprocessing
import pickle
import struct
import sys
import weakref
from dataclasses import dataclass

import numpy as np
import pytest

import tesk.servon as servon_module
from .helpers import added_entries, state_of

PIDController = servon_module.PIDController
PIDControllerXd = servon_module.PIDControllerXd
AdaptiveController = servon_module.AdaptiveController

PID_CHECKSUM = 0x32B920E
ADAPTIVE_CHECKSUM = 0xB141BC4
PID_ACCEPTED = (0x32B920E, 0xB0BFBFA, 0xA7B7F25)
ADAPTIVE_ACCEPTED = (0xB141BC4, 0xB4FF99B, 0x7E19BD2)

PID_MISMATCH = (
    "Incompatible checksums (0x{} vs (0x32b920e, 0xb0bfbfa, 0xa7b7f25)"
    " = (integral, kd, ki, kp, previous_error))"
)
ADAPTIVE_MISMATCH = (
    "Incompatible checksums (0x{} vs (0xb141bc4, 0xb4ff99b, 0x7e19bd2)"
    " = (error_history, integral, kd, ki, kp, learning_rate, max_adjustment, previous_error))"
)

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


# Subclasses and helpers live at module level so that pickle (and a spawned worker) finds them by name.
class SubPID(PIDController):
    pass


class SubPIDXd(PIDControllerXd):
    pass


class SubAdaptive(AdaptiveController):
    pass


class Marker:
    """A weak-referenceable object placed inside a reference cycle to observe its collection."""


Point = collections.namedtuple("Point", "a b c d e f g h")


@dataclass(frozen=True)
class Kind:
    cls: type
    sub: type
    function: str
    checksum: int
    accepted: tuple
    mismatch: str
    size: int
    shape: tuple

    @property
    def reconstruct(self):
        return getattr(servon_module, self.function)

    @property
    def name(self):
        return self.cls.__name__


KINDS = {
    "pid": Kind(PIDController, SubPID, "__pyx_unpickle_PIDController", PID_CHECKSUM,
                PID_ACCEPTED, PID_MISMATCH, 5, (4,)),
    "xd": Kind(PIDControllerXd, SubPIDXd, "__pyx_unpickle_PIDControllerXd", PID_CHECKSUM,
               PID_ACCEPTED, PID_MISMATCH, 5, (2, 3)),
    "adaptive": Kind(AdaptiveController, SubAdaptive, "__pyx_unpickle_AdaptiveController",
                     ADAPTIVE_CHECKSUM, ADAPTIVE_ACCEPTED, ADAPTIVE_MISMATCH, 8, (4,)),
}


def gains(kind):
    rng = np.random.default_rng(7)
    shape = KINDS[kind].shape
    return tuple(rng.uniform(0.1, 2.0, shape) for _ in range(3))


def build(kind, cls=None):
    info = KINDS[kind]
    cls = cls or info.cls
    if kind == "adaptive":
        return cls(*gains(kind), 0.05, 0.3)
    return cls(*gains(kind))


def inputs(kind, step):
    rng = np.random.default_rng(100 + step)
    shape = KINDS[kind].shape
    return rng.normal(size=shape), rng.normal(size=shape), 0.01 + 0.01 * (step % 5)


def advance(controller, kind, steps, start=0):
    return [controller.compute_control(*inputs(kind, start + i)) for i in range(steps)]


def controller_at(kind, stage, cls=None):
    info = KINDS[kind]
    cls = cls or info.cls
    if stage == "fresh":
        return cls.__new__(cls)
    controller = build(kind, cls)
    if stage == "running":
        advance(controller, kind, 12)  # more calls than history rows, so the history wraps
    return controller


def assert_same_array(actual, expected):
    assert type(actual) is np.ndarray
    assert actual.dtype == expected.dtype and actual.shape == expected.shape
    assert np.array_equal(actual, expected)


def assert_states_equal(actual, expected):
    assert len(actual) == len(expected)
    for got, want in zip(actual, expected):
        if isinstance(want, np.ndarray):
            assert_same_array(got, want)
        else:
            assert type(got) is type(want) and got == want


def assert_continues_alike(restored, original, kind, steps=4, start=50):
    for i in range(steps):
        args = inputs(kind, start + i)
        assert_same_array(restored.compute_control(*args), original.compute_control(*args))


@pytest.fixture(params=list(KINDS))
def kind(request):
    return request.param


# ---------------------------------------------------------------------------------------------
# Round trips and copies


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("stage", ["fresh", "constructed", "running"])
def test_round_trip_restores_state_and_continues_bit_for_bit(kind, stage, protocol):
    info = KINDS[kind]
    original = controller_at(kind, stage)
    saved = state_of(original)

    restored = pickle.loads(pickle.dumps(original, protocol))

    assert type(restored) is info.cls and restored is not original
    assert_states_equal(state_of(restored), saved)
    if stage == "fresh":
        assert restored.__reduce__() == (info.reconstruct, (info.cls, info.checksum, (None,) * info.size))
        return
    for got, own in zip(state_of(restored), saved):
        if isinstance(own, np.ndarray):
            assert got is not own
    assert_continues_alike(restored, original, kind)


def test_shallow_copy_shares_fields_deep_copy_copies_them(kind):
    info = KINDS[kind]
    original = controller_at(kind, "running")
    fields = state_of(original)

    shallow = copy.copy(original)
    assert type(shallow) is info.cls and shallow is not original
    assert all(a is b for a, b in zip(state_of(shallow), fields, strict=True))

    deep = copy.deepcopy(original)
    assert type(deep) is info.cls and deep is not original
    deep_fields = state_of(deep)
    assert_states_equal(deep_fields, fields)
    for a, b in zip(deep_fields, fields):
        if isinstance(b, np.ndarray):
            assert a is not b
    assert_continues_alike(deep, original, kind)


def test_copy_of_fresh_object_is_fresh(kind):
    info = KINDS[kind]
    for duplicate in (copy.copy, copy.deepcopy):
        clone = duplicate(info.cls.__new__(info.cls))
        assert type(clone) is info.cls
        assert clone.__reduce__()[1] == (info.cls, info.checksum, (None,) * info.size)


# ---------------------------------------------------------------------------------------------
# The recipe


def test_fresh_object_reduces_to_two_element_form(kind):
    info = KINDS[kind]
    recipe = info.cls.__new__(info.cls).__reduce__()
    assert len(recipe) == 2
    function, args = recipe
    assert function is info.reconstruct
    assert function.__module__ == "tesk.servon" and function.__qualname__ == info.function
    assert len(args) == 3 and args[0] is info.cls
    assert type(args[1]) is int and args[1] == info.checksum
    assert args[2] == (None,) * info.size


def test_constructed_controller_reduces_to_three_element_form(kind):
    info = KINDS[kind]
    controller = controller_at(kind, "running")
    recipe = controller.__reduce__()
    assert len(recipe) == 3
    function, args, state = recipe
    assert function is info.reconstruct
    assert args == (info.cls, info.checksum, None) and args[0] is info.cls
    assert type(state) is tuple and len(state) == info.size
    # The state holds the fields themselves: reducing twice yields the very same objects.
    assert all(a is b for a, b in zip(state, state_of(controller), strict=True))


@pytest.mark.parametrize("kind", ["pid", "xd"])
def test_pid_state_holds_callers_gains_in_alphabetical_order(kind):
    kp, ki, kd = gains(kind)
    controller = KINDS[kind].cls(kp, ki, kd)
    integral, got_kd, got_ki, got_kp, previous_error = state_of(controller)
    assert got_kp is kp and got_ki is ki and got_kd is kd
    assert integral is not previous_error
    for zeros in (integral, previous_error):
        assert_same_array(zeros, np.zeros_like(kp))


def test_adaptive_state_order():
    kp, ki, kd = gains("adaptive")
    controller = AdaptiveController(kp, ki, kd, 0.25, 0.75)
    history, integral, got_kd, got_ki, got_kp, learning_rate, max_adjustment, previous_error = (
        state_of(controller)
    )
    assert_same_array(history, np.zeros((10, 4)))
    assert_same_array(integral, np.zeros(4))
    assert_same_array(previous_error, np.zeros(4))
    assert_same_array(got_kd, kd)
    assert_same_array(got_ki, ki)
    assert_same_array(got_kp, kp)
    assert got_kp is not kp
    assert (type(learning_rate), learning_rate) == (float, 0.25)
    assert (type(max_adjustment), max_adjustment) == (float, 0.75)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_every_protocol_uses_the_same_recipe(kind, protocol):
    for controller in (controller_at(kind, "fresh"), controller_at(kind, "running")):
        reduced = controller.__reduce__()
        reduced_ex = controller.__reduce_ex__(protocol)
        assert len(reduced_ex) == len(reduced)
        assert reduced_ex[0] is reduced[0]
        assert reduced_ex[1] == reduced[1]
        if len(reduced) == 3:
            assert all(a is b for a, b in zip(reduced_ex[2], reduced[2], strict=True))


def test_one_set_field_selects_three_element_form(kind):
    info = KINDS[kind]
    for position in range(info.size):
        items = [None] * info.size
        items[position] = 1.5
        controller = info.cls.__new__(info.cls)
        controller.__setstate__(tuple(items))
        recipe = controller.__reduce__()
        assert len(recipe) == 3, position
        assert recipe[1] == (info.cls, info.checksum, None)
        assert recipe[2] == tuple(items)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.__reduce__(1), "__reduce_servon__() takes exactly 0 positional arguments (1 given)"),
        (lambda c: c.__reduce__(x=1), "__reduce_servon__() got an unexpected keyword argument 'x'"),
        (lambda c: c.__setstate__(), "__setstate_servon__() takes exactly 1 positional argument (0 given)"),
        (lambda c: c.__setstate__((), ()), "__setstate_servon__() takes exactly 1 positional argument (2 given)"),
    ],
)
def test_pickling_method_binding_errors(kind, call, message):
    controller = controller_at(kind, "constructed")
    before = state_of(controller)
    with pytest.raises(TypeError) as excinfo:
        call(controller)
    assert str(excinfo.value) == message
    assert all(a is b for a, b in zip(state_of(controller), before, strict=True))


def test_setstate_accepts_keyword(kind):
    info = KINDS[kind]
    items = tuple(float(i) for i in range(info.size))
    controller = info.cls.__new__(info.cls)
    assert controller.__setstate__(**{"__pyx_state": items}) is None
    assert state_of(controller) == items


# ---------------------------------------------------------------------------------------------
# Reconstruction functions and checksums


ACCEPTED_CASES = [
    (kind, checksum) for kind, info in KINDS.items() for checksum in info.accepted
] + [
    ("pid", 53187086.9),  # a float is truncated toward zero
    ("xd", 185334778.5),
    ("adaptive", 132226002.99),
    ("pid", np.int64(0xA7B7F25)),
]


@pytest.mark.parametrize("kind, checksum", ACCEPTED_CASES)
def test_reconstruction_accepts_family_checksums(kind, checksum):
    info = KINDS[kind]
    bare = info.reconstruct(info.cls, checksum, None)
    assert type(bare) is info.cls
    assert bare.__reduce__()[1] == (info.cls, info.checksum, (None,) * info.size)

    items = tuple(object() for _ in range(info.size))
    filled = info.reconstruct(**{"__pyx_type": info.cls, "__pyx_checksum": checksum, "__pyx_state": items})
    assert all(a is b for a, b in zip(state_of(filled), items, strict=True))


@pytest.mark.parametrize(
    "kind, checksum, shown",
    [
        ("pid", 0xB141BC4, "b141bc4"),
        ("xd", 0xB141BC4, "b141bc4"),
        ("adaptive", 0x32B920E, "32b920e"),
        ("adaptive", 0xB0BFBFA, "b0bfbfa"),
        ("pid", 0xB4FF99B, "b4ff99b"),
        ("pid", 0, "0"),
        ("pid", -1, "-1"),
        ("xd", 2**31 - 1, "7fffffff"),
        ("adaptive", -(2**31), "-80000000"),
        ("pid", 53187087.5, "32b920f"),
        ("adaptive", True, "1"),
    ],
)
def test_reconstruction_refuses_other_checksums(kind, checksum, shown):
    info = KINDS[kind]
    with pytest.raises(pickle.PickleError) as excinfo:
        info.reconstruct(info.cls, checksum, None)
    assert type(excinfo.value) is pickle.PickleError
    assert excinfo.value.args == (info.mismatch.format(shown),)
    assert added_entries(excinfo.value) == [f"tesk.servon.{info.function}"]


def test_mismatch_messages_verbatim():
    with pytest.raises(pickle.PickleError) as excinfo:
        servon_module.__pyx_unpickle_PIDController(PIDController, 0xB141BC4, None)
    assert str(excinfo.value) == (
        "Incompatible checksums (0xb141bc4 vs (0x32b920e, 0xb0bfbfa, 0xa7b7f25)"
        " = (integral, kd, ki, kp, previous_error))"
    )
    with pytest.raises(pickle.PickleError) as excinfo:
        servon_module.__pyx_unpickle_AdaptiveController(AdaptiveController, 0x32B920E, None)
    assert str(excinfo.value) == (
        "Incompatible checksums (0x32b920e vs (0xb141bc4, 0xb4ff99b, 0x7e19bd2)"
        " = (error_history, integral, kd, ki, kp, learning_rate, max_adjustment, previous_error))"
    )


@pytest.mark.parametrize(
    "checksum, error, message",
    [
        (2**31, OverflowError, None),
        (-(2**31) - 1, OverflowError, None),
        (2**64, OverflowError, None),
        (2.0**31, OverflowError, None),
        ("53187086", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
    ],
)
def test_reconstruction_checksum_conversion_errors(kind, checksum, error, message):
    info = KINDS[kind]
    with pytest.raises(error) as excinfo:
        info.reconstruct(info.cls, checksum, None)
    if message is not None:
        assert str(excinfo.value) == message
    assert added_entries(excinfo.value) == [f"tesk.servon.{info.function}"]


@pytest.mark.parametrize(
    "cls, state",
    [(int, None), ("not a type", None), (PIDControllerXd, [1]), (None, (1, 2))],
)
def test_checksum_is_tested_before_class_and_state(cls, state):
    with pytest.raises(pickle.PickleError):
        servon_module.__pyx_unpickle_PIDController(cls, 0xB141BC4, state)


@pytest.mark.parametrize(
    "kind, cls",
    [
        ("pid", PIDControllerXd),
        ("pid", int),
        ("pid", object),
        ("pid", "PIDController"),
        ("xd", PIDController),
        ("xd", SubPID),
        ("adaptive", PIDController),
        ("pid", SubAdaptive),
    ],
)
@pytest.mark.parametrize("state", [None, [1, 2]])
def test_wrong_class_gives_the_interpreters_new_error(kind, cls, state):
    info = KINDS[kind]
    with pytest.raises(TypeError) as expected:
        info.cls.__new__(cls)
    # The state is looked at only after __new__, so a bad state does not change the error.
    with pytest.raises(TypeError) as excinfo:
        info.reconstruct(cls, info.checksum, state)
    assert str(excinfo.value) == str(expected.value)
    assert added_entries(excinfo.value) == [f"tesk.servon.{info.function}"]


@pytest.mark.parametrize(
    "state, shown",
    [([1, 2, 3, 4, 5, 6, 7, 8], "list"), (Point(*range(8)), "Point"), ("abcdefgh", "str")],
)
def test_reconstruction_state_must_be_exactly_a_tuple(kind, state, shown):
    info = KINDS[kind]
    with pytest.raises(TypeError) as excinfo:
        info.reconstruct(info.cls, info.checksum, state)
    assert str(excinfo.value) == f"Expected tuple, got {shown}"
    assert added_entries(excinfo.value) == [f"tesk.servon.{info.function}"]


def test_reconstruction_short_state_reports_both_routines(kind):
    info = KINDS[kind]
    with pytest.raises(IndexError) as excinfo:
        info.reconstruct(info.cls, info.checksum, (None,) * (info.size - 1))
    assert added_entries(excinfo.value) == [
        f"tesk.servon.{info.function}",
        f"tesk.servon.{info.function}__set_state",
    ]


def test_reconstruction_builds_the_given_subclass(kind):
    info = KINDS[kind]
    items = tuple(float(i) for i in range(info.size))
    result = info.reconstruct(info.sub, info.checksum, items)
    assert type(result) is info.sub
    assert state_of(result)[: info.size] == items


def test_xd_state_restores_into_pid_controller():
    xd = controller_at("xd", "running")
    xd_state = state_of(xd)
    result = servon_module.__pyx_unpickle_PIDController(PIDController, PID_CHECKSUM, xd_state)
    assert type(result) is PIDController
    assert all(a is b for a, b in zip(state_of(result), xd_state, strict=True))


def test_pickle_error_missing_from_pickle_module(monkeypatch):
    monkeypatch.delattr(pickle, "PickleError")
    with pytest.raises(ImportError) as excinfo:
        servon_module.__pyx_unpickle_PIDController(PIDController, 1, None)
    assert str(excinfo.value) == "cannot import name PickleError"

    class Replacement(Exception):
        pass

    monkeypatch.setitem(sys.modules, "pickle.PickleError", Replacement)
    with pytest.raises(Replacement) as excinfo:
        servon_module.__pyx_unpickle_PIDController(PIDController, 1, None)
    assert excinfo.value.args == (PID_MISMATCH.format("1"),)


def test_pickle_error_whose_metaclass_claims_every_object(monkeypatch):
    # The message is no exception, whatever the class claims: the class is called with it.
    class ClaimsAll(type):
        def __instancecheck__(cls, obj):
            return True

    class Lying(Exception, metaclass=ClaimsAll):
        pass

    monkeypatch.setattr(pickle, "PickleError", Lying)
    with pytest.raises(Lying) as excinfo:
        servon_module.__pyx_unpickle_PIDController(PIDController, 1, None)
    assert type(excinfo.value) is Lying
    assert excinfo.value.args == (PID_MISMATCH.format("1"),)


def test_pickle_module_unimportable(monkeypatch):
    monkeypatch.setitem(sys.modules, "pickle", None)
    with pytest.raises(ImportError):
        servon_module.__pyx_unpickle_AdaptiveController(AdaptiveController, 1, None)
    # Accepted checksums never import pickle.
    assert type(servon_module.__pyx_unpickle_AdaptiveController(AdaptiveController, ADAPTIVE_CHECKSUM, None)) \
        is AdaptiveController


# ---------------------------------------------------------------------------------------------
# __setstate__


@pytest.mark.parametrize(
    "state, shown",
    [([None] * 8, "list"), (Point(*([None] * 8)), "Point"), ("abcdefgh", "str"), ({}, "dict")],
)
def test_setstate_refuses_non_tuples(kind, state, shown):
    controller = controller_at(kind, "running")
    before = state_of(controller)
    with pytest.raises(TypeError) as excinfo:
        controller.__setstate__(state)
    assert str(excinfo.value) == f"Expected tuple, got {shown}"
    assert all(a is b for a, b in zip(state_of(controller), before, strict=True))


def test_setstate_none_changes_nothing(kind):
    controller = controller_at(kind, "running")
    before = state_of(controller)
    with pytest.raises(TypeError) as excinfo:
        controller.__setstate__(None)
    assert str(excinfo.value) == "'NoneType' object is not subscriptable"
    assert all(a is b for a, b in zip(state_of(controller), before, strict=True))


@pytest.mark.parametrize("missing", [1, 2, "all"])
def test_setstate_short_tuple_keeps_the_items_stored_before_the_failure(kind, missing):
    info = KINDS[kind]
    controller = controller_at(kind, "running")
    before = state_of(controller)
    length = 0 if missing == "all" else info.size - missing
    items = tuple(object() for _ in range(length))

    with pytest.raises(IndexError) as excinfo:
        controller.__setstate__(items)

    after = state_of(controller)
    assert all(a is b for a, b in zip(after[:length], items, strict=True))
    assert all(a is b for a, b in zip(after[length:], before[length:], strict=True))
    assert added_entries(excinfo.value) == [
        f"tesk.servon.{info.name}.__setstate_servon__",
        f"tesk.servon.{info.function}__set_state",
    ]


@pytest.mark.parametrize("extra", [0, 1, 3])
def test_setstate_stores_items_unchanged_and_ignores_extras(kind, extra):
    info = KINDS[kind]
    pool = [[1.0, 2.0], 2.5, None, "text", np.arange(3), {"k": 1}, (1,), object()]
    items = tuple(pool[: info.size]) + tuple(object() for _ in range(extra))
    controller = controller_at(kind, "running")

    assert controller.__setstate__(items) is None

    state = state_of(controller)
    assert len(state) == info.size
    assert all(a is b for a, b in zip(state, items[: info.size], strict=True))


def test_adaptive_state_given_to_pid_stores_first_five():
    adaptive_state = state_of(controller_at("adaptive", "running"))
    pid = controller_at("pid", "constructed")
    pid.__setstate__(adaptive_state)
    assert all(a is b for a, b in zip(state_of(pid), adaptive_state[:5], strict=True))


# ---------------------------------------------------------------------------------------------
# Subclasses with an instance dictionary


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_subclass_round_trips_with_its_attributes(kind, protocol):
    info = KINDS[kind]
    original = controller_at(kind, "running", info.sub)
    original.tag = ["label", 3]
    recipe = original.__reduce__()
    assert len(recipe) == 3
    assert recipe[0] is info.reconstruct
    assert recipe[1] == (info.sub, info.checksum, None) and recipe[1][0] is info.sub
    assert len(recipe[2]) == info.size + 1 and recipe[2][-1] is original.__dict__

    restored = pickle.loads(pickle.dumps(original, protocol))

    assert type(restored) is info.sub
    assert restored.tag == ["label", 3]
    assert_states_equal(state_of(restored), state_of(original))
    assert_continues_alike(restored, original, kind)


def test_fresh_subclass_instance_carries_empty_dict(kind):
    info = KINDS[kind]
    bare = info.sub.__new__(info.sub)
    recipe = bare.__reduce__()
    assert len(recipe) == 3
    assert recipe[1] == (info.sub, info.checksum, None)
    assert recipe[2] == (None,) * info.size + ({},)
    assert recipe[2][-1] is bare.__dict__

    restored = pickle.loads(pickle.dumps(bare))
    assert type(restored) is info.sub and vars(restored) == {}
    assert state_of(restored) == recipe[2]


def test_extra_state_item_updates_the_instance_dict(kind):
    info = KINDS[kind]
    obj = info.sub.__new__(info.sub)
    obj.kept = 1
    obj.replaced = 2
    items = tuple(float(i) for i in range(info.size))

    obj.__setstate__(items + ({"replaced": 3, "added": 4}, "ignored"))

    assert vars(obj) == {"kept": 1, "replaced": 3, "added": 4}
    assert state_of(obj)[: info.size] == items


def test_extra_state_item_refused_by_update(kind):
    info = KINDS[kind]
    obj = info.sub.__new__(info.sub)
    items = tuple(object() for _ in range(info.size))
    with pytest.raises(TypeError):
        obj.__setstate__(items + (5,))
    state = state_of(obj)
    assert all(a is b for a, b in zip(state[: info.size], items, strict=True))
    assert vars(obj) == {}


class DictRaisesAttributeError(PIDController):
    @property
    def __dict__(self):
        raise AttributeError("no dict here")


class DictRaisesRuntimeError(PIDController):
    @property
    def __dict__(self):
        raise RuntimeError("dict broken")


def test_dict_lookup_failures_in_reduce():
    # A missing __dict__ counts as no dictionary.
    recipe = DictRaisesAttributeError.__new__(DictRaisesAttributeError).__reduce__()
    assert recipe[1] == (DictRaisesAttributeError, PID_CHECKSUM, (None,) * 5)
    # Any other error propagates.
    with pytest.raises(RuntimeError, match="dict broken"):
        DictRaisesRuntimeError.__new__(DictRaisesRuntimeError).__reduce__()


# ---------------------------------------------------------------------------------------------
# The reconstruction function is looked up as a module global on every reduce


def test_deleted_reconstruction_function_gives_name_error(restore_namespace):
    controller = controller_at("pid", "running")
    fresh = PIDController.__new__(PIDController)
    del restore_namespace["__pyx_unpickle_PIDController"]

    for obj in (controller, fresh):
        with pytest.raises(NameError) as excinfo:
            pickle.dumps(obj)
        assert str(excinfo.value) == "name '__pyx_unpickle_PIDController' is not defined"
    # The other type of the family has its own function.
    assert pickle.loads(pickle.dumps(controller_at("xd", "running"))) is not None


def test_rebound_reconstruction_function_goes_into_recipe(restore_namespace, monkeypatch):
    def replacement(cls, checksum, state):
        return ("replacement", cls, checksum, state)

    controller = controller_at("pid", "running")
    restore_namespace["__pyx_unpickle_PIDController"] = replacement
    assert controller.__reduce__()[0] is replacement
    assert PIDController.__new__(PIDController).__reduce__()[0] is replacement

    # Without a module binding, builtins are searched.
    del restore_namespace["__pyx_unpickle_PIDController"]
    monkeypatch.setattr(builtins, "__pyx_unpickle_PIDController", replacement, raising=False)
    assert controller.__reduce__()[0] is replacement


# ---------------------------------------------------------------------------------------------
# Stored pickles written by hand, as an older release wrote them (protocol 2 opcodes)


def op_global(name):
    return b"c" + b"tesk.servon\n" + name.encode() + b"\n"


def op_int(value):
    return b"J" + struct.pack("<i", value)


def op_float(value):
    return b"G" + struct.pack(">d", value)


def op_list(values):
    return b"](" + b"".join(op_float(v) for v in values) + b"e"


def op_tuple(items):
    return b"(" + b"".join(items) + b"t"


def old_pickle(function, cls, checksum, state_ops):
    return (
        b"\x80\x02"
        + op_global(function)
        + op_global(cls)
        + op_int(checksum)
        + b"N"  # NONE: no state for the reconstruction function
        + b"\x87"  # TUPLE3
        + b"R"  # REDUCE
        + op_tuple(state_ops)
        + b"b"  # BUILD: __setstate__ with the state tuple
        + b"."
    )


def pid_old_state():
    return (0.5, [0.25, -0.5], 0.125, 2.0, [0.1, -0.2])


def adaptive_old_state():
    history = [[0.1 * i, -0.05 * i] for i in range(10)]
    return (history, 0.0, 0.5, 0.25, 1.25, 0.05, 0.02, [0.0, 0.1])


def encode(item):
    if isinstance(item, float):
        return op_float(item)
    if item and isinstance(item[0], list):
        return b"](" + b"".join(op_list(row) for row in item) + b"e"
    return op_list(item)


@pytest.mark.parametrize(
    "cls, function, checksum, make_state",
    [
        (PIDController, "__pyx_unpickle_PIDController", 0xB0BFBFA, pid_old_state),
        (PIDController, "__pyx_unpickle_PIDController", 0xA7B7F25, pid_old_state),
        (AdaptiveController, "__pyx_unpickle_AdaptiveController", 0x7E19BD2, adaptive_old_state),
        (AdaptiveController, "__pyx_unpickle_AdaptiveController", 0xB4FF99B, adaptive_old_state),
    ],
)
def test_stored_old_pickle_loads(cls, function, checksum, make_state):
    written = make_state()
    data = old_pickle(function, cls.__name__, checksum, [encode(item) for item in written])

    loaded = pickle.loads(data)

    assert type(loaded) is cls
    state = state_of(loaded)
    assert state == written
    assert [type(item) for item in state] == [type(item) for item in written]

    # It works like a controller given the same state directly.
    reference = cls.__new__(cls)
    reference.__setstate__(make_state())
    for step in range(3):
        target, current, dt = np.array([1.0, -0.5]) * (step + 1), np.array([0.25, 0.75]), 0.1
        assert_same_array(loaded.compute_control(target, current, dt),
                          reference.compute_control(target, current, dt))


def test_stored_pickle_with_other_family_checksum_is_refused():
    data = old_pickle("__pyx_unpickle_PIDController", "PIDController", ADAPTIVE_CHECKSUM,
                      [encode(item) for item in pid_old_state()])
    with pytest.raises(pickle.PickleError) as excinfo:
        pickle.loads(data)
    assert str(excinfo.value) == PID_MISMATCH.format("b141bc4")


# ---------------------------------------------------------------------------------------------
# Another process


def remote_step(controller, target, current, dt):
    """Runs in a spawned worker: one control step on the received controller."""
    return controller, controller.compute_control(target, current, dt)


def test_controller_survives_a_trip_through_a_worker_process():
    controllers = {kind: controller_at(kind, "running") for kind in KINDS}
    locals_ = {kind: copy.deepcopy(c) for kind, c in controllers.items()}
    tasks = [(controllers[kind], *inputs(kind, 30)) for kind in KINDS]

    context = multiprocessing.get_context("spawn")
    with context.Pool(processes=1) as pool:
        results = pool.starmap_async(remote_step, tasks).get(timeout=120)

    for kind, (returned, signal) in zip(KINDS, results):
        assert type(returned) is KINDS[kind].cls
        local = locals_[kind]
        assert_same_array(signal, local.compute_control(*inputs(kind, 30)))
        assert_states_equal(state_of(returned), state_of(local))
        assert_continues_alike(returned, local, kind)


# ---------------------------------------------------------------------------------------------
# Reference cycles and reference counts


def test_self_referencing_state_round_trips_and_is_collected(kind):
    info = KINDS[kind]
    for position in range(info.size):
        controller = info.cls.__new__(info.cls)
        items = [None] * info.size
        items[position] = [controller, Marker()]
        controller.__setstate__(tuple(items))

        restored = pickle.loads(pickle.dumps(controller, pickle.HIGHEST_PROTOCOL))
        del controller, items

        holder = state_of(restored)[position]
        assert holder[0] is restored
        assert gc.is_tracked(restored)
        marker = weakref.ref(holder[1])
        del restored, holder
        gc.collect()
        assert marker() is None, f"cycle through field {position} was not collected"


def plain_fields(size):
    # Python objects rather than arrays: NumPy's own pickling fills caches of its own for a long
    # while, which would blur the block count; the module's paths are the same for any field.
    pool = [0.5, [1.0, 2.0], (3.0, "x"), None, {"k": 4.0}, 6.5, [7.0], "name"]
    return tuple(copy.deepcopy(pool[:size]))


@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
def test_round_trips_keep_reference_counts_flat(flat, kind, protocol):
    info = KINDS[kind]
    controller = info.cls.__new__(info.cls)
    controller.__setstate__(plain_fields(info.size))
    sub = info.sub.__new__(info.sub)
    sub.__setstate__(plain_fields(info.size))
    sub.tag = "x"
    fresh = info.cls.__new__(info.cls)

    def round_trip():
        for obj in (controller, sub, fresh):
            pickle.loads(pickle.dumps(obj, protocol))
        copy.copy(controller)
        copy.deepcopy(sub)

    # The first few hundred trips fill the interpreter's free lists.
    for _ in range(600):
        round_trip()
    flat(round_trip, controller, sub, fresh, info.cls, info.sub, info.reconstruct,
         *state_of(controller), *state_of(sub))


def test_failing_reconstruction_keeps_reference_counts_flat(flat, kind):
    info = KINDS[kind]
    other = ADAPTIVE_CHECKSUM if info.checksum == PID_CHECKSUM else PID_CHECKSUM
    short = (1.0,) * (info.size - 1)
    listed = [None] * info.size
    controller = controller_at(kind, "running")
    fields = state_of(controller)

    calls = [
        lambda: info.reconstruct(info.cls, other, None),
        lambda: info.reconstruct(info.cls, 2**31, None),
        lambda: info.reconstruct(int, info.checksum, None),
        lambda: info.reconstruct(info.cls, info.checksum, short),
        lambda: info.reconstruct(info.cls, info.checksum, listed),
        lambda: controller.__setstate__(None),
        lambda: controller.__setstate__(listed),
        lambda: info.sub.__new__(info.sub).__setstate__((None,) * info.size + (5,)),
    ]

    for call in calls:
        with pytest.raises(Exception):
            call()

    def fail_all():
        for call in calls:
            try:
                call()
            except Exception:
                pass

    flat(fail_all, info.cls, info.sub, int, short, listed, controller, *fields)


def test_short_state_on_running_controller_keeps_reference_counts_flat(flat, kind):
    controller = controller_at(kind, "running")
    replacement = np.zeros(3)
    original_fields = state_of(controller)

    def fail():
        controller.__setstate__(original_fields)  # put the original fields back
        controller.__setstate__((replacement,))

    flat(fail, controller, replacement, *original_fields)

