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


# --- re-entry without end -------------------------------------------------------------------

# `python -c REENTRY <route> <recursion limit> <thread stack size or 0>`: Python code inside a call
# calls the same entry point again, without end. Each route must end in RecursionError, leave
# reference counts and allocated blocks flat over ten such ends, and leave a working controller.
REENTRY = """
import gc, sys, threading
import numpy as np
import tesk.servon as servon

route, limit, stack_size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sys.setrecursionlimit(limit)
ones, zeros = np.ones(3), np.zeros(3)
armed = True


def again():
    if armed:
        call()


class Gain(np.ndarray):
    def __mul__(self, other):
        again()
        return np.ndarray.__mul__(self, other)


class Target(np.ndarray):
    def __sub__(self, other):
        again()
        return np.ndarray.__sub__(self, other)


class Exporter(np.ndarray):
    def __buffer__(self, flags):
        again()
        return memoryview(np.asarray(self))


class Dict(dict):
    def update(self, other):
        again()


class Sub(servon.PIDController):
    @property
    def __dict__(self):
        if route == "reduce":
            again()
        return Dict()


state = (None,) * 5 + ({},)
grid = np.ones((2, 3))
controller = {
    "pid gain": lambda: servon.PIDController(ones.view(Gain), ones, ones),
    "xd gain": lambda: servon.PIDControllerXd(grid.view(Gain), grid, grid),
    "adaptive target": lambda: servon.AdaptiveController(ones, ones, ones),
    "reduce": lambda: Sub(ones, ones, ones),
    "setstate": lambda: Sub(ones, ones, ones),
}.get(route, lambda: servon.PIDController(ones, ones, ones))()
positions = (grid, grid * 0) if route == "xd gain" else (ones, zeros)
call = {
    "pid gain": lambda: controller.compute_control(ones, zeros, 0.1),
    "xd gain": lambda: controller.compute_control(grid, grid * 0, 0.1),
    "pid target": lambda: controller.compute_control(ones.view(Target), zeros, 0.1),
    "pid export": lambda: controller.compute_control(ones.view(Exporter), zeros, 0.1),
    "adaptive target": lambda: controller.compute_control(ones.view(Target), zeros, 0.1),
    "pid init": lambda: controller.__init__(ones.view(Exporter), ones, ones),
    "adaptive init": lambda: servon.AdaptiveController(ones.view(Exporter), ones, ones),
    "reduce": lambda: controller.__reduce__(),
    "setstate": lambda: controller.__setstate__(state),
    "reconstruction": lambda: servon.__pyx_unpickle_PIDController(Sub, 0x32B920E, state),
}[route]


def end_of_reentry():
    try:
        call()
    except RecursionError as exc:
        return str(exc)
    return "no RecursionError"


def main():
    global armed
    for _ in range(3):
        end_of_reentry()
    watched = (controller, ones, zeros, grid)
    gc.collect()
    counts, blocks = [sys.getrefcount(obj) for obj in watched], sys.getallocatedblocks()
    messages = {end_of_reentry() for _ in range(10)}
    gc.collect()
    print([message.startswith("maximum recursion depth exceeded") for message in messages])
    print([sys.getrefcount(obj) for obj in watched] == counts, sys.getallocatedblocks() - blocks < 10)
    armed = False
    if route not in ("reduce", "setstate", "reconstruction"):
        controller.compute_control(*positions, 0.1)
    print("working")


if stack_size:
    threading.stack_size(stack_size)
    worker = threading.Thread(target=main)
    worker.start()
    worker.join()
else:
    main()
"""

REENTRY_ROUTES = {
    "PIDController, kp.__mul__": "pid gain",
    "PIDControllerXd, kp.__mul__": "xd gain",
    "PIDController, target.__sub__": "pid target",
    "PIDController, target.__buffer__": "pid export",
    "AdaptiveController, target.__sub__": "adaptive target",
    "PIDController.__init__, kp.__buffer__": "pid init",
    "AdaptiveController.__init__, initial_kp.__buffer__": "adaptive init",
    "__reduce__, __dict__": "reduce",
    "__setstate__, __dict__.update": "setstate",
    "reconstruction, __dict__.update": "reconstruction",
}


@pytest.mark.parametrize("limit", [10_000, 1_000_000])
@pytest.mark.parametrize("route", REENTRY_ROUTES.values(), ids=REENTRY_ROUTES.keys())
def test_endless_reentry_ends_in_recursion_error(route, limit):
    assert run_hostile(REENTRY, route, limit, 0) == ["[True]", "True True", "working"]


@pytest.mark.parametrize("route", ["pid gain", "adaptive target", "pid export"])
def test_endless_reentry_on_a_thread_with_a_small_stack(route):
    assert run_hostile(REENTRY, route, 1_000_000, 512 * 1024) == ["[True]", "True True", "working"]
