"""The input rule shared by tesk.control's Python side: real numbers and arrays only, TypeError for
the wrong kind, ValueError for the wrong value, in the words of the compiled PID's checks."""

import numpy as np
import pytest

from tesk.control._arrays import broadcast_loops, loop_shape, real_array, real_number, whole_array


class Numbers:
    """An array-like that NumPy reads through __array__."""

    def __array__(self, dtype=None, copy=None):
        return np.array([1.0, 2.0])


class Broken:
    def __array__(self, dtype=None, copy=None):
        raise RuntimeError("no")


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        ("3", TypeError, r"^x must be a real number or an array of real numbers, not str$"),
        (b"3", TypeError, r"not bytes$"),
        (None, TypeError, r"not NoneType$"),
        (1 + 2j, TypeError, r"not complex$"),
        (np.array([1.0, 2.0]) * 1j, TypeError, r"not an array of complex128$"),
        (np.array([1.5, 2], dtype=object), TypeError, r"not an array of object$"),
        (np.array(["1"]), TypeError, r"not an array of <U1$"),
        ([1.0, "a"], TypeError, r"not list$"),
        (np.array([1], dtype="datetime64[s]"), TypeError, r"not an array of datetime64\[s\]$"),
        (Broken(), TypeError, r"not Broken$"),
        ({1: 2}, TypeError, r"not dict$"),
        ([[1.0, 2.0], [3.0]], ValueError, r"^x is not a valid array of real numbers: .*inhomogeneous"),
    ],
)
def test_real_array_refuses_what_is_not_real_numbers(value, error, message):
    with pytest.raises(error, match=message):
        real_array("x", value)


@pytest.mark.parametrize(
    ("value", "expected"),
    [(True, 1.0), (3, 3.0), (np.float32(0.5), 0.5), ([1, 2], [1.0, 2.0]), (np.arange(3, dtype=np.uint8), [0, 1, 2]),
     (Numbers(), [1.0, 2.0]), (np.array([[1.0, 2.0]]).T, [[1.0], [2.0]])],
)
def test_real_array_takes_real_numbers_as_private_float64(value, expected):
    array = real_array("x", value)
    assert type(array) is np.ndarray and array.dtype == np.float64 and array.flags.c_contiguous
    assert array.tolist() == expected
    if isinstance(value, np.ndarray):
        assert not np.shares_memory(array, value)


def test_real_array_without_copy_reads_the_callers_float64_array():
    value = np.array([1.0, 2.0])
    assert real_array("x", value, copy=False) is value
    assert real_array("x", value) is not value


@pytest.mark.parametrize(
    ("checks", "value", "message"),
    [
        ({"finite": True}, [1.0, np.nan], r"^x must be finite$"),
        ({"finite": True}, [np.inf], r"^x must be finite$"),
        ({"positive": True}, [1.0, 0.0], r"^x must be > 0$"),
        ({"positive": True}, [np.nan], r"^x must be > 0$"),
        ({"finite": True, "positive": True}, [np.inf], r"^x must be finite and > 0$"),
        ({"non_negative": True}, [-1e-300], r"^x must be >= 0$"),
        ({"finite": True, "non_negative": True}, [np.nan], r"^x must be finite and >= 0$"),
    ],
)
def test_requirements_name_the_argument(checks, value, message):
    with pytest.raises(ValueError, match=message):
        real_array("x", value, **checks)
    assert real_array("x", [np.inf], positive=True)[0] == np.inf


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [("1", TypeError, "dt must be a real number"), ([1.0, 2.0], ValueError, r"single number, not an array of shape \(2,\)"),
     (0.0, ValueError, "dt must be finite and > 0")],
)
def test_real_number(value, error, message):
    assert real_number("dt", np.array(0.25), finite=True, positive=True) == 0.25
    with pytest.raises(error, match=message):
        real_number("dt", value, finite=True, positive=True)


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        (1.5, TypeError, r"^delay must be an int or an array of ints, not float$"),
        ([1.5, 2], TypeError, r"not list$"),
        (np.array([1.0, 2.0]), TypeError, r"not an array of float64$"),
        (np.array([1, 2], dtype=object), TypeError, r"not an array of object$"),
        ("3", TypeError, r"not str$"),
        (True, TypeError, r"not bool$"),
        (np.array([True]), TypeError, r"not an array of bool$"),
        (2**64, ValueError, r"too large"),
        (np.array([2**63], dtype=np.uint64), ValueError, r"too large"),
        ([0, -1], ValueError, r"^delay must be >= 0$"),
    ],
)
def test_whole_array(value, error, message):
    assert whole_array("delay", [np.int8(1), 2], non_negative=True).tolist() == [1, 2]
    with pytest.raises(error, match=message):
        whole_array("delay", value, non_negative=True)


@pytest.mark.parametrize(
    ("shape", "expected"),
    [(3, (3,)), (np.int64(3), (3,)), ((2, 3), (2, 3)), ([2], (2,)), ((np.int32(2), 0), (2, 0)), ((), ()),
     (np.array([2, 3]), (2, 3))],
)
def test_loop_shape_takes_ints(shape, expected):
    assert loop_shape(shape) == expected


@pytest.mark.parametrize(
    ("shape", "error", "message"),
    [
        ((2.7,), TypeError, r"^shape must be a tuple of ints, not a tuple holding float$"),
        (2.0, TypeError, r"not float$"),
        ("3", TypeError, r"not str$"),
        ((True,), TypeError, r"holding bool$"),
        (None, TypeError, r"not NoneType$"),
        ((2, -1), ValueError, r"^shape must not have negative dimensions$"),
        ((2**40, 2**40), ValueError, r"^shape is too large$"),
    ],
)
def test_loop_shape_refuses_the_rest(shape, error, message):
    with pytest.raises(error, match=message):
        loop_shape(shape)


def test_broadcast_loops_names_the_part_that_does_not_fit():
    assert broadcast_loops([("A", (3, 1)), ("B", (4,)), ("D", ())]) == (3, 4)
    assert broadcast_loops([("A", ()), ("B", (1,))], shape=(5,)) == (5,)
    with pytest.raises(ValueError, match=r"^C has loop shape \(4,\), which does not broadcast with B's loop shape \(3,\)$"):
        broadcast_loops([("A", ()), ("B", (3,)), ("C", (4,))])
    with pytest.raises(ValueError, match=r"loop shape \(3,\), which does not broadcast to shape=\(2,\)"):
        broadcast_loops([("B", (3,))], shape=2)
    with pytest.raises(ValueError, match=r"loop shape \(2, 3\), which does not broadcast to shape=\(3,\)"):
        broadcast_loops([("B", (2, 3))], shape=(3,))


# ---------------------------------------------------------------------------------------------
# One rule at every entry point: the same input gives the same kind of exception everywhere.


def _pair(n=2):
    from tesk.control import PID, Plant

    return PID(1.0, dt=0.1, shape=n), Plant([[0.5]], [1.0], [1.0], dt=0.1, shape=n)


def _entries():
    from tesk.control import PID, Plant, simulate
    from tesk.control.tune import RelayExperiment

    return {
        "PID(kp)": lambda v: PID(v, shape=2),
        "PID.step(setpoint)": lambda v: PID(1.0, dt=0.1, shape=2).step(v, 0.0),
        "PID.from_standard(kc)": lambda v: PID.from_standard(v),
        "Plant(A)": lambda v: Plant(v, [1.0], [1.0], dt=0.1),
        "Plant(D)": lambda v: Plant([[0.5]], [1.0], [1.0], v, dt=0.1, delay=1),
        "Plant(dt)": lambda v: Plant([[0.5]], [1.0], [1.0], dt=v),
        "Plant(delay)": lambda v: Plant([[0.5]], [1.0], [1.0], dt=0.1, delay=v),
        "Plant.fopdt(L)": lambda v: Plant.fopdt(1.0, 1.0, v, 0.1),
        "simulate(setpoint)": lambda v: simulate(*_pair(), v, 5),
        "simulate(noise)": lambda v: simulate(*_pair(), 1.0, 5, noise=v),
        "simulate(settling_band)": lambda v: simulate(*_pair(), 1.0, 5, settling_band=v),
        "RelayExperiment(setpoint)": lambda v: RelayExperiment(v, 1.0, dt=0.1),
        "RelayExperiment(dt)": lambda v: RelayExperiment(1.0, 1.0, dt=v),
        "RelayExperiment.step(measurement)": lambda v: RelayExperiment(np.ones(2), 1.0, dt=0.1).step(v),
    }


INPUTS = {
    "numeric string": ("3", TypeError),
    "bytes": (b"3", TypeError),
    "complex": (1 + 2j, TypeError),
    "complex array": (np.ones(2) * 1j, TypeError),
    "object array": (np.array([1.5, 2], dtype=object), TypeError),
    "string array": (np.array(["1", "2"]), TypeError),
    "ragged": ([[1.0, 2.0], [3.0]], ValueError),
}


@pytest.mark.parametrize("entry", list(_entries()))
@pytest.mark.parametrize("given", list(INPUTS))
def test_every_entry_point_refuses_alike(entry, given):
    value, error = INPUTS[given]
    with pytest.raises(error):
        _entries()[entry](value)


@pytest.mark.parametrize("shape", [(2.7,), "3", (2, "3"), 2.0])
def test_every_loop_shape_is_ints(shape):
    from tesk.control import PID, Plant
    from tesk.control.tune import RelayExperiment

    for make in (lambda: PID(1.0, shape=shape), lambda: Plant([[0.5]], [1.0], [1.0], dt=0.1, shape=shape),
                 lambda: RelayExperiment(1.0, 1.0, dt=0.1, shape=shape)):
        with pytest.raises(TypeError, match="shape must be a tuple of ints"):
            make()
