"""The type stubs of the compiled part of tesk.control: they type-check real usage under mypy
--strict and name exactly what the module has, with the module's own parameter names and defaults."""

import ast
import importlib.resources
import importlib.util
import inspect
import runpy
import textwrap

import pytest

import tesk._control as compiled
import tesk.control as control

USAGE = textwrap.dedent(
    """
    import copy
    import pickle
    from typing import TYPE_CHECKING, assert_type

    import numpy as np
    from numpy.typing import NDArray

    from tesk.control import PID

    pid = PID(2.0, 1.0, 0.1, dt=0.001, output_limits=(-30.0, 30.0), derivative_filter=0.01, shape=(3,))
    u = pid.step(np.ones(3), [0.0, 0.5, 1.0], feedforward=0.5)
    assert_type(u, NDArray[np.float64])
    out = np.empty(3)
    assert_type(pid.step(1.0, 0.0, 0.002, track=u, out=out), NDArray[np.float64])
    pid.reset(output=u)
    pid.kp = np.array([1.0, 2.0, 3.0])
    pid.output_limits = (0.0, None)
    pid.anti_windup = "clamping"
    pid.step(1.0, 0.0, where=np.array([True, False, True]))
    pid.reset(output=0.5, setpoint=1.0, measurement=0.0, feedforward=0.1, where=[True, True, False])
    pid.output_rate_limit, pid.on_invalid, pid.deadband = 100.0, "hold", 0.01
    standard = PID.from_standard(2.0, 0.5, 0.1, n=10, dt=0.01)
    kc, ti, td = standard.standard_form
    p, i, d = pid.terms
    assert_type(pid.integral, NDArray[np.float64])
    assert_type(pid.shape, tuple[int, ...])
    restored: PID = pickle.loads(pickle.dumps(pid))
    twin: PID = copy.deepcopy(restored)

    if TYPE_CHECKING:
        pid.step(1.0)  # type: ignore[call-arg]
        pid.anti_windup = "sometimes"  # type: ignore[assignment]
        PID(1.0, integrator="euler")  # type: ignore[arg-type]
        pid.reset(1.0)  # type: ignore[call-arg]
        text: str = pid.step(1.0, 0.0, 0.1)  # type: ignore[assignment]
    """
)


def stub_tree():
    package = importlib.resources.files("tesk")
    return ast.parse(package.joinpath("_control.pyi").read_text())


def stub_class(tree):
    return next(node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "PID")


def test_usage_runs(tmp_path):
    usage = tmp_path / "usage.py"
    usage.write_text(USAGE)
    runpy.run_path(str(usage), run_name="__main__")


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_usage_passes_mypy_strict(tmp_path, mypy_strict):
    mypy_strict(tmp_path, USAGE)


def test_stub_names_are_the_module_and_type_names():
    tree = stub_tree()
    top = {node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    top |= {node.target.id for node in tree.body
            if isinstance(node, ast.AnnAssign) and ast.unparse(node.annotation) != "TypeAlias"}
    assert top == {name for name in vars(compiled) if not name.startswith("__")}
    members = {node.name for node in stub_class(tree).body if isinstance(node, ast.FunctionDef)}
    real = {name for name in vars(control.PID) if not name.startswith("__")}
    assert members - {"__init__", "__reduce__", "__getitem__"} == real
    assert "__reduce__" in vars(control.PID)


def signature_of(function_node):
    args = function_node.args
    defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
    positional = [(a.arg, d) for a, d in zip(args.args, defaults)][1:]
    keyword = list(zip((a.arg for a in args.kwonlyargs), args.kw_defaults))
    return positional, keyword


@pytest.mark.parametrize("method", ["step", "reset"])
def test_stub_parameters_are_the_methods_parameters(method):
    node = next(n for n in stub_class(stub_tree()).body if isinstance(n, ast.FunctionDef) and n.name == method)
    positional, keyword = signature_of(node)
    real = inspect.signature(getattr(control.PID, method))
    parameters = list(real.parameters.values())[1:]
    kinds = [(p.name, p.kind) for p in parameters]
    assert kinds == [(name, inspect.Parameter.POSITIONAL_OR_KEYWORD) for name, _ in positional] + [
        (name, inspect.Parameter.KEYWORD_ONLY) for name, _ in keyword
    ]
    for (name, default), parameter in zip(positional + keyword, parameters):
        if default is not None:
            assert ast.literal_eval(default) == parameter.default, name


def test_constructor_keywords_and_defaults_are_the_module_ones():
    node = next(n for n in stub_class(stub_tree()).body if isinstance(n, ast.FunctionDef) and n.name == "__init__")
    positional, keyword = signature_of(node)
    names = [name for name, _ in positional + keyword]
    assert names == list(inspect.signature(control.PID).parameters)
    explicit = {name: ast.literal_eval(d) for name, d in positional[1:] + keyword
                if d is not None and not (isinstance(d, ast.Constant) and d.value is Ellipsis)}
    assert repr(control.PID(1.0)) == repr(control.PID(1.0, **explicit))
