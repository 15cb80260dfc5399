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


def function_slot_count():
    import tesk.servon as servon

    size = type(servon.PIDController.compute_control).__basicsize__
    return (size - object.__basicsize__) // 8


SHARED_IMPOSTORS = {
    "same-size class as the function type": (
        "tesk_function",
        "type('tesk_function', (), {'__slots__': tuple(f's{i}' for i in range(int(sys.argv[2])))})",
    ),
    "built-in type as the function type": ("tesk_function", "types.FunctionType"),
    "subclass of type as the metatype": ("tesk_metatype", "type('tesk_metatype', (type,), {})"),
    "not a type": ("tesk_metatype", "42"),
}


@pytest.mark.parametrize("name, impostor", SHARED_IMPOSTORS.values(), ids=SHARED_IMPOSTORS.keys())
def test_shared_type_impostor_is_refused_and_the_real_type_is_made_afterwards(name, impostor):
    lines = run_hostile(
        """
        import gc, sys, types
        shared = types.ModuleType("_tesk_shared_types_v2")
        setattr(shared, sys.argv[1], eval(sys.argv[3]))
        sys.modules["_tesk_shared_types_v2"] = shared
        try:
            import tesk.servon
        except TypeError as exc:
            print(exc)
        gc.collect()
        del sys.modules["_tesk_shared_types_v2"]
        import numpy, tesk.servon as servon
        controller = servon.PIDController(numpy.ones(2), numpy.ones(2), numpy.ones(2))
        print(controller.compute_control(numpy.ones(2), numpy.zeros(2), 1.0).tolist())
        gc.collect()
        """,
        name,
        function_slot_count(),
        impostor,
    )
    assert lines[0].startswith(f"Shared type _tesk_shared_types_v2.{name} is not the type this module creates")
    assert lines[1:] == ["[3.0, 3.0]"]


def test_function_type_made_from_python_with_the_shared_metatype_is_refused():
    # The exec step runs again after a failed import and meets what Python code left meanwhile.
    lines = run_hostile(
        """
        import gc, sys
        import numpy
        real = numpy.ndarray
        numpy.ndarray = numpy.matrix
        try:
            import tesk.servon
        except TypeError:
            pass
        numpy.ndarray = real
        shared = sys.modules["_tesk_shared_types_v2"]
        genuine = shared.tesk_function
        slots = tuple(f"s{i}" for i in range(int(sys.argv[1])))
        shared.tesk_function = type(genuine)("tesk_function", (), {"__slots__": slots})
        try:
            import tesk.servon
        except TypeError as exc:
            print(exc)
        try:
            type("sub", (genuine,), {})
        except TypeError as exc:
            print(exc)
        shared.tesk_function = genuine
        import tesk.servon as servon
        print(type(servon.PIDController.compute_control) is genuine)
        gc.collect()
        """,
        function_slot_count(),
    )
    assert lines == [
        "Shared type _tesk_shared_types_v2.tesk_function is not the type this module creates"
        " (found a _tesk_shared_types_v2.tesk_metatype object), try recompiling",
        "type '_tesk_shared_types_v2.tesk_function' is not an acceptable base type",
        "True",
    ]


# --- interpreters ---------------------------------------------------------------------------


def test_failed_import_in_a_subinterpreter_leaves_the_module_to_the_next_interpreter():
    lines = run_hostile(
        """
        import builtins
        import _interpreters
        interp = _interpreters.create("legacy")
        _interpreters.run_string(interp, '''
        import os, sys
        sys.modules["numpy"] = None
        try:
            import tesk.servon
        except ImportError as exc:
            os.write(1, str(exc).split(" (")[0].encode() + b"\\\\n")
        ''')
        _interpreters.destroy(interp)

        import numpy, tesk.servon as servon
        print(servon.__builtins__ is builtins, servon.np is numpy)
        controller = servon.PIDController(numpy.ones(2), numpy.ones(2), numpy.ones(2))
        print(controller.compute_control(numpy.ones(2), numpy.zeros(2), 1.0).tolist())

        # The interpreter whose import succeeded owns the module from now on.
        interp = _interpreters.create("legacy")
        _interpreters.run_string(interp, '''
        import os
        try:
            import tesk.servon
        except ImportError as exc:
            os.write(1, str(exc).encode() + b"\\\\n")
        ''')
        _interpreters.destroy(interp)
        """
    )
    assert lines == [
        "numpy.core.multiarray failed to import",
        "True True",
        "[3.0, 3.0]",
        "Interpreter change detected - this module can only be loaded into one interpreter per process.",
    ]
