"""Tuning rules: from a process model, or an ultimate gain and period, to PI and PID gains per loop,
in the standard form (kc, ti, td, n) and the parallel form that tesk.control.PID takes."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, Literal, NotRequired, TypedDict

import numpy as np
from numpy.typing import NDArray

from tesk.control.tune.fit import FopdtFit, SopdtFit
from tesk.control.tune.models import Fopdt, Sopdt, Ultimate, ultimate_of

Array = NDArray[np.float64]
RULES = ("simc", "amigo", "lambda", "ziegler_nichols", "tyreus_luyben", "cohen_coon")


class ParallelGains(TypedDict):
    """The keywords of tesk.control.PID that a rule sets."""

    kp: Array
    ki: Array
    kd: Array
    derivative_filter: Array
    setpoint_weight: Array
    derivative_weight: NotRequired[Array]


class StandardGains(TypedDict):
    kc: Array
    ti: Array
    td: Array
    n: Array


@dataclass(frozen=True)
class Tuning:
    """Per-loop gains of one rule.

    Attributes
    ----------
    rule : str
        The rule's name.
    controller : str
        'PI' or 'PID'.
    parallel : dict
        kp, ki, kd and derivative_filter, ready for ``PID(**parallel, dt=...)``.
    standard : dict
        kc, ti, td and n of u = kc·(e + (1/ti)·∫e dt + td·de/dt), the derivative filtered by td/n.
    """

    rule: str
    controller: str
    parallel: ParallelGains
    standard: StandardGains


def _array(value: Any, name: str) -> Array:
    try:
        array = np.array(value, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must be real numbers or an array of them") from error
    return array


def _checked(name: str, value: Array, *, positive: bool = False, nonzero: bool = False,
             nonnegative: bool = False) -> Array:
    # NaN marks a loop its identification could not handle: it passes through as NaN gains.
    known = value[~np.isnan(value)]
    if np.any(np.isinf(known)):
        raise ValueError(f"{name} must be finite")
    if nonzero and np.any(known == 0):
        raise ValueError(f"{name} must be nonzero")
    if positive and np.any(known <= 0):
        raise ValueError(f"{name} must be > 0")
    if nonnegative and np.any(known < 0):
        raise ValueError(f"{name} must be >= 0")
    return value


def _describe(model: Any, estimate: str) -> Fopdt | Sopdt | Ultimate:
    """The model as one of the three descriptions, checked; a relay result gives the estimate asked for."""
    if hasattr(model, "describing_function") and hasattr(model, "model"):
        if estimate not in ("model", "describing_function"):
            raise ValueError(f"estimate must be 'model' or 'describing_function', got {estimate!r}")
        model = model.model if estimate == "model" else model.describing_function
    if isinstance(model, (FopdtFit, Fopdt)):
        parts = {"K": model.K, "T": model.T, "L": model.L}
    elif isinstance(model, (SopdtFit, Sopdt)):
        parts = {"K": model.K, "T1": model.T1, "T2": model.T2, "L": model.L}
    elif isinstance(model, Ultimate):
        parts = {"ku": model.ku, "tu": model.tu}
    elif isinstance(model, Mapping):
        parts = dict(model)
    elif isinstance(model, tuple) and len(model) in (2, 3, 4):
        parts = dict(zip({2: ("ku", "tu"), 3: ("K", "T", "L"), 4: ("K", "T1", "T2", "L")}[len(model)], model))
    else:
        raise TypeError("model must be a fit result, a relay result, (K, T, L), (K, T1, T2, L) or (ku, tu)")
    keys = set(parts)
    if keys not in ({"K", "T", "L"}, {"K", "T1", "T2", "L"}, {"ku", "tu"}):
        raise ValueError(f"model must name K, T, L or K, T1, T2, L or ku, tu, got {sorted(keys)}")
    arrays = {key: _array(value, key) for key, value in parts.items()}
    try:
        shape = np.broadcast_shapes(*(a.shape for a in arrays.values()))
    except ValueError:
        raise ValueError("model: " + ", ".join(f"{k} has shape {a.shape}" for k, a in arrays.items())
                         + ", which do not broadcast together") from None
    arrays = {key: np.broadcast_to(a, shape).copy() for key, a in arrays.items()}
    if "ku" in arrays:
        return Ultimate(_checked("ku", arrays["ku"], nonzero=True), _checked("tu", arrays["tu"], positive=True))
    gain = _checked("K", arrays["K"], nonzero=True)
    delay = _checked("L", arrays["L"], nonnegative=True)
    if "T" in arrays:
        return Fopdt(gain, _checked("T", arrays["T"], positive=True), delay)
    t1, t2 = _checked("T1", arrays["T1"], positive=True), _checked("T2", arrays["T2"], nonnegative=True)
    return Sopdt(gain, np.maximum(t1, t2), np.minimum(t1, t2), delay)


def _first_order(model: Fopdt | Sopdt | Ultimate, name: str) -> Fopdt:
    if isinstance(model, Ultimate):
        raise ValueError(f"rule {name!r} needs a process model (a fit, (K, T, L) or a relay result's "
                         "model estimate), not an ultimate gain and period")
    if isinstance(model, Sopdt):
        # Skogestad's half rule: half of the smaller lag goes to the time constant, half to the dead time.
        return Fopdt(model.K, model.T1 + model.T2 / 2, model.L + model.T2 / 2)
    return model


def _needs_delay(model: Fopdt, name: str) -> None:
    if np.any(model.L == 0):
        raise ValueError(f"L must be > 0 for rule {name!r}")


def _simc(model: Fopdt | Sopdt | Ultimate, controller: str, tau_c: Any) -> tuple[Array, Array, Array]:
    if isinstance(model, Sopdt) and controller == "PID":
        gain, lag, second, delay = model.K, model.T1, model.T2, model.L
    elif controller == "PID":
        raise ValueError("controller 'PID' with rule 'simc' needs a second-order model (fit_sopdt or "
                         "(K, T1, T2, L)); a first-order model gives a PI")
    else:
        first = _first_order(model, "simc")
        gain, lag, second, delay = first.K, first.T, np.zeros_like(first.T), first.L
    closed = delay if tau_c is None else _checked("tau_c", _array(tau_c, "tau_c"), positive=True)
    if np.any(closed + delay == 0):
        raise ValueError("tau_c must be > 0 where L = 0")
    # The series form kc'·(1 + 1/(ti'·s))·(1 + td'·s) into the standard one.
    kc1 = lag / (gain * (closed + delay))
    ti1 = np.minimum(lag, 4 * (closed + delay))
    td1 = second
    return kc1 * (1 + td1 / ti1), ti1 + td1, td1 * ti1 / (ti1 + td1)


def _amigo(model: Fopdt, controller: str) -> tuple[Array, Array, Array, Array]:
    gain, lag, delay = model.K, model.T, model.L
    normalised = delay / (delay + lag)
    weight = np.where(normalised > 0.5, 1.0, 0.0)
    if controller == "PI":
        kc = 0.15 / gain + (0.35 - delay * lag / (delay + lag) ** 2) * lag / (gain * delay)
        ti = 0.35 * delay + 13 * delay * lag**2 / (lag**2 + 12 * delay * lag + 7 * delay**2)
        return kc, ti, np.zeros_like(kc), weight
    kc = (0.2 + 0.45 * lag / delay) / gain
    ti = (0.4 * delay + 0.8 * lag) / (delay + 0.1 * lag) * delay
    td = 0.5 * delay * lag / (0.3 * delay + lag)
    return kc, ti, td, weight


def _lambda(model: Fopdt, controller: str, tau_c: Any) -> tuple[Array, Array, Array]:
    gain, lag, delay = model.K, model.T, model.L
    closed = lag if tau_c is None else _checked("tau_c", _array(tau_c, "tau_c"), positive=True)
    if controller == "PI":
        return lag / (gain * (closed + delay)), lag.copy(), np.zeros_like(lag)
    return ((lag + delay / 2) / (gain * (closed + delay / 2)), lag + delay / 2,
            lag * delay / (2 * lag + delay))


def _ziegler_nichols_step(model: Fopdt, controller: str) -> tuple[Array, Array, Array]:
    slope = model.K * model.L / model.T
    if controller == "PI":
        return 0.9 / slope, 3 * model.L, np.zeros_like(slope)
    return 1.2 / slope, 2 * model.L, model.L / 2


def _ultimate(model: Fopdt | Sopdt | Ultimate, name: str) -> Ultimate:
    if isinstance(model, Ultimate):
        return model
    if np.any(model.L == 0):
        raise ValueError(f"L must be > 0 for rule {name!r} (without dead time the loop has no ultimate gain)")
    return ultimate_of(model)


def rule(name: str, model: Any, *, controller: Literal["PI", "PID"] = "PI", tau_c: Any = None, n: Any = 10.0,
         method: Literal["step", "ultimate"] | None = None,
         estimate: Literal["model", "describing_function"] = "model") -> Tuning:
    """Gains per loop from a tuning rule for a model.

    Parameters
    ----------
    name : str
        The rule, one of `RULES`: 'simc', 'amigo', 'lambda', 'ziegler_nichols', 'tyreus_luyben',
        'cohen_coon'.
    model : FopdtFit, SopdtFit, RelayResult, Fopdt, Sopdt, Ultimate or tuple
        A fit result, a relay result (its ``estimate``), (K, T, L), (K, T1, T2, L), (ku, tu) or
        the models' dataclasses; each value scalar or per loop.
    controller : {'PI', 'PID'}
        The controller to tune.
    tau_c : float or array_like, optional
        SIMC's closed-loop time constant (default L) and the lambda rule's λ (default T).
    n : float or array_like, default 10.0
        The derivative filter's divisor: Tf = td/n.
    method : {'step', 'ultimate'}, optional
        Ziegler and Nichols' step-response or ultimate form; default: the ultimate form for an
        ultimate gain or relay result, else the step form.
    estimate : {'model', 'describing_function'}
        Which estimate of a relay result to tune from.

    Returns
    -------
    Tuning
        The gains per loop, in the parallel and the standard form.

    Raises
    ------
    TypeError
        If the model is not one of the forms above or a value is not real.
    ValueError
        If the rule is unknown, a value is out of range, or the rule cannot tune this model.

    Examples
    --------
    >>> from tesk.control import tune
    >>> gains = tune.rule("simc", (2.0, 10.0, 1.0))
    >>> float(gains.parallel["kp"]), float(gains.standard["ti"])
    (2.5, 8.0)
    """
    if name not in RULES:
        raise ValueError(f"name must be one of {', '.join(map(repr, RULES))}, got {name!r}")
    if controller not in ("PI", "PID"):
        raise ValueError(f"controller must be 'PI' or 'PID', got {controller!r}")
    filter_ratio = _checked("n", _array(n, "n"), positive=True)
    relay = hasattr(model, "describing_function")
    described = _describe(model, estimate)
    weight: Array | None = None
    if name == "simc":
        kc, ti, td = _simc(described, controller, tau_c)
    elif name == "amigo":
        first = _first_order(described, name)
        _needs_delay(first, name)
        kc, ti, td, weight = _amigo(first, controller)
    elif name == "lambda":
        kc, ti, td = _lambda(_first_order(described, name), controller, tau_c)
    elif name == "cohen_coon":
        first = _first_order(described, name)
        _needs_delay(first, name)
        ratio = first.L / first.T
        scale = first.T / (first.K * first.L)
        if controller == "PI":
            kc, ti, td = scale * (0.9 + ratio / 12), first.L * (30 + 3 * ratio) / (9 + 20 * ratio), 0 * ratio
        else:
            kc = scale * (4 / 3 + ratio / 4)
            ti, td = first.L * (32 + 6 * ratio) / (13 + 8 * ratio), 4 * first.L / (11 + 2 * ratio)
    elif name == "ziegler_nichols":
        form = method or ("ultimate" if isinstance(described, Ultimate) or relay else "step")
        if form not in ("step", "ultimate"):
            raise ValueError(f"method must be 'step' or 'ultimate', got {form!r}")
        if form == "step":
            first = _first_order(described, name)
            _needs_delay(first, name)
            kc, ti, td = _ziegler_nichols_step(first, controller)
        else:
            point = _ultimate(described, name)
            if controller == "PI":
                kc, ti, td = 0.45 * point.ku, point.tu / 1.2, 0 * point.tu
            else:
                kc, ti, td = 0.6 * point.ku, point.tu / 2, point.tu / 8
    else:
        point = _ultimate(described, name)
        if controller == "PI":
            kc, ti, td = point.ku / 3.2, 2.2 * point.tu, 0 * point.tu
        else:
            kc, ti, td = point.ku / 2.2, 2.2 * point.tu, point.tu / 6.3
    return _forms(name, controller, kc, ti, td, filter_ratio, weight)


def _forms(name: str, controller: str, kc: Array, ti: Array, td: Array, n: Array, weight: Array | None) -> Tuning:
    shape = np.broadcast_shapes(kc.shape, ti.shape, td.shape, n.shape)
    kc, ti, td, n = (np.broadcast_to(np.asarray(v, dtype=np.float64), shape).copy() for v in (kc, ti, td, n))
    parallel: ParallelGains = {
        "kp": kc.copy(), "ki": kc / ti, "kd": kc * td, "derivative_filter": td / n,
        "setpoint_weight": np.ones(shape) if weight is None else np.broadcast_to(weight, shape).copy()}
    if name == "amigo" and controller == "PID":
        parallel["derivative_weight"] = np.zeros(shape)
    return Tuning(name, controller, parallel, {"kc": kc, "ti": ti, "td": td, "n": n})


__all__ = ["RULES", "ParallelGains", "StandardGains", "Tuning", "rule"]
