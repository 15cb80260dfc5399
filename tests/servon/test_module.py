"""The module frame: import, namespace, function objects, types, object lifecycle, the lookup of np."""

import builtins
import gc
import importlib
import inspect
import json
import pydoc
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

from .helpers import ADAPTIVE, FIELD_COUNT, PID, PIDXD, TYPES, fields_of, gains, shape_of

OWN_NAMES = [
    "__builtins__",
    "PIDController",
    "PIDControllerXd",
    "AdaptiveController",
    "np",
    "__pyx_unpickle_PIDController",
    "__pyx_unpickle_PIDControllerXd",
    "__pyx_unpickle_AdaptiveController",
    "__test__",
]
INTERPRETER_NAMES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__path__", "__cached__"}

NUMPY_IMPORT_FAILURE = "numpy.core.multiarray failed to import"
INTERPRETER_CHANGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."


def run_python(code, *args):
    """Runs `code` in a fresh interpreter with warnings as errors; a crash shows up as a return code."""
    return subprocess.run(
        [sys.executable, "-W", "error", "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=300,
    )


def positions(cls, n=3):
    shape = shape_of(cls, n)
    return np.linspace(1.0, 2.0, np.prod(shape)).reshape(shape), np.zeros(shape)


def module_entries(exc):
    """Traceback entries below the test's own frame, as (function name, frame globals)."""
    tb = exc.__traceback__.tb_next
    entries = []
    while tb is not None:
        entries.append((tb.tb_frame.f_code.co_name, tb.tb_frame.f_globals))
        tb = tb.tb_next
    return entries


# --- import and namespace -------------------------------------------------------------------


def test_plain_import_is_silent_with_warnings_as_errors():
    done = run_python("import tesk.servon")
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


def test_namespace_holds_our_entries_in_order_after_the_interpreters():
    done = run_python("import json, tesk.servon; print(json.dumps(list(vars(tesk.servon))))")
    assert done.returncode == 0, done.stderr
    names = json.loads(done.stdout)
    assert [name for name in names if name not in INTERPRETER_NAMES] == OWN_NAMES
    assert names[-len(OWN_NAMES):] == OWN_NAMES


def test_namespace_values(servon):
    namespace = vars(servon)
    assert {name for name in namespace if name not in INTERPRETER_NAMES} == set(OWN_NAMES)
    assert namespace["np"] is sys.modules["numpy"]
    assert namespace["__builtins__"] is builtins
    assert type(namespace["__test__"]) is dict and namespace["__test__"] == {}
    assert [namespace[cls.__name__] for cls in TYPES] == TYPES


def test_import_after_removal_from_module_table_returns_the_same_module(servon):
    saved_types = [servon.PIDController, servon.PIDControllerXd, servon.AdaptiveController]
    saved = sys.modules.pop("tesk.servon")
    try:
        again = importlib.import_module("tesk.servon")
    finally:
        sys.modules["tesk.servon"] = saved
    assert again is saved
    assert [again.PIDController, again.PIDControllerXd, again.AdaptiveController] == saved_types


def test_reload_is_a_no_op(servon):
    before = {name: value for name, value in vars(servon).items() if name in OWN_NAMES}
    assert importlib.reload(servon) is servon
    after = {name: value for name, value in vars(servon).items() if name in OWN_NAMES}
    assert after.keys() == before.keys()
    assert all(after[name] is before[name] for name in before)


def test_second_interpreter_is_refused_and_the_first_keeps_its_module():
    done = run_python(
        """
        import sys
        import _interpreters
        import numpy as np
        import tesk.servon
        interp = _interpreters.create("legacy")
        _interpreters.run_string(interp, '''
        try:
            import tesk.servon
        except ImportError as exc:
            print("ImportError:", exc)
        else:
            print("imported")
        ''')
        _interpreters.destroy(interp)
        assert sys.modules["tesk.servon"] is tesk.servon
        c = tesk.servon.PIDController(np.ones(2), np.ones(2), np.ones(2))
        print(c.compute_control(np.ones(2), np.zeros(2), 1.0).tolist())
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [f"ImportError: {INTERPRETER_CHANGE}", "[3.0, 3.0]"]


def test_exec_step_runs_once_and_refuses_another_module_object():
    # The C API lets us run the exec slots of the module's own definition on an arbitrary module.
    done = run_python(
        """
        import ctypes, types
        import tesk.servon as servon
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.restype = ctypes.c_int
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        definition = api.PyModule_GetDef(servon)
        before = dict(vars(servon))
        assert api.PyModule_ExecDef(servon, definition) == 0
        assert list(vars(servon)) == list(before)
        assert all(value is before[name] for name, value in vars(servon).items())
        try:
            api.PyModule_ExecDef(types.ModuleType("tesk.servon"), definition)
        except RuntimeError as exc:
            print(exc)
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "Module 'servon' has already been imported. Re-initialisation is not supported.\n"


NUMPY_BLOCKERS = {
    "package raises": """
        import pathlib, tempfile
        root = pathlib.Path(tempfile.mkdtemp())
        (root / "numpy").mkdir()
        (root / "numpy" / "__init__.py").write_text(
            "raise ModuleNotFoundError('No module named numpy', name='numpy')")
        sys.path.insert(0, str(root))
        def unblock():
            sys.path.remove(str(root))
            for name in [n for n in sys.modules if n.split('.')[0] == 'numpy']:
                del sys.modules[name]
    """,
    "module table holds None": """
        sys.modules["numpy"] = None
        def unblock():
            del sys.modules["numpy"]
    """,
}


@pytest.mark.parametrize("blocker", NUMPY_BLOCKERS.values(), ids=NUMPY_BLOCKERS.keys())
def test_import_without_numpy_fails_and_a_later_import_starts_afresh(blocker):
    done = run_python(
        "import sys\n"
        + textwrap.dedent(blocker)
        + textwrap.dedent(
            """
            try:
                import tesk.servon
            except ImportError as exc:
                print(exc)
                cause = exc.__cause__
                print(f"{type(cause).__name__}: {cause}" in str(exc), exc.__suppress_context__)
                tb, names = exc.__traceback__, []
                while tb is not None:
                    names.append(tb.tb_frame.f_code.co_name)
                    tb = tb.tb_next
                print(names[-1])
            print("tesk.servon" in sys.modules)
            unblock()
            import numpy, tesk.servon
            print(tesk.servon.np is numpy)
            c = tesk.servon.PIDController(numpy.ones(2), numpy.ones(2), numpy.ones(2))
            print(c.compute_control(numpy.ones(2), numpy.zeros(2), 1.0).tolist())
            """
        )
    )
    assert done.returncode == 0, done.stderr
    message, chained, entry, still_listed, np_bound, result = done.stdout.splitlines()
    assert message.startswith(NUMPY_IMPORT_FAILURE + " (caused by ModuleNotFoundError: ") and message.endswith(")")
    assert chained == "True True"
    assert entry == "init tesk.servon"
    assert (still_listed, np_bound, result) == ("False", "True", "[3.0, 3.0]")


# How the array-API module is made unavailable: (primary numpy._core._multiarray_umath, fallback numpy.core one).
ARRAY_API_SOURCES = {
    "primary missing, fallback present": ("None", "real", True),
    "primary missing, fallback missing": ("None", "None", False),
    "primary fails with plain ImportError": ("blocked", "real", False),
    "_ARRAY_API is not a capsule": ("types.SimpleNamespace(_ARRAY_API=42)", "real", False),
    "_ARRAY_API is a named capsule": ("types.SimpleNamespace(_ARRAY_API=datetime.datetime_CAPI)", "real", False),
}


@pytest.mark.parametrize("primary, fallback, binds", ARRAY_API_SOURCES.values(), ids=ARRAY_API_SOURCES.keys())
def test_numpy_array_api_binding(primary, fallback, binds):
    done = run_python(
        """
        import datetime, importlib.abc, sys, types
        import numpy
        real = sys.modules.pop("numpy._core._multiarray_umath")
        primary, fallback = sys.argv[1:]
        if primary == "blocked":
            class Block(importlib.abc.MetaPathFinder):
                def find_spec(self, name, path=None, target=None):
                    if name == "numpy._core._multiarray_umath":
                        raise ImportError("blocked")
            sys.meta_path.insert(0, Block())
        else:
            sys.modules["numpy._core._multiarray_umath"] = eval(primary)
        sys.modules["numpy.core._multiarray_umath"] = real if fallback == "real" else None
        try:
            import tesk.servon
        except ImportError as exc:
            cause = exc.__cause__
            print(exc)
            print(f"{type(cause).__name__}: {cause}" in str(exc))
        else:
            print("bound", tesk.servon.np is numpy)
        """,
        primary,
        fallback,
    )
    assert done.returncode == 0, done.stderr
    if binds:
        assert done.stdout == "bound True\n"
    else:
        message, named = done.stdout.splitlines()
        assert message.startswith(NUMPY_IMPORT_FAILURE + " (") and named == "True"


# --- function objects -------------------------------------------------------------------------

PID_LOCALS = ("error", "p_term", "i_term", "d_term", "derivative", "control_signal")
ADAPTIVE_LOCALS = ("error", "derivative", "delta_kp", "control_signal")
CONTROL_PARAMETERS = ("self", "target_position", "current_position", "dt")

METHOD_CODE = [
    (cls, name, varnames, argcount)
    for cls, control_locals in ((PID, PID_LOCALS), (PIDXD, PID_LOCALS), (ADAPTIVE, ADAPTIVE_LOCALS))
    for name, varnames, argcount in (
        ("compute_control", CONTROL_PARAMETERS + control_locals, 4),
        ("__reduce_servon__", ("self", "state", "_dict", "use_setstate"), 1),
        ("__setstate_servon__", ("self", "__pyx_state"), 2),
    )
]


@pytest.mark.parametrize(
    "cls, name, varnames, argcount", METHOD_CODE, ids=[f"{c.__name__}.{n}" for c, n, _, _ in METHOD_CODE]
)
def test_method_function_objects(servon, cls, name, varnames, argcount):
    function = vars(cls)[name]
    assert function.__name__ == name
    assert function.__qualname__ == f"{cls.__name__}.{name}"
    assert function.__module__ == "tesk.servon"
    assert function.__globals__ is vars(servon)
    assert function.__code__.co_varnames == varnames
    assert function.__code__.co_argcount == argcount
    assert function.__code__.co_name == name


@pytest.mark.parametrize("cls", TYPES, ids=lambda cls: cls.__name__)
def test_unpickle_function_objects(servon, cls):
    name = f"__pyx_unpickle_{cls.__name__}"
    function = getattr(servon, name)
    assert (function.__name__, function.__qualname__, function.__module__) == (name, name, "tesk.servon")
    assert function.__globals__ is vars(servon)
    assert function.__code__.co_varnames == (
        "__pyx_type",
        "__pyx_checksum",
        "__pyx_state",
        "__pyx_PickleError",
        "__pyx_result",
    )
    assert function.__code__.co_argcount == 3


@pytest.mark.parametrize("cls", TYPES, ids=lambda cls: cls.__name__)
def test_functions_bind_to_instances_like_methods(cls):
    controller, twin = cls(*gains(cls)), cls(*gains(cls))
    for name in ("compute_control", "__reduce_servon__", "__setstate_servon__"):
        bound = getattr(controller, name)
        assert bound.__func__ is vars(cls)[name]
        assert bound.__self__ is controller
    target, current = positions(cls)
    assert np.array_equal(
        controller.compute_control(target, current, 0.5),
        vars(cls)["compute_control"](twin, target, current, 0.5),
    )
    assert "__reduce__" in vars(cls) and "__setstate__" in vars(cls)
    assert cls.__reduce__ is not object.__reduce__


@pytest.mark.parametrize("cls", TYPES, ids=lambda cls: cls.__name__)
def test_signatures_and_help_show_the_parameters(servon, cls):
    compute_control = vars(cls)["compute_control"]
    signatures = {
        compute_control: "(self, target_position, current_position, dt)",
        cls(*gains(cls)).compute_control: "(target_position, current_position, dt)",
        vars(cls)["__reduce_servon__"]: "(self)",
        vars(cls)["__setstate_servon__"]: "(self, __pyx_state)",
        getattr(servon, f"__pyx_unpickle_{cls.__name__}"): "(__pyx_type, __pyx_checksum, __pyx_state)",
    }
    assert {function: str(inspect.signature(function)) for function in signatures} == signatures
    assert "compute_control(self, target_position, current_position, dt)" in pydoc.render_doc(
        cls, renderer=pydoc.plaintext
    )


def test_function_objects_have_no_defaults_and_take_annotations():
    function = PID.compute_control
    assert (function.__defaults__, function.__kwdefaults__, function.__annotations__) == (None, None, {})
    assert function.__annotations__ is function.__annotations__
    try:
        function.__annotations__ = {"dt": float}
        assert inspect.signature(function).parameters["dt"].annotation is float
        with pytest.raises(TypeError, match="__annotations__ must be set to a dict object"):
            function.__annotations__ = [("dt", float)]
    finally:
        function.__annotations__ = None
    assert function.__annotations__ == {}


NON_INSTANCES = {
    "None": lambda cls: None,
    "int": lambda cls: 1,
    "object": lambda cls: object(),
    "other controller type": lambda cls: (PIDXD if cls is PID else PID).__new__(PIDXD if cls is PID else PID),
}


@pytest.mark.parametrize("cls", TYPES, ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("make_self", NON_INSTANCES.values(), ids=NON_INSTANCES.keys())
def test_function_called_with_a_non_instance_raises_type_error(cls, make_self):
    self_value = make_self(cls)
    target, current = positions(cls)
    with pytest.raises(TypeError):
        cls.compute_control(self_value, target, current, 0.5)
    with pytest.raises(TypeError):
        vars(cls)["__reduce_servon__"](self_value)
    with pytest.raises(TypeError):
        vars(cls)["__setstate_servon__"](self_value, None)


# --- types and objects ------------------------------------------------------------------------


@pytest.mark.parametrize("cls", TYPES, ids=lambda cls: cls.__name__)
def test_type_identity_and_layout(cls):
    assert cls.__module__ == "tesk.servon"
    assert cls.__qualname__ == cls.__name__
    assert repr(cls) == f"<class 'tesk.servon.{cls.__name__}'>"
    assert cls.__mro__ == (cls, object)
    assert cls.__doc__ is None
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0
    assert cls.__basicsize__ == object.__basicsize__ + 8 * FIELD_COUNT[cls]
    assert gc.is_tracked(cls.__new__(cls))


@pytest.mark.parametrize("cls", TYPES, ids=lambda cls: cls.__name__)
def test_instances_have_no_attributes_dict_or_weakrefs(cls):
    controller = cls(*gains(cls))
    assert not hasattr(controller, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(controller)
    for name in ("kp", "integral", "previous_error", "error_history", "learning_rate", "label"):
        assert not hasattr(controller, name)
        with pytest.raises(AttributeError):
            setattr(controller, name, 1)


@pytest.mark.parametrize("cls", TYPES, ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, "two"), {"three": 3})])
def test_new_gives_every_field_none(cls, args, kwargs):
    bare = cls.__new__(cls, *args, **kwargs)
    assert type(bare) is cls
    assert bare.__reduce__()[1][2] == (None,) * FIELD_COUNT[cls]


@pytest.mark.parametrize("cls", TYPES, ids=lambda cls: cls.__name__)
def test_python_subclass(cls):
    class Tuned(cls):
        def __init__(self, *args, label):
            super().__init__(*args)
            self.label = label

    tuned, plain = Tuned(*gains(cls), label="axis"), cls(*gains(cls))
    assert tuned.label == "axis"
    target, current = positions(cls)
    assert np.array_equal(tuned.compute_control(target, current, 0.5), plain.compute_control(target, current, 0.5))
    bare = Tuned.__new__(Tuned)
    assert type(bare) is Tuned
    assert fields_of(bare) == (None,) * FIELD_COUNT[cls]
    bare.note = 1
    assert bare.note == 1


# --- traceback entries ------------------------------------------------------------------------

TRACEBACK_CASES = {
    "PIDController.compute_control body": (
        lambda: PID(*gains(PID)).compute_control(np.ones(4), np.ones(3), 0.5),
        ["tesk.servon.PIDController.compute_control"],
    ),
    "PIDController.compute_control binding": (
        lambda: PID(*gains(PID)).compute_control(np.ones(3), np.ones(3)),
        ["tesk.servon.PIDController.compute_control"],
    ),
    "PIDController.compute_control through the class": (
        lambda: PID.compute_control(PID(*gains(PID)), np.ones(4), np.ones(3), 0.5),
        ["tesk.servon.PIDController.compute_control"],
    ),
    "PIDControllerXd.compute_control body": (
        lambda: PIDXD(*gains(PIDXD)).compute_control(np.ones(3), np.ones(3), 0.5),
        ["tesk.servon.PIDControllerXd.compute_control"],
    ),
    "AdaptiveController.compute_control body": (
        lambda: ADAPTIVE(*gains(ADAPTIVE)).compute_control(np.ones(4), np.ones(3), 0.5),
        ["tesk.servon.AdaptiveController.compute_control"],
    ),
    "PIDController.__init__ body": (
        lambda: PID(np.ones(3, dtype=np.int64), None, None),
        ["tesk.servon.PIDController.__init__"],
    ),
    "AdaptiveController.__init__ body": (
        lambda: ADAPTIVE(np.ones((2, 3)), np.ones(3), np.ones(3)),
        ["tesk.servon.AdaptiveController.__init__"],
    ),
    "argument type test": (lambda: PID(1, None, None), []),
}


@pytest.mark.parametrize("call, expected", TRACEBACK_CASES.values(), ids=TRACEBACK_CASES.keys())
def test_failing_call_adds_one_traceback_entry(servon, call, expected):
    with pytest.raises(Exception) as info:
        call()
    # The lambda's own frame comes first; everything after it was added by the module.
    entries = module_entries(info.value)[1:]
    assert [name for name, _ in entries] == expected
    assert all(frame_globals is vars(servon) for _, frame_globals in entries)


# --- the lookup of np -------------------------------------------------------------------------


class StandInNumpy:
    """Records every use of zeros_like and float64 and delegates to numpy."""

    float64 = object()

    def __init__(self):
        self.log = []

    def __getattribute__(self, name):
        if name in ("zeros_like", "float64"):
            object.__getattribute__(self, "log").append(name)
        return object.__getattribute__(self, name)

    def zeros_like(self, *args, **kwargs):
        self.log.append(("call", args, kwargs))
        return np.zeros_like(args[0], dtype=np.float64)


def kinds(log):
    return [entry if isinstance(entry, str) else entry[0] for entry in log]


def assert_init_used(stand_in, kp):
    """The constructor looked np up afresh for each of its four attribute reads and called zeros_like twice."""
    assert kinds(stand_in.log) == [
        "zeros_like",
        "float64",
        "call",
    ] * 2
    for _, args, kwargs in stand_in.log[2::3]:
        assert len(args) == 1 and args[0] is kp
        assert kwargs.keys() == {"dtype"} and kwargs["dtype"] is StandInNumpy.float64


@pytest.mark.parametrize("cls", [PID, PIDXD], ids=lambda cls: cls.__name__)
def test_rebound_np_is_used_on_the_next_call(restore_namespace, cls):
    kp, ki, kd = gains(cls)
    stand_in = StandInNumpy()
    restore_namespace["np"] = stand_in
    controller = cls(kp, ki, kd)
    assert_init_used(stand_in, kp)

    # Rebinding again takes effect at once: the zero-derivative branch reaches the new object.
    later = StandInNumpy()
    restore_namespace["np"] = later
    target, current = positions(cls)
    controller.compute_control(target, current, 0.0)
    assert kinds(later.log) == ["zeros_like", "call"]
    (_, args, kwargs) = later.log[1]
    assert len(args) == 1 and np.array_equal(args[0], target - current) and kwargs == {}


@pytest.mark.parametrize("cls", TYPES, ids=lambda cls: cls.__name__)
def test_deleted_np_makes_init_fail_with_name_error(restore_namespace, cls):
    del restore_namespace["np"]
    with pytest.raises(NameError, match=r"^name 'np' is not defined$"):
        cls(*gains(cls))


@pytest.mark.parametrize("cls", [PID, PIDXD], ids=lambda cls: cls.__name__)
def test_deleted_np_reaches_compute_control_only_without_a_positive_dt(restore_namespace, cls):
    controller = cls(*gains(cls))
    target, current = positions(cls)
    del restore_namespace["np"]
    assert controller.compute_control(target, current, 0.5).shape == target.shape
    for dt in (0.0, -0.5, float("nan")):
        with pytest.raises(NameError, match=r"^name 'np' is not defined$"):
            controller.compute_control(target, current, dt)


def test_np_falls_back_to_builtins(restore_namespace, monkeypatch):
    kp, ki, kd = gains(PID)
    stand_in = StandInNumpy()
    monkeypatch.setattr(builtins, "np", stand_in, raising=False)
    PID(kp, ki, kd)
    assert stand_in.log == []  # the namespace's np comes first
    del restore_namespace["np"]
    PID(kp, ki, kd)
    assert_init_used(stand_in, kp)


# --- garbage collection -----------------------------------------------------------------------


class Witness:
    """A weak-referenceable object that closes a cycle back to a controller."""


def subclass_of(cls):
    return type(f"Sub{cls.__name__}", (cls,), {})


CYCLES = [(cls, position, cls) for cls in TYPES for position in range(FIELD_COUNT[cls])] + [
    (cls, 0, subclass_of(cls)) for cls in TYPES
]


@pytest.mark.parametrize(
    "base, position, cls", CYCLES, ids=[f"{c.__name__}-field{p}" for _, p, c in CYCLES]
)
def test_cycle_through_any_field_is_collected(base, position, cls):
    controller = cls.__new__(cls)
    witness = Witness()
    witness.controller = controller
    state = [None] * FIELD_COUNT[base]
    state[position] = [witness]
    controller.__setstate__(tuple(state))
    alive = weakref.ref(witness)
    del controller, witness, state
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("cls", TYPES, ids=lambda cls: cls.__name__)
def test_controller_holding_itself_is_collected(cls):
    controller = cls.__new__(cls)
    witness = Witness()
    controller.__setstate__((controller, witness) + (None,) * (FIELD_COUNT[cls] - 2))
    alive = weakref.ref(witness)
    del controller, witness
    gc.collect()
    assert alive() is None


def test_long_chain_of_controllers_deallocates():
    done = run_python(
        """
        import tesk.servon as servon
        for cls, count in ((servon.PIDController, 5), (servon.PIDControllerXd, 5), (servon.AdaptiveController, 8)):
            head = None
            for _ in range(200000):
                link = cls.__new__(cls)
                link.__setstate__((head,) + (None,) * (count - 1))
                head = link
            del link
            head = None
        print("done")
        """
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "done\n", "")
