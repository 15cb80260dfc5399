"""The type stubs: they type-check real usage under mypy --strict and name exactly what the module has."""

import ast
import importlib.resources
import importlib.util
import runpy
import textwrap

import numpy as np
import pytest

import tesk.servon as servon

# Module attributes that every extension module carries and the stubs leave out.
MODULE_DUNDERS = {
    "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__", "__test__",
}

# Typical use, run for real and type-checked. Under --strict an unused "type: ignore" is itself an
# error, so each ignored line proves that the stubs reject that misuse.
USAGE = textwrap.dedent(
    """
    import pickle
    from typing import TYPE_CHECKING, Any, assert_type

    import numpy as np
    from numpy.typing import NDArray

    from tesk import servon
    from tesk.servon import AdaptiveController, PIDController, PIDControllerXd

    vector: NDArray[np.float64] = np.ones(3)
    grid: NDArray[np.float64] = np.ones((2, 3))

    pid = PIDController(vector, vector, kd=vector)
    assert_type(pid.compute_control(vector, np.zeros(3), 0.01), NDArray[np.float64])
    assert_type(PIDControllerXd(grid, grid, grid).compute_control(grid, grid, dt=1), NDArray[np.float64])
    adaptive = AdaptiveController(vector, vector, vector, learning_rate=0.1)
    u = adaptive.compute_control(target_position=vector, current_position=vector, dt=0.01)
    assert_type(u, NDArray[np.float64])
    recipe = pid.__reduce__()
    assert_type(recipe, tuple[Any, ...])
    pid.__setstate__(recipe[2])
    restored: PIDController = pickle.loads(pickle.dumps(pid))
    assert_type(servon.__pyx_unpickle_PIDController(PIDController, 0x32B920E, None), PIDController)
    assert_type(servon.__pyx_unpickle_PIDControllerXd(PIDControllerXd, 0x32B920E, None), PIDControllerXd)
    assert_type(servon.__pyx_unpickle_AdaptiveController(AdaptiveController, 0xB141BC4, None), AdaptiveController)
    zeros: NDArray[np.float64] = servon.np.zeros(3)

    if TYPE_CHECKING:
        PIDController(vector, vector)  # type: ignore[call-arg]
        PIDControllerXd(grid, grid, "kd")  # type: ignore[arg-type]
        AdaptiveController(vector, vector, vector, learning_rate="fast")  # type: ignore[arg-type]
        pid.compute_control(vector, vector, "0.01")  # type: ignore[arg-type]
        text: str = pid.compute_control(vector, vector, 0.01)  # type: ignore[assignment]
        servon.__pyx_unpickle_PIDController(PIDController, "checksum", None)  # type: ignore[arg-type]
    """
)


def stub_source():
    package = importlib.resources.files("tesk")
    assert package.joinpath("py.typed").is_file()
    return package.joinpath("servon.pyi").read_text()


@pytest.fixture(scope="module")
def stub():
    return ast.parse(stub_source())


def top_level_names(tree):
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.Assign):
            names.update(target.id for target in node.targets if isinstance(target, ast.Name))
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
    return names


def stub_classes(tree):
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_methods(class_node):
    return {node.name: node for node in class_node.body if isinstance(node, ast.FunctionDef)}


def parameters(function_node):
    """[(name, default or None)] of a stub function, in order."""
    args = function_node.args.args
    defaults = [None] * (len(args) - len(function_node.args.defaults)) + function_node.args.defaults
    return [(arg.arg, None if default is None else ast.literal_eval(default)) for arg, default in zip(args, defaults)]


def test_usage_runs(tmp_path):
    usage = tmp_path / "usage.py"
    usage.write_text(USAGE)
    runpy.run_path(str(usage), run_name="__main__")


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_usage_passes_mypy_strict(tmp_path, mypy_strict):
    mypy_strict(tmp_path, USAGE)


def test_stub_names_match_module(stub):
    assert top_level_names(stub) == set(vars(servon)) - MODULE_DUNDERS


@pytest.mark.parametrize("name", ["PIDController", "PIDControllerXd", "AdaptiveController"])
def test_stub_methods_exist_on_type(stub, name):
    real = getattr(servon, name)
    methods = stub_methods(stub_classes(stub)[name])
    assert set(methods) == {"__init__", "compute_control", "__reduce__", "__setstate__"}
    for method in methods:
        assert method in vars(real), method
    assert {m for m in methods if not m.startswith("_")} == {m for m in vars(real) if not m.startswith("_")}
    code = real.compute_control.__code__
    assert [p for p, _ in parameters(methods["compute_control"])] == list(code.co_varnames[: code.co_argcount])


@pytest.mark.parametrize("name", ["PIDController", "PIDControllerXd", "AdaptiveController"])
def test_stub_parameters_are_the_real_keywords(stub, name):
    """Every stub parameter is accepted by keyword, and the stub's defaults are the module's."""
    real = getattr(servon, name)
    methods = stub_methods(stub_classes(stub)[name])
    shape = (2, 3) if name.endswith("Xd") else (3,)
    init = parameters(methods["__init__"])[1:]
    arrays = {p: np.full(shape, 0.5) for p, default in init if default is None}
    controller = real(**arrays)
    explicit = real(**arrays, **{p: default for p, default in init if default is not None})
    assert repr(controller.__reduce__()[2]) == repr(explicit.__reduce__()[2])
    names = [p for p, _ in parameters(methods["compute_control"])[1:]]
    values = dict(zip(names, [np.ones(shape), np.zeros(shape), 0.1]))
    assert np.array_equal(controller.compute_control(**values), explicit.compute_control(**values))


@pytest.mark.parametrize("name", ["PIDController", "PIDControllerXd", "AdaptiveController"])
def test_stub_reconstruction_functions_match(stub, name):
    function = getattr(servon, f"__pyx_unpickle_{name}")
    node = next(n for n in stub.body if isinstance(n, ast.FunctionDef) and n.name == function.__name__)
    code = function.__code__
    assert [p for p, _ in parameters(node)] == list(code.co_varnames[: code.co_argcount])
    assert ast.unparse(node.returns) == name
