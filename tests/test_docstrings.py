"""Every public callable of tesk.control documents each of its parameters in a numpydoc section,
and documents no parameter it does not have. tesk.servon is left out: its texts are part of the
contract module's fixed surface."""

import dataclasses
import doctest
import enum
import inspect

import pytest
from numpydoc.docscrape import ClassDoc, FunctionDoc

import tesk.control
import tesk.control.dask
import tesk.control.tune


def public_callables():
    """(qualified name, object, owning class or None) of every public function, class and method."""
    found = {}
    modules = [(tesk.control, tesk.control.__all__), (tesk.control.tune, tesk.control.tune.__all__),
               (tesk.control.dask, tesk.control.dask.__all__)]
    for module, names in modules:
        for name in names:
            obj = getattr(module, name)
            if not callable(obj):
                continue
            qualified = f"{module.__name__}.{name}"
            found[qualified] = (obj, None)
            if inspect.isclass(obj) and not issubclass(obj, enum.Enum):
                for member, value in vars(obj).items():
                    function = value.__func__ if isinstance(value, (classmethod, staticmethod)) else value
                    if member.startswith("_") or not callable(function) or inspect.isclass(function):
                        continue
                    found[f"{qualified}.{member}"] = (getattr(obj, member), obj)
    return found


CALLABLES = public_callables()


def documented_names(doc, sections):
    names = set()
    for section in sections:
        for parameter in doc[section]:
            names.update(part.strip().lstrip("*") for part in parameter.name.split(","))
    return names


def documented_parameters(obj):
    """(the parameters documented, the attributes documented: for a result type, its fields)."""
    doc = ClassDoc(obj, config={"show_class_members": False}) if inspect.isclass(obj) else FunctionDoc(obj)
    attributes = documented_names(doc, ["Attributes"]) if dataclasses.is_dataclass(obj) else set()
    return documented_names(doc, ["Parameters", "Other Parameters"]), attributes


def signature_parameters(obj):
    try:
        signature = inspect.signature(obj)
    except ValueError:  # pragma: no cover - every public callable here has a signature
        return set()
    return {name for name, p in signature.parameters.items()
            if name not in ("self", "cls") and not name.startswith("_")}


def test_there_is_something_to_check():
    assert {"tesk.control.PID", "tesk.control.PID.step", "tesk.control.simulate", "tesk.control.Plant.fopdt",
            "tesk.control.tune.rule", "tesk.control.dask.simulate"} <= set(CALLABLES)


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_every_parameter_is_documented_and_no_other(name):
    obj, _ = CALLABLES[name]
    assert obj.__doc__, f"{name} has no docstring"
    if inspect.isclass(obj) and issubclass(obj, enum.Enum):
        return  # an enumeration's members are its documentation
    actual = signature_parameters(obj)
    documented, attributes = documented_parameters(obj)
    assert actual - documented - attributes == set(), f"{name}: parameters without documentation"
    assert documented - actual == set(), f"{name}: documented parameters it does not have"


@pytest.mark.parametrize("name", sorted(name for name, (obj, _) in CALLABLES.items() if ">>>" in (obj.__doc__ or "")))
def test_the_examples_print_what_they_show(name):
    obj, _ = CALLABLES[name]
    parser, runner = doctest.DocTestParser(), doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    test = parser.get_doctest(obj.__doc__, {}, name, None, 0)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0
