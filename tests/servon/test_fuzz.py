"""Random calls at every entry point and random pickled states: only ordinary errors, never a crash.

The values come from a wide pool: numbers of every kind (huge ints, NaN and infinities, bools,
NumPy scalars), strings, None, lists, and NumPy arrays of many dtypes, byte orders, shapes and
layouts (strided, reversed, transposed, broadcast, read-only, unaligned) and ndarray subclasses,
some of which export a foreign buffer or turn arithmetic results into something else.
"""

import gc
import math
import pickle
import struct

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import tesk.servon as servon_module
from .helpers import COMPUTE_PARAMETERS, DOCUMENTED_ERRORS, INIT_PARAMETERS, UNPICKLE_PARAMETERS, ADAPTIVE, FIELD_COUNT, PID, PIDXD, TYPES, controller_type, fields_of, gains, shape_of, working

UNPICKLE = {
    PID: servon_module.__pyx_unpickle_PIDController,
    PIDXD: servon_module.__pyx_unpickle_PIDControllerXd,
    ADAPTIVE: servon_module.__pyx_unpickle_AdaptiveController,
}
ACCEPTED = {
    PID: (0x32B920E, 0xB0BFBFA, 0xA7B7F25),
    PIDXD: (0x32B920E, 0xB0BFBFA, 0xA7B7F25),
    ADAPTIVE: (0xB141BC4, 0xB4FF99B, 0x7E19BD2),
}
ALLOWED = DOCUMENTED_ERRORS
# What pickle.dumps may raise for a field it cannot serialise.
UNPICKLABLE = (pickle.PicklingError, TypeError, AttributeError)

FUZZ = settings(deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])


def assert_ordinary(exc):
    """The error is one of the allowed kinds and no SystemError hides in its chain."""
    assert isinstance(exc, ALLOWED), repr(exc)
    seen = []
    while exc is not None and all(exc is not e for e in seen):
        assert not isinstance(exc, SystemError), repr(exc)
        seen.append(exc)
        exc = exc.__cause__ or exc.__context__


def attempt(call, *args, **kwargs):
    """call(*args, **kwargs), or None when it raised one of the allowed errors."""
    try:
        return call(*args, **kwargs)
    except ALLOWED as exc:
        assert_ordinary(exc)
        return None


# --- ndarray subclasses (module level, so that pickle finds them) -----------------------------


class Plain(np.ndarray):
    """Changes nothing; arithmetic on it gives instances of it."""


class Exporting(np.ndarray):
    """Serves its buffer from another array, whose dtype and shape need not be its own."""

    def __array_finalize__(self, obj):
        self.source = getattr(obj, "source", None)

    def __buffer__(self, flags):
        return memoryview(self.view(np.ndarray) if self.source is None else self.source)


class Deflecting(np.ndarray):
    """NumPy's operators step aside for it, so arithmetic with it has no implementation."""

    __array_ufunc__ = None


class Converting(np.ndarray):
    """A ufunc on it gives another kind of result: a list, an int array, a 0-d or a 3-D array."""

    RESULTS = {
        "subtract": lambda r: r.tolist(),
        "multiply": lambda r: r.astype(np.int64),
        "add": lambda r: r[(0,) * r.ndim] if r.size else r,
        "true_divide": lambda r: r[np.newaxis, np.newaxis],
    }

    def __array_ufunc__(self, ufunc, method, *inputs, out=None, **kwargs):
        inputs = tuple(x.view(np.ndarray) if isinstance(x, np.ndarray) else x for x in inputs)
        if out is not None:
            kwargs["out"] = tuple(o.view(np.ndarray) if isinstance(o, np.ndarray) else o for o in out)
        with np.errstate(all="ignore"):
            result = getattr(ufunc, method)(*inputs, **kwargs)
        if out is not None:
            return out[0]
        if not isinstance(result, np.ndarray):
            return result
        return self.RESULTS.get(ufunc.__name__, lambda r: r)(result)


class SubPID(PID):
    pass


class SubPIDXd(PIDXD):
    pass


class SubAdaptive(ADAPTIVE):
    pass


SUBCLASS = {PID: SubPID, PIDXD: SubPIDXd, ADAPTIVE: SubAdaptive}

# --- arrays -----------------------------------------------------------------------------------

SIMPLE_DTYPES = ["f8", "f4", "f2", "i8", "u1", "?", "c16", "g", "O", "M8[s]", "m8[ms]", "S3", "U2", "V8"]
STRUCTURED_DTYPES = [
    [("a", "f8")],
    [("a", "f8"), ("b", "f8")],
    [("a", "f8", (2,))],
    [("a", "f8", (1,))],
    [("a", [("b", "f8")])],
    [("a", "u1"), ("b", "f8")],
    {"names": ["a"], "formats": ["f8"], "offsets": [8], "itemsize": 16},
    {"names": ["a"], "formats": ["f8"], "offsets": [0], "itemsize": 16},
    {"names": ["a", "b"], "formats": ["u1", "f8"], "offsets": [0, 8], "itemsize": 24},
]
LEAF_DTYPES = ["f8", "<f8", ">f8", "f4", "f2", "g", "i8", "u1", "?", "c16", "S2", "V3"]
# Field names run into the buffer format as ":name:"; NumPy refuses to export a name with a colon.
field_names = st.text(min_size=1, max_size=3)


@st.composite
def structured_dtypes(draw, depth=0):
    """A structured dtype of one to three fields (nested, sub-arrays, padding between and after)."""
    count = draw(st.integers(1, 3))
    names = draw(st.lists(field_names, min_size=count, max_size=count, unique=True))
    formats, offsets, end = [], [], 0
    for _ in names:
        if depth < 2 and draw(st.integers(0, 3)) == 0:
            base = draw(structured_dtypes(depth + 1))
        else:
            base = np.dtype(draw(st.sampled_from(LEAF_DTYPES)))
        shape = draw(st.sampled_from([(), (), (1,), (2,), (2, 1)]))
        field = np.dtype((base, shape)) if shape else base
        end += draw(st.sampled_from([0, 0, 1, 8]))
        formats.append(field)
        offsets.append(end)
        end += field.itemsize
    itemsize = end + draw(st.sampled_from([0, 0, 1, 8]))
    return np.dtype({"names": names, "formats": formats, "offsets": offsets, "itemsize": itemsize})


LAYOUTS = ["contiguous", "step", "reversed", "transposed", "fortran", "broadcast", "readonly", "unaligned"]
SUBCLASSES = [None, Plain, Exporting, Deflecting, Converting]

shapes = hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=4)
fill_numbers = st.one_of(st.floats(), st.floats(-10, 10), st.integers(-300, 300))


def filled(dtype, shape, start, step):
    """An array of `dtype` and `shape` holding start, start + step, ... cast to the dtype."""
    if dtype.names:
        return np.zeros(shape, dtype)
    with np.errstate(all="ignore"):
        values = start + step * np.arange(math.prod(shape), dtype=np.float64)
        if dtype.kind == "V":
            return np.zeros(shape, dtype)
        if dtype.kind in "Mm":
            values = np.nan_to_num(values, posinf=1e9, neginf=-1e9).clip(-1e12, 1e12)
        if dtype.kind in "SU":
            return values.astype(str).astype(dtype).reshape(shape)
        return values.astype(dtype).reshape(shape)


def laid_out(dtype, shape, layout, start, step, broadcast_from):
    """An array of `shape` whose memory is laid out as `layout` says; its values are filled()'s."""
    source = filled(dtype, shape, start, step)
    if layout == "step" and source.ndim:
        wide = filled(dtype, source.shape[:-1] + (2 * source.shape[-1],), start, step)
        wide[..., ::2] = source
        return wide[..., ::2]
    if layout == "reversed" and source.ndim:
        return source[::-1].copy()[::-1]
    if layout == "transposed":
        return source.T.copy().T
    if layout == "fortran":
        return np.asfortranarray(source)
    if layout == "broadcast":
        # Zero strides along the dimensions flagged in `broadcast_from`.
        small = source[tuple(slice(0, 1) if flag else slice(None) for flag, _ in zip(broadcast_from, shape))]
        return np.broadcast_to(small, shape)
    if layout == "readonly":
        source.flags.writeable = False
        return source
    if layout == "unaligned" and not dtype.hasobject:
        raw = np.frombuffer(bytearray(source.nbytes + 1), dtype=np.uint8)[1:]
        unaligned = raw.view(dtype).reshape(shape)
        unaligned[...] = source
        return unaligned
    return source


@st.composite
def arrays(draw, dtypes=None, shape=None, subclasses=SUBCLASSES, byte_orders="<>="):
    """A NumPy array of a random dtype, byte order, shape, layout and class."""
    if dtypes is None:
        dtypes = st.one_of(st.sampled_from(SIMPLE_DTYPES), st.sampled_from(STRUCTURED_DTYPES), structured_dtypes())
    dtype = np.dtype(draw(dtypes)).newbyteorder(draw(st.sampled_from(byte_orders)))
    shape = draw(shapes) if shape is None else shape
    layout = draw(st.sampled_from(LAYOUTS))
    broadcast_from = draw(st.lists(st.booleans(), min_size=len(shape), max_size=len(shape)))
    array = laid_out(dtype, shape, layout, draw(fill_numbers), draw(fill_numbers), broadcast_from)
    subclass = draw(st.sampled_from(subclasses))
    if subclass is not None:
        array = array.view(subclass)
        if subclass is Exporting and draw(st.booleans()):
            array.source = draw(arrays(subclasses=[None]))
    return array


@st.composite
def float64_arrays(draw):
    """Float64 arrays of one or two dimensions, what the typed parameters accept, in every layout."""
    ndim = draw(st.sampled_from([1, 1, 2]))
    shape = tuple(draw(st.lists(st.integers(0, 4), min_size=ndim, max_size=ndim)))
    dtypes = st.sampled_from(["f8", "f8", "f8", [("a", [("b", "f8")])]])
    return draw(arrays(dtypes=dtypes, shape=shape, subclasses=[None, None, None, *SUBCLASSES[1:]]))


# --- scalars and the value pool ---------------------------------------------------------------

NUMPY_SCALARS = {
    "float64": np.float64,
    "float32": np.float32,
    "float16": np.float16,
    "longdouble": np.longdouble,
    "complex128": lambda x: np.complex128(complex(x, 1.0)),
    "int64": lambda x: np.int64(max(min(int(x), 2**63 - 1), -(2**63))) if math.isfinite(x) else np.int64(0),
    "uint8": lambda x: np.uint8(int(x) % 256) if math.isfinite(x) else np.uint8(0),
    "bool": lambda x: np.bool_(x),
    "datetime64": lambda x: np.datetime64(int(x) % 10**9 if math.isfinite(x) else 0, "s"),
    "timedelta64": lambda x: np.timedelta64(int(x) % 10**9 if math.isfinite(x) else 0, "ms"),
}


def numpy_scalar(kind, x):
    with np.errstate(all="ignore"):
        return NUMPY_SCALARS[kind](x)


numbers = st.one_of(
    st.integers(),
    st.sampled_from([2**31, -(2**31) - 1, 2**63, -(2**63) - 1, 2**64, 10**400, *ACCEPTED[PID], *ACCEPTED[ADAPTIVE]]),
    st.floats(),
    st.sampled_from([0.0, -0.0, -1.0, math.nan, math.inf, -math.inf, 5e-324, 1.7976931348623157e308]),
    st.booleans(),
    st.builds(numpy_scalar, st.sampled_from(sorted(NUMPY_SCALARS)), st.floats()),
)
strings = st.one_of(st.text(max_size=4), st.sampled_from(["0.5", "nan", "-inf", "1e400", "kp", "dt"]))
lists = st.one_of(
    st.lists(st.one_of(st.floats(), st.integers(-5, 5), st.none()), max_size=4),
    st.lists(st.lists(st.floats(-5, 5), min_size=2, max_size=2), max_size=3),
)
classes = st.sampled_from([*TYPES, SubPID, SubAdaptive, int, object, np.ndarray, Plain])
values = st.one_of(st.none(), numbers, strings, lists, classes, arrays(), float64_arrays())

# --- (a) random argument lists and keyword dictionaries at every entry point ------------------

JUNK_NAMES = ["x", "", "self", "kp ", "KP", "__pyx_statex", "dt\x00", "é", "args", "kwargs", "𝔡𝔱"]
ALL_NAMES = sorted({*COMPUTE_PARAMETERS, *UNPICKLE_PARAMETERS, *(n for p in INIT_PARAMETERS.values() for n in p)})
names = st.sampled_from(ALL_NAMES + JUNK_NAMES)


def entry_points(n):
    """(callable, parameter names, controller type) for every entry point, on fresh controllers.

    The constructed controllers have gains of extent n; the bare ones have never been initialised.
    """
    points = [(cls, INIT_PARAMETERS[cls], cls) for cls in TYPES]
    points += [(UNPICKLE[cls], UNPICKLE_PARAMETERS, cls) for cls in TYPES]
    for cls in TYPES:
        for controller in (cls(*gains(cls, shape_of(cls, n))), cls.__new__(cls)):
            points += [
                (controller.__init__, INIT_PARAMETERS[cls], cls),
                (controller.compute_control, COMPUTE_PARAMETERS, cls),
                (controller.__setstate__, ("__pyx_state",), cls),
                (controller.__reduce__, (), cls),
            ]
    return points


ENTRY_POINTS = [(params, cls) for _, params, cls in entry_points(1)]

# Values of a parameter's own kind, so that the steps after binding and conversion are reached too.
OWN_KIND = {
    "__pyx_type": classes,
    "__pyx_checksum": st.one_of(st.sampled_from(ACCEPTED[PID] + ACCEPTED[ADAPTIVE]), numbers),
    "__pyx_state": st.one_of(st.none(), st.lists(values, max_size=9).map(tuple)),
    "learning_rate": numbers,
    "max_adjustment": numbers,
    "dt": numbers,
}
native_float64 = st.sampled_from(["f8", "f8", "f8", [("a", [("b", "f8")])]])
usual_classes = [None, None, None, *SUBCLASSES[1:]]


def parameter_value(draw, name, cls, n):
    """Mostly a value of the parameter's kind (for arrays: float64 of the type's dimensions, extent n or 1)."""
    if not draw(st.integers(0, 5)):
        return draw(values)
    if name in OWN_KIND:
        return draw(OWN_KIND[name])
    shape = shape_of(cls, draw(st.sampled_from([n, n, 1])))
    return draw(arrays(dtypes=native_float64, shape=shape, subclasses=usual_classes, byte_orders="<=<=>"))


@st.composite
def calls(draw, n):
    """An entry point index, its positional arguments and its keywords: mostly well formed, some anything."""
    index = draw(st.integers(min_value=0, max_value=len(ENTRY_POINTS) - 1))
    params, cls = ENTRY_POINTS[index]
    if draw(st.integers(0, 3)):
        count = draw(st.integers(min_value=0, max_value=len(params)))
        args = [parameter_value(draw, name, cls, n) for name in params[:count]]
        kwargs = {name: parameter_value(draw, name, cls, n) for name in draw(st.permutations(params[count:]))}
        if draw(st.integers(0, 4)) == 0:
            kwargs[draw(names)] = draw(values)
    else:
        args = draw(st.lists(values, max_size=6))
        kwargs = draw(st.dictionaries(names, values, max_size=3))
    return index, args, kwargs


# An extent for the constructed controllers and the arrays, and a sequence of calls.
call_sequences = st.integers(0, 4).flatmap(lambda n: st.tuples(st.just(n), st.lists(calls(n), min_size=1, max_size=5)))


@settings(FUZZ, max_examples=1000)
@given(n_and_sequence=call_sequences)
def test_random_calls_raise_only_ordinary_errors(n_and_sequence):
    # The calls of one sequence share their controllers: an __init__ or __setstate__ that went
    # through changes what the later compute_control and __reduce__ calls meet.
    n, sequence = n_and_sequence
    points = entry_points(n)
    for index, args, kwargs in sequence:
        attempt(points[index][0], *args, **kwargs)


# --- (b) random states given to __setstate__ and to the reconstruction functions --------------

SELF = object()  # stands for the controller that receives the state


@st.composite
def controllers(draw):
    cls = draw(st.sampled_from(TYPES))
    return working(cls) if draw(st.booleans()) else cls.__new__(cls)


state_items = st.one_of(
    values,
    st.just(SELF),
    controllers(),
    st.tuples(values, values),
    st.dictionaries(st.text(max_size=2), values, max_size=2),
)


@st.composite
def states(draw, cls, shape):
    """A state tuple of N - 1 to N + 2 items: a working controller's with some items replaced, or all random."""
    count = FIELD_COUNT[cls]
    if draw(st.booleans()):
        source = cls(*gains(cls, shape))
        for _ in range(draw(st.integers(0, 2))):
            source.compute_control(np.full(shape, 1.0), np.zeros(shape), 0.5)
        items = list(fields_of(source))
        for position in draw(st.sets(st.integers(0, count - 1), max_size=2)):
            items[position] = draw(state_items)
    else:
        items = [draw(state_items) for _ in range(count)]
    length = draw(st.integers(count - 1, count + 2))
    items = items[:length] + [draw(state_items) for _ in range(length - count)]
    return tuple(items)


def resolved(state, controller):
    return tuple(controller if item is SELF else item for item in state)


def assert_stored(controller, state):
    """The first fields hold the very objects of the state, in state order."""
    stored = fields_of(controller)[: len(state)]
    assert all(a is b for a, b in zip(stored, state))


def exercise(controller, positions, dts):
    """compute_control with each dt, then a recipe that names the family, then a pickle round trip."""
    cls = controller_type(controller)
    for dt in dts:
        attempt(controller.compute_control, *positions, dt)
    recipe = controller.__reduce__()
    assert recipe[0] is UNPICKLE[cls]
    assert recipe[1][:2] == (type(controller), ACCEPTED[cls][0])
    try:
        data = pickle.dumps(controller)
    except UNPICKLABLE:
        return
    try:
        copy = pickle.loads(data)
    except ALLOWED as exc:
        # Only the instance dict may refuse what it took before: its update is fed the unpickled
        # form of the extra item (a read-only array comes back writeable, with unhashable items).
        assert_ordinary(exc)
        assert type(controller) is not cls
        return
    assert type(copy) is type(controller)
    assert [type(item) for item in fields_of(copy)] == [type(item) for item in fields_of(controller)]
    for dt in dts[:1]:
        attempt(copy.compute_control, *positions, dt)


@st.composite
def state_cases(draw):
    cls = draw(st.sampled_from(TYPES))
    n = draw(st.integers(1, 4))
    shape = shape_of(cls, n)
    state = draw(states(cls, shape))
    target_class = draw(st.sampled_from([cls, SUBCLASS[cls]]))
    route = draw(st.sampled_from(["setstate on bare", "setstate on working", "reconstruction"]))
    checksum = draw(st.sampled_from(ACCEPTED[cls]))
    position_shape = draw(st.sampled_from([shape, shape[:-1] + (1,)]))
    positions = [
        draw(arrays(dtypes=st.just("f8"), shape=position_shape, subclasses=[None, Plain], byte_orders="<="))
        for _ in "tc"
    ]
    dts = draw(st.lists(st.one_of(numbers, st.floats(-2, 2)), min_size=1, max_size=3))
    collect = draw(st.booleans())
    return cls, target_class, route, checksum, state, positions, dts, collect


@settings(FUZZ, max_examples=1000)
@given(case=state_cases())
def test_random_states_raise_only_ordinary_errors(case):
    cls, target_class, route, checksum, state, positions, dts, collect = case
    count = FIELD_COUNT[cls]
    if route == "reconstruction":
        state = resolved(state, working(cls))
        controller = attempt(UNPICKLE[cls], target_class, checksum, state)
        if controller is None:
            # Only the extra item, refused by the instance dict's update, may stop a full state.
            assert len(state) < count or (target_class is not cls and len(state) > count)
            return
    else:
        controller = target_class.__new__(target_class) if route == "setstate on bare" else target_class(
            *gains(cls, shape_of(cls))
        )
        state = resolved(state, controller)
        try:
            controller.__setstate__(state)
        except ALLOWED as exc:
            assert_ordinary(exc)
            assert len(state) < count or (target_class is not cls and len(state) > count)
    assert_stored(controller, state[:count])
    if len(state) > count and isinstance(state[count], dict) and target_class is not cls:
        if all(isinstance(key, str) for key in state[count]):
            assert all(vars(controller)[key] is value for key, value in state[count].items())
    exercise(controller, positions, dts)
    if collect:
        # The young generations hold the cycles made here (a controller in its own fields, say).
        del controller, state
        gc.collect(1)


# --- odd layouts compute what plain arrays compute --------------------------------------------


def own_export(array):
    """The array, serving its own memory when it is an Exporting one."""
    if isinstance(array, Exporting):
        array.source = None
    return array


@st.composite
def layout_cases(draw):
    cls = draw(st.sampled_from(TYPES))
    shape = shape_of(cls, draw(st.integers(1, 4)))
    odd = arrays(dtypes=st.just("f8"), shape=shape, subclasses=[None, Plain, Exporting], byte_orders="<=").map(
        own_export
    )
    gain_arrays = [draw(odd) for _ in range(3)]
    rates = [draw(st.floats(-1, 1)), draw(st.floats(-1, 1))] if cls is ADAPTIVE else []
    steps = [
        (draw(odd), draw(odd), draw(st.one_of(st.floats(-1, 1), st.sampled_from([0.0, math.nan, math.inf, 1e-300]))))
        for _ in range(draw(st.integers(1, 4)))
    ]
    return cls, gain_arrays, rates, steps


def plain(array):
    """The same values in a fresh C-contiguous exact ndarray of float64."""
    return np.array(array.view(np.ndarray), dtype=np.float64, order="C")


def outcome(call, *args):
    try:
        return np.asarray(call(*args)).view(np.ndarray)
    except ALLOWED as exc:
        assert_ordinary(exc)
        return type(exc)


@settings(FUZZ, max_examples=500)
@given(case=layout_cases())
def test_odd_layouts_compute_what_plain_arrays_compute(case):
    # Strides, zero strides, read-only and unaligned memory and subclasses that keep their class
    # through the arithmetic (one exports its buffer itself) all give what contiguous arrays give.
    cls, gain_arrays, rates, steps = case
    odd = cls(*gain_arrays, *rates)
    reference = cls(*map(plain, gain_arrays), *rates)
    for target, current, dt in steps:
        got = outcome(odd.compute_control, target, current, dt)
        expected = outcome(reference.compute_control, plain(target), plain(current), dt)
        if isinstance(expected, type):
            assert got is expected
        else:
            np.testing.assert_array_equal(got, expected, strict=True)
    for got, expected in zip(fields_of(odd), fields_of(reference)):
        if isinstance(expected, np.ndarray):
            np.testing.assert_array_equal(plain(got), expected)
        else:
            assert got == expected


@settings(FUZZ, max_examples=50)
@given(n=st.integers(1, 4), exported=st.integers(0, 6))
def test_adaptive_history_is_sized_from_initial_kp_itself(n, exported):
    # The buffer only validates initial_kp; its length is the array's own, whatever it exports.
    kp = np.ones(n).view(Exporting)
    kp.source = np.zeros(exported)
    assert fields_of(ADAPTIVE(kp, kp, kp))[0].shape == (10, n)


# --- buffers in any format the struct module knows --------------------------------------------

STRUCT_CODES = "xcbB?hHiIlLqQnNefdspP"
struct_formats = st.builds(
    lambda order, items: order + "".join(count + code for count, code in items),
    st.sampled_from(["", "@", "=", "<", ">", "!"]),
    st.lists(
        st.tuples(st.sampled_from(["", "", "0", "1", "2", "3"]), st.sampled_from(STRUCT_CODES)), min_size=1, max_size=3
    ),
)


@settings(FUZZ, max_examples=2000)
@given(fmt=struct_formats, length=st.integers(1, 3), cls=st.sampled_from(TYPES))
def test_foreign_buffers_are_accepted_only_as_one_double(fmt, length, cls):
    # An ndarray subclass serves the buffer of CPython's test exporter, whose format can be any
    # struct format: it is either refused with a ValueError or it is one float64 at offset 0.
    testbuffer = pytest.importorskip("_testbuffer")
    assume("0p" not in fmt)  # the test exporter itself crashes on a zero-length Pascal string
    try:
        size = struct.calcsize(fmt)
    except struct.error:
        assume(False)
    assume(size > 0)
    items = struct.unpack(fmt, bytes(size))
    dims = [length] if cls is not PIDXD else [length, 1]
    source = testbuffer.ndarray([items[0] if len(items) == 1 else items] * length, shape=dims, format=fmt)
    array = np.zeros(dims).view(Exporting)
    array.source = source
    try:
        cls(array, array, array)
        accepted = True
    except ValueError as exc:
        assert_ordinary(exc)
        accepted = False
    if accepted:
        assert size == 8 and len(items) == 1 and isinstance(items[0], float)
    if fmt.lstrip("@=<") in ("d", "1d"):
        assert accepted
