"""Typed array arguments and locals: the ndarray type test, the float64 views and their release."""

import ctypes
import inspect

import numpy as np
import pytest

from .helpers import ADAPTIVE, PID, PIDXD, added_entries, fields_of, gains, working

REQUEST_FLAGS = inspect.BufferFlags.RECORDS_RO  # format and strides; neither writable nor indirect


def mismatch(description):
    return f"Buffer dtype mismatch, expected 'float64_t' but got {description}"


def wrong_ndim(expected, got):
    return f"Buffer has wrong number of dimensions (expected {expected}, got {got})"


def next_field_at(offset):
    return f"Buffer dtype mismatch; next field is at offset {offset} but 0 expected"


EXPECTED_END = "Buffer dtype mismatch, expected end but got 'double'"
BIG_ENDIAN = "Big-endian buffer not supported on little-endian compiler"


def readonly(array):
    array.flags.writeable = False
    return array


class Subclass(np.ndarray):
    pass


def ramp(*shape):
    return np.linspace(1.0, 2.0, int(np.prod(shape))).reshape(shape)


def snapshot(controller):
    return [(field, np.copy(field)) for field in fields_of(controller)]


def assert_unchanged(controller, before):
    for field, (old, values) in zip(fields_of(controller), before):
        assert field is old
        assert np.array_equal(field, values)


def first_call(kp, ki, kd, target, current, dt):
    """The law on a fresh controller: zero integral and zero previous error before the call."""
    error = target - current
    return (kp * error + ki * (error * dt)) + kd * (error / dt)


# --- arrays accepted and refused --------------------------------------------------------------

VECTORS_ACCEPTED = {
    "float64": lambda: ramp(3),
    "read-only": lambda: readonly(ramp(3)),
    "every second element": lambda: ramp(6)[::2],
    "reversed": lambda: ramp(3)[::-1],
    "column of a matrix": lambda: ramp(3, 2)[:, 0],
    "ndarray subclass": lambda: ramp(3).view(Subclass),
    "empty": lambda: np.zeros(0),
    "one float64 field": lambda: np.zeros(3, [("a", "f8")]),
    "nested one-field struct": lambda: np.zeros(3, [("a", [("b", "f8")])]),
}
NUMERIC_VECTORS = [name for name in VECTORS_ACCEPTED if "field" not in name and "struct" not in name]

VECTORS_REFUSED = {
    "0-D": (lambda: np.array(1.0), wrong_ndim(1, 0)),
    "2-D": (lambda: np.zeros((3, 1)), wrong_ndim(1, 2)),
    "3-D": (lambda: np.zeros((1, 3, 1)), wrong_ndim(1, 3)),
    "float32": (lambda: np.zeros(3, np.float32), mismatch("'float'")),
    "float16": (lambda: np.zeros(3, np.float16), "Does not understand character buffer dtype format string ('e')"),
    "int64": (lambda: np.zeros(3, np.int64), mismatch("'long'")),
    "int32": (lambda: np.zeros(3, np.int32), mismatch("'int'")),
    "int16": (lambda: np.zeros(3, np.int16), mismatch("'short'")),
    "int8": (lambda: np.zeros(3, np.int8), mismatch("'signed char'")),
    "uint8": (lambda: np.zeros(3, np.uint8), mismatch("'unsigned char'")),
    "uint16": (lambda: np.zeros(3, np.uint16), mismatch("'unsigned short'")),
    "uint32": (lambda: np.zeros(3, np.uint32), mismatch("'unsigned int'")),
    "uint64": (lambda: np.zeros(3, np.uint64), mismatch("'unsigned long'")),
    "longlong": (lambda: np.zeros(3, np.longlong), mismatch("'long long'")),
    "ulonglong": (lambda: np.zeros(3, np.ulonglong), mismatch("'unsigned long long'")),
    "complex64": (lambda: np.zeros(3, np.complex64), mismatch("'complex float'")),
    "complex128": (lambda: np.zeros(3, np.complex128), mismatch("'complex double'")),
    "complex long double": (lambda: np.zeros(3, np.clongdouble), mismatch("'complex long double'")),
    "long double": (lambda: np.zeros(3, np.longdouble), mismatch("'long double'")),
    "bool": (lambda: np.zeros(3, np.bool_), mismatch("'bool'")),
    "object": (lambda: np.zeros(3, object), mismatch("Python object")),
    "bytes": (lambda: np.zeros(3, "S3"), mismatch("a string")),
    "unicode": (lambda: np.zeros(3, "U3"), "Does not understand character buffer dtype format string ('w')"),
    "void": (lambda: np.zeros(3, "V8"), mismatch("end")),
    "big-endian": (lambda: np.zeros(3, ">f8"), BIG_ENDIAN),
    "big-endian field": (lambda: np.zeros(3, [("a", ">f8")]), BIG_ENDIAN),
    "two float64 fields": (lambda: np.zeros(3, [("a", "f8"), ("b", "f8")]), EXPECTED_END),
    "int field, then float64": (lambda: np.zeros(3, [("a", "i4"), ("b", "f8")]), mismatch("'int'")),
    "field at offset 8": (
        lambda: np.zeros(3, np.dtype({"names": ["a"], "formats": ["<f8"], "offsets": [8], "itemsize": 16})),
        next_field_at(8),
    ),
    "field with trailing padding": (
        lambda: np.zeros(3, np.dtype({"names": ["a"], "formats": ["<f8"], "offsets": [0], "itemsize": 16})),
        "Item size of buffer (16 bytes) does not match size of 'float64_t' (8 bytes)",
    ),
    "sub-array field": (lambda: np.zeros(3, [("a", "f8", (2,))]), "Expected 0 dimension(s), got 1"),
    "2-D sub-array field": (lambda: np.zeros(3, [("a", "f8", (2, 3))]), "Expected 0 dimension(s), got 2"),
}

# Where a one-dimensional array can be handed over, as (type, call on a working controller).
VECTOR_SLOTS = {
    "PIDController kp": (PID, "__init__", lambda c, a: c.__init__(a, None, None)),
    "PIDController kd": (PID, "__init__", lambda c, a: c.__init__(*gains(PID)[:2], a)),
    "AdaptiveController initial_ki": (ADAPTIVE, "__init__", lambda c, a: c.__init__(ramp(3), a, ramp(3))),
    "PIDController current_position": (PID, "compute_control", lambda c, a: c.compute_control(ramp(3), a, 0.5)),
    "AdaptiveController target_position": (
        ADAPTIVE,
        "compute_control",
        lambda c, a: c.compute_control(a, ramp(3), 0.5),
    ),
}

MATRICES_ACCEPTED = {
    "C order": lambda: ramp(2, 3),
    "Fortran order": lambda: np.asfortranarray(ramp(2, 3)),
    "transposed": lambda: ramp(3, 2).T,
    "every second row and column": lambda: ramp(4, 6)[::2, ::2],
    "read-only": lambda: readonly(ramp(2, 3)),
    "ndarray subclass": lambda: ramp(2, 3).view(Subclass),
    "empty": lambda: np.zeros((2, 0)),
    "one float64 field": lambda: np.zeros((2, 3), [("a", "f8")]),
}
NUMERIC_MATRICES = [name for name in MATRICES_ACCEPTED if "field" not in name]

MATRICES_REFUSED = {
    "1-D": (lambda: ramp(3), wrong_ndim(2, 1)),
    "0-D": (lambda: np.array(1.0), wrong_ndim(2, 0)),
    "3-D": (lambda: np.zeros((2, 3, 1)), wrong_ndim(2, 3)),
    "float32": (lambda: np.zeros((2, 3), np.float32), mismatch("'float'")),
    "int64": (lambda: np.zeros((2, 3), np.int64), mismatch("'long'")),
    "big-endian": (lambda: np.zeros((2, 3), ">f8"), BIG_ENDIAN),
    "two float64 fields": (lambda: np.zeros((2, 3), [("a", "f8"), ("b", "f8")]), EXPECTED_END),
}

MATRIX_SLOTS = {
    "PIDControllerXd kp": (PIDXD, "__init__", lambda c, a: c.__init__(a, None, None)),
    "PIDControllerXd ki": (PIDXD, "__init__", lambda c, a: c.__init__(ramp(2, 3), a, ramp(2, 3))),
    "PIDControllerXd target_position": (PIDXD, "compute_control", lambda c, a: c.compute_control(a, ramp(2, 3), 0.5)),
    "PIDControllerXd current_position": (PIDXD, "compute_control", lambda c, a: c.compute_control(ramp(2, 3), a, 0.5)),
}


def assert_slot_refuses(slot, make, message):
    """The array `make` gives, handed over at `slot`, is refused by that method and changes nothing."""
    cls, method, call = slot
    controller = working(cls)
    before = snapshot(controller)
    with pytest.raises(ValueError) as info:
        call(controller, make())
    assert str(info.value) == message
    assert added_entries(info.value) == [f"tesk.servon.{cls.__name__}.{method}"]
    assert_unchanged(controller, before)


@pytest.mark.parametrize("slot", VECTOR_SLOTS)
@pytest.mark.parametrize("make, message", VECTORS_REFUSED.values(), ids=VECTORS_REFUSED.keys())
def test_vector_refused(slot, make, message):
    assert_slot_refuses(VECTOR_SLOTS[slot], make, message)


@pytest.mark.parametrize("slot", MATRIX_SLOTS)
@pytest.mark.parametrize("make, message", MATRICES_REFUSED.values(), ids=MATRICES_REFUSED.keys())
def test_matrix_refused(slot, make, message):
    assert_slot_refuses(MATRIX_SLOTS[slot], make, message)


@pytest.mark.parametrize("position", range(3))
@pytest.mark.parametrize("make", VECTORS_ACCEPTED.values(), ids=VECTORS_ACCEPTED.keys())
@pytest.mark.parametrize("cls", [PID, ADAPTIVE])
def test_vector_gains_accepted(cls, make, position):
    array = make()
    arguments = [np.ones(array.shape), np.ones(array.shape), np.ones(array.shape)]
    arguments[position] = array
    cls(*arguments)


@pytest.mark.parametrize("position", range(3))
@pytest.mark.parametrize("make", MATRICES_ACCEPTED.values(), ids=MATRICES_ACCEPTED.keys())
def test_matrix_gains_accepted(make, position):
    array = make()
    arguments = [np.ones(array.shape), np.ones(array.shape), np.ones(array.shape)]
    arguments[position] = array
    PIDXD(*arguments)


@pytest.mark.parametrize(
    "cls, make",
    [pytest.param(PID, VECTORS_ACCEPTED[name], id=f"vector {name}") for name in NUMERIC_VECTORS]
    + [pytest.param(PIDXD, MATRICES_ACCEPTED[name], id=f"matrix {name}") for name in NUMERIC_MATRICES],
)
def test_layouts_compute_the_law(cls, make):
    layout = make()
    plain = np.ascontiguousarray(layout)[::-1] * 0.25
    kp, ki, kd = (np.full(layout.shape, value) for value in (1.5, 0.25, 0.125))
    for target, current in ((layout, plain), (plain, layout)):
        expected = first_call(kp, ki, kd, np.asarray(target), np.asarray(current), 0.5)
        assert np.array_equal(cls(kp, ki, kd).compute_control(target, current, 0.5), expected)


@pytest.mark.parametrize("name", NUMERIC_VECTORS)
def test_adaptive_computes_on_vector_layouts(name):
    target = VECTORS_ACCEPTED[name]()
    controller = ADAPTIVE(*gains(ADAPTIVE, target.shape))
    assert controller.compute_control(target, VECTORS_ACCEPTED[name](), 0.5).shape == target.shape


@pytest.mark.parametrize("dtype", ["M8[D]", "m8[s]"])
@pytest.mark.parametrize("slot", ["PIDController kp", "PIDController current_position"])
def test_arrays_numpy_will_not_export(slot, dtype):
    cls, method, call = VECTOR_SLOTS[slot]
    controller = working(cls)
    before = snapshot(controller)
    with pytest.raises(Exception) as info:
        call(controller, np.zeros(3, dtype))
    assert not isinstance(info.value, SystemError)
    assert added_entries(info.value) == [f"tesk.servon.{cls.__name__}.{method}"]
    assert_unchanged(controller, before)


# --- the type test ----------------------------------------------------------------------------


class PosingAsArray:
    """Claims to be an ndarray to isinstance(); its type says otherwise."""

    @property
    def __class__(self):
        return np.ndarray


NOT_ARRAYS = {
    "list": (lambda: [1.0, 2.0, 3.0], "list"),
    "tuple": (lambda: (1.0, 2.0, 3.0), "tuple"),
    "float": (lambda: 1.5, "float"),
    "numpy scalar": (lambda: np.float64(1.5), "numpy.float64"),
    "memoryview of an array": (lambda: memoryview(ramp(3)), "memoryview"),
    "posing as an array": (PosingAsArray, "PosingAsArray"),
}

# Every array parameter by name, as (type, parameter, call on a working controller).
ARRAY_PARAMETERS = {
    "PIDController kp": (PID, "kp", lambda c, a: c.__init__(a, None, None)),
    "PIDController ki": (PID, "ki", lambda c, a: c.__init__(None, a, None)),
    "PIDController kd": (PID, "kd", lambda c, a: c.__init__(None, None, a)),
    "PIDControllerXd kd": (PIDXD, "kd", lambda c, a: c.__init__(None, None, a)),
    "AdaptiveController initial_kp": (ADAPTIVE, "initial_kp", lambda c, a: c.__init__(a, None, None)),
    "AdaptiveController initial_ki": (ADAPTIVE, "initial_ki", lambda c, a: c.__init__(None, a, None)),
    "AdaptiveController initial_kd": (ADAPTIVE, "initial_kd", lambda c, a: c.__init__(None, None, a)),
    "PIDController target_position": (PID, "target_position", lambda c, a: c.compute_control(a, None, 0.5)),
    "PIDControllerXd current_position": (PIDXD, "current_position", lambda c, a: c.compute_control(None, a, 0.5)),
    "AdaptiveController target_position": (ADAPTIVE, "target_position", lambda c, a: c.compute_control(a, None, 0.5)),
    "AdaptiveController current_position": (ADAPTIVE, "current_position", lambda c, a: c.compute_control(None, a, 0.5)),
}


@pytest.mark.parametrize("parameter", ARRAY_PARAMETERS)
@pytest.mark.parametrize("make, type_name", NOT_ARRAYS.values(), ids=NOT_ARRAYS.keys())
def test_type_test_refuses_what_is_not_an_ndarray(parameter, make, type_name):
    cls, name, call = ARRAY_PARAMETERS[parameter]
    controller = working(cls)
    before = snapshot(controller)
    with pytest.raises(TypeError) as info:
        call(controller, make())
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected numpy.ndarray, got {type_name})"
    assert added_entries(info.value) == []
    assert_unchanged(controller, before)


TEST_ORDER = {
    "type tests before any buffer": (lambda: PID(np.zeros((2, 2)), [1.0], None), TypeError, "'ki'"),
    "adaptive type tests before any buffer": (
        lambda: ADAPTIVE(np.zeros(3, np.float32), None, (1.0,)),
        TypeError,
        "'initial_kd'",
    ),
    "compute type tests before any buffer": (
        lambda: working(PID).compute_control(np.zeros((3, 3)), [1.0], 0.5),
        TypeError,
        "'current_position'",
    ),
    "kp acquired before ki": (lambda: PID(np.zeros(3, np.float32), np.zeros((3, 1)), None), ValueError, "'float'"),
    "ki acquired before kd": (lambda: PIDXD(None, ramp(3), np.zeros((2, 3), np.int64)), ValueError, "got 1)"),
    "target acquired before current": (
        lambda: working(ADAPTIVE).compute_control(np.zeros((3, 1)), np.zeros(3, np.bool_), 0.5),
        ValueError,
        "got 2)",
    ),
}


@pytest.mark.parametrize("call, error, fragment", TEST_ORDER.values(), ids=TEST_ORDER.keys())
def test_order_of_the_array_checks(call, error, fragment):
    with pytest.raises(error) as info:
        call()
    assert fragment in str(info.value)


@pytest.mark.parametrize("cls", [PID, PIDXD])
def test_none_gains_pass_the_type_test_and_the_view(cls):
    integral, _, _, _, previous_error = fields_of(cls(None, None, None))
    assert integral.shape == () and previous_error.shape == ()


def test_none_passes_the_type_test_and_fails_later():
    # A failure inside the body carries the method's traceback entry; the type test adds none.
    with pytest.raises(AttributeError) as info:
        ADAPTIVE(None, None, None)
    assert added_entries(info.value) == ["tesk.servon.AdaptiveController.__init__"]
    for cls in (PID, ADAPTIVE):
        controller = working(cls)
        before = snapshot(controller)
        with pytest.raises(TypeError) as info:
            controller.compute_control(None, ramp(3), 0.5)
        assert "has incorrect type" not in str(info.value)
        assert added_entries(info.value) == [f"tesk.servon.{cls.__name__}.compute_control"]
        assert_unchanged(controller, before)


# --- typed locals -----------------------------------------------------------------------------


class OddDifference(np.ndarray):
    """An array whose difference with anything is a preset object."""

    def __sub__(self, other):
        return self.difference


def odd_target(cls, difference):
    target = (ramp(2, 3) if cls is PIDXD else ramp(3)).view(OddDifference)
    target.difference = difference
    return target


ODD_DIFFERENCES = {
    "list": (lambda: [1.0, 2.0, 3.0], TypeError, "Cannot convert list to numpy.ndarray"),
    "tuple": (lambda: (1.0, 2.0, 3.0), TypeError, "Cannot convert tuple to numpy.ndarray"),
    "float": (lambda: 1.5, TypeError, "Cannot convert float to numpy.ndarray"),
    "numpy scalar": (lambda: np.float64(1.5), TypeError, "Cannot convert numpy.float64 to numpy.ndarray"),
    "float32 array": (lambda: np.zeros(3, np.float32), ValueError, mismatch("'float'")),
    "int64 array": (lambda: np.zeros(3, np.int64), ValueError, mismatch("'long'")),
    "2-D array": (lambda: np.zeros((3, 1)), ValueError, wrong_ndim(1, 2)),
}


@pytest.mark.parametrize("cls", [PID, ADAPTIVE])
@pytest.mark.parametrize("make, error, message", ODD_DIFFERENCES.values(), ids=ODD_DIFFERENCES.keys())
def test_typed_local_refuses_what_is_not_a_float64_vector(cls, make, error, message):
    controller = working(cls)
    before = snapshot(controller)
    with pytest.raises(error) as info:
        controller.compute_control(odd_target(cls, make()), np.zeros(3), 0.5)
    assert str(info.value) == message
    assert added_entries(info.value) == [f"tesk.servon.{cls.__name__}.compute_control"]
    assert_unchanged(controller, before)


@pytest.mark.parametrize(
    "difference, error, message",
    [
        (lambda: ramp(3), ValueError, wrong_ndim(2, 1)),
        (lambda: [[1.0]], TypeError, "Cannot convert list to numpy.ndarray"),
        (lambda: np.zeros((2, 3), np.float32), ValueError, mismatch("'float'")),
    ],
    ids=["1-D", "list", "float32"],
)
def test_matrix_typed_local(difference, error, message):
    controller = working(PIDXD)
    with pytest.raises(error) as info:
        controller.compute_control(odd_target(PIDXD, difference()), np.zeros((2, 3)), 0.5)
    assert str(info.value) == message


def test_typed_local_accepts_none_and_an_ndarray_subclass():
    controller = working(PID)
    before = snapshot(controller)
    # None passes the local's test; the next step's multiplication refuses it.
    with pytest.raises(TypeError) as info:
        controller.compute_control(odd_target(PID, None), np.zeros(3), 0.5)
    assert "Cannot convert" not in str(info.value)
    assert_unchanged(controller, before)
    difference = ramp(3).view(Subclass)
    result = working(PID).compute_control(odd_target(PID, difference), np.zeros(3), 0.5)
    kp, ki, kd = gains(PID)
    assert np.array_equal(result, first_call(kp, ki, kd, np.asarray(difference), 0.0, 0.5))


# --- buffers from other exporters -------------------------------------------------------------


class Exporting(np.ndarray):
    """An ndarray whose buffer is served by another exporter; logs the request flags and releases."""

    def __array_finalize__(self, obj):
        self.source = None
        self.log = []

    def __buffer__(self, flags):
        self.log.append(flags)
        return memoryview(self.view(np.ndarray) if self.source is None else self.source)

    def __release_buffer__(self, view):
        self.log.append("release")


def exporting(source):
    array = np.zeros(3).view(Exporting)
    array.source = source
    return array


def struct_buffer(fmt, items):
    """A buffer with any format the struct module accepts (CPython's buffer test exporter)."""
    module = pytest.importorskip("_testbuffer")
    return module.ndarray(items, shape=[len(items)], format=fmt)


class OneDouble(ctypes.Structure):
    _fields_ = [("a", ctypes.c_double)]


class TwoDoubles(ctypes.Structure):
    _fields_ = [("a", ctypes.c_double), ("b", ctypes.c_double)]


class CharThenDouble(ctypes.Structure):
    _fields_ = [("a", ctypes.c_char), ("b", ctypes.c_double)]


class DoublePair(ctypes.Structure):
    _fields_ = [("a", ctypes.c_double * 2)]


class BigEndianDouble(ctypes.BigEndianStructure):
    _fields_ = [("a", ctypes.c_double)]


DOUBLES = [1.0, 2.0, 3.0]
FORMATS = {
    "<d": (lambda: (ctypes.c_double * 3)(), None),
    "T{<d:a:}": (lambda: (OneDouble * 3)(), None),
    "=d": (lambda: struct_buffer("=d", DOUBLES), None),
    "@d": (lambda: struct_buffer("@d", DOUBLES), None),
    "blank d": (lambda: struct_buffer(" d", DOUBLES), None),
    "d newline": (lambda: struct_buffer("d\n", DOUBLES), None),
    "1d": (lambda: struct_buffer("1d", DOUBLES), None),
    "xd": (lambda: struct_buffer("xd", DOUBLES), next_field_at(8)),
    "4xd": (lambda: struct_buffer("4xd", DOUBLES), next_field_at(8)),
    "<xd": (lambda: struct_buffer("<xd", DOUBLES), next_field_at(1)),
    "<4xd": (lambda: struct_buffer("<4xd", DOUBLES), next_field_at(4)),
    "2d": (lambda: struct_buffer("2d", [(1.0, 2.0)] * 3), EXPECTED_END),
    "dd": (lambda: struct_buffer("dd", [(1.0, 2.0)] * 3), EXPECTED_END),
    "x": (lambda: struct_buffer("x", [()] * 3), mismatch("end")),
    "dx": (
        lambda: struct_buffer("dx", DOUBLES),
        "Item size of buffer (9 bytes) does not match size of 'float64_t' (8 bytes)",
    ),
    "!d": (lambda: struct_buffer("!d", DOUBLES), BIG_ENDIAN),
    "=l": (lambda: struct_buffer("=l", [1, 2, 3]), mismatch("'long'")),
    "<Q": (lambda: struct_buffer("<Q", [1, 2, 3]), mismatch("'unsigned long long'")),
    "T{<d:a:<d:b:}": (lambda: (TwoDoubles * 3)(), EXPECTED_END),
    "T{<c:a:7x<d:b:}": (lambda: (CharThenDouble * 3)(), mismatch("'char'")),
    "T{(2)<d:a:}": (lambda: (DoublePair * 3)(), "Expected 0 dimension(s), got 1"),
    "T{>d:a:}": (lambda: (BigEndianDouble * 3)(), BIG_ENDIAN),
    "<g": (
        lambda: (ctypes.c_longdouble * 3)(),
        "Python does not define a standard format string size for long double ('g')..",
    ),
    "<P": (lambda: (ctypes.c_void_p * 3)(), mismatch("a pointer")),
    "<u": (lambda: (ctypes.c_wchar * 3)(), "Does not understand character buffer dtype format string ('u')"),
    "n": (lambda: memoryview(bytes(24)).cast("n"), "Does not understand character buffer dtype format string ('n')"),
    "2-D <d": (lambda: ((ctypes.c_double * 3) * 2)(), wrong_ndim(1, 2)),
}


@pytest.mark.parametrize("make, message", FORMATS.values(), ids=FORMATS.keys())
def test_buffer_formats(make, message):
    array = exporting(make())
    if message is None:
        PID(None, None, array)
    else:
        with pytest.raises(ValueError) as info:
            PID(None, None, array)
        assert str(info.value) == message
        assert added_entries(info.value) == ["tesk.servon.PIDController.__init__"]
    # One request with the flags for a strided, read-only, formatted buffer; one release.
    assert array.log == [REQUEST_FLAGS, "release"]


class RefusesExport:
    def __buffer__(self, flags):
        raise BufferError("no export today")


def test_exporter_refusal_propagates_and_nothing_is_released():
    controller = working(PID)
    before = snapshot(controller)
    array = exporting(RefusesExport())
    with pytest.raises(BufferError, match="no export today") as info:
        controller.compute_control(ramp(3), array, 0.5)
    assert added_entries(info.value) == ["tesk.servon.PIDController.compute_control"]
    assert array.log == [REQUEST_FLAGS]
    assert_unchanged(controller, before)


@pytest.mark.parametrize(
    "call",
    [
        lambda t, c: working(PID).compute_control(t, c, 0.5),
        lambda t, c: working(ADAPTIVE).compute_control(t, c, 0.5),
        lambda t, c: PID(t, c, None),
        lambda t, c: ADAPTIVE(t, c, ramp(3)),
        lambda t, c: PID(t, c, np.zeros(3, np.float32)),
        lambda t, c: working(PID).compute_control(t, c, "no float"),
        lambda t, c: working(PID).compute_control(t, c, 0.5, bogus=1),
        lambda t, c: PID(t, [1.0], c),
    ],
    ids=[
        "compute",
        "adaptive compute",
        "init",
        "adaptive init",
        "init refused",
        "dt refused",
        "binding refused",
        "type test refused",
    ],
)
def test_every_view_is_released_once(call):
    target, current = exporting(None), exporting(None)
    try:
        call(target, current)
    except (TypeError, ValueError):
        pass
    assert len(target.log) == len(current.log)
    assert target.log in ([], [REQUEST_FLAGS, "release"])
    assert current.log in ([], [REQUEST_FLAGS, "release"])


def test_views_are_given_back_before_the_call_returns():
    """NumPy refuses to resize an array while an export (or any other reference) is outstanding."""
    target, current = np.array([1.0, 1.5, 2.0]), np.zeros(3)
    two_d, single = np.zeros((3, 1)), np.zeros(3, np.float32)
    odd = odd_target(PID, [1.0])
    controller = working(PID)
    for bad in (two_d, single):
        with pytest.raises(ValueError):
            controller.compute_control(target, bad, 0.5)
        with pytest.raises(ValueError):
            PID.__new__(PID).__init__(target, current, bad)
        with pytest.raises(ValueError):
            ADAPTIVE(target, current, bad)
    with pytest.raises(TypeError):
        controller.compute_control(odd, current, 0.5)
    controller.compute_control(target, current, 0.5)
    ADAPTIVE(target, current, current).compute_control(target, current, 0.5)
    del bad  # the loop's alias would count as a holder too
    target.resize(6)
    current.resize(6)
    two_d.resize(6)
    single.resize(6)


# --- references -------------------------------------------------------------------------------


def refused_call_cases():
    controller = working(PID)
    adaptive = working(ADAPTIVE)
    target = ramp(3)
    two_d = np.zeros((3, 1))
    single = np.zeros(3, np.float32)
    struct = np.zeros(3, [("a", "f8"), ("b", "f8")])
    dates = np.zeros(3, "M8[D]")
    listed = [1.0, 2.0, 3.0]
    source = (TwoDoubles * 3)()
    exporter = exporting(source)
    refusing = exporting(RefusesExport())
    odd = odd_target(PID, listed)
    return {
        "dimensions": (lambda: controller.compute_control(target, two_d, 0.5), (controller, target, two_d)),
        "dtype": (lambda: PID(target, target, single), (target, single)),
        "struct": (lambda: adaptive.compute_control(struct, target, 0.5), (adaptive, struct, target)),
        "no export": (lambda: controller.compute_control(target, dates, 0.5), (controller, target, dates)),
        "type test": (lambda: ADAPTIVE(target, listed, target), (target, listed)),
        "other exporter": (lambda: PID(None, None, exporter), (exporter, source)),
        "exporter refusal": (lambda: PID(None, refusing, None), (refusing,)),
        "typed local": (lambda: controller.compute_control(odd, target, 0.5), (controller, odd, listed, target)),
    }


@pytest.mark.parametrize("case", list(refused_call_cases()))
def test_refused_calls_keep_reference_counts_flat(flat, case):
    call, watched = refused_call_cases()[case]
    flat(call, *watched)
