"""Hostile Python code in the same process: every case once crashed the interpreter or locked it out.

Each case runs in a fresh interpreter, so a crash shows up as a return code instead of ending the suite.
"""

import subprocess
import sys
import textwrap

import pytest

PICKLE_REFUSAL = "cannot import name PickleError"


def run_hostile(code, *args):
    """Runs `code` in a fresh interpreter with warnings as errors; returns its output lines."""
    done = subprocess.run(
        [sys.executable, "-W", "error", "-c", textwrap.dedent(code), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


# --- objects that Python code replaces and the module formats into messages -------------------


@pytest.mark.parametrize("name", ['b"\\x01" * 64', "10**5000", "1.5", "None"])
def test_pickle_module_name_of_any_type_gives_import_error(name):
    lines = run_hostile(
        f"""
        import sys, types
        import tesk.servon as servon
        fake = types.ModuleType("pickle")
        fake.__name__ = {name}
        sys.modules["pickle"] = fake
        try:
            servon.__pyx_unpickle_PIDController(servon.PIDController, 1, None)
        except ImportError as exc:
            print(exc)
        """
    )
    assert lines == [PICKLE_REFUSAL]


# --- objects found by name at import --------------------------------------------------------

NDARRAY_IMPOSTORS = {
    "same-size slotted class": "class ndarray:\n    __slots__ = tuple('abcdefghij')",
    "subclass of the real type": "class ndarray(numpy.ndarray):\n    pass",
    "a module-level alias": "ndarray = numpy.matrix",
}


@pytest.mark.parametrize("impostor", NDARRAY_IMPOSTORS.values(), ids=NDARRAY_IMPOSTORS.keys())
def test_replaced_ndarray_refuses_the_import_and_a_restored_one_works(impostor):
    lines = run_hostile(
        """
        import sys
        import numpy
        real = numpy.ndarray
        exec(sys.argv[1])
        numpy.ndarray = ndarray
        try:
            import tesk.servon
        except TypeError as exc:
            print(exc)
        numpy.ndarray = real
        import tesk.servon as servon
        controller = servon.PIDController(numpy.ones(2), numpy.ones(2), numpy.ones(2))
        print(controller.compute_control(numpy.ones(2), numpy.zeros(2), 1.0).tolist())
        """,
        impostor,
    )
    assert lines[0].startswith("numpy.ndarray is not the type of NumPy's C API (found ")
    assert lines[1:] == ["[3.0, 3.0]"]
