"""Tuning rules: from a process model, or an ultimate gain and period, to PI and PID gains per loop,
in the standard form (kc, ti, td, n) and the parallel form that tesk.control.PID takes."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any, Literal, NotRequired, TypedDict

import numpy as np
from numpy.typing import NDArray

from tesk.control._arrays import real_array
from tesk.control.tune.fit import FopdtFit, SopdtFit
from tesk.control.tune.integrating import Ipdt, integrating_gains, ipdt_of, sample_time, with_hold
from tesk.control.tune.models import Fopdt, Sopdt, Ultimate, ultimate_of

Array = NDArray[np.float64]
RuleName = Literal["simc", "amigo", "lambda", "ziegler_nichols", "tyreus_luyben", "cohen_coon"]
Controller = Literal["PI", "PID"]
Method = Literal["step", "ultimate"]
Estimate = Literal["model", "describing_function"]
RULES: tuple[RuleName, ...] = ("simc", "amigo", "lambda", "ziegler_nichols", "tyreus_luyben", "cohen_coon")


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
    ok : ndarray of bool
        False for a loop the rule could not tune (a NaN model, or no dead time where the rule
        needs one): its gains are NaN, the other loops' are not affected.
    short_delay : ndarray of bool or None
        With ``rule(..., dt=h)`` only (else None): the loops whose dead time is below h, where a
        derivative rule is unsafe.
    """

    rule: str
    controller: str
    parallel: ParallelGains
    standard: StandardGains
    ok: NDArray[np.bool_]
    # With rule(..., dt=h): the loops whose dead time L is below h, where a derivative rule is unsafe.
    short_delay: NDArray[np.bool_] | None = field(default=None, kw_only=True)


def _array(value: Any, name: str) -> Array:
    # Strings, complex and object arrays are TypeError, as everywhere in tesk.control.
    return real_array(name, value)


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


def _without_delay(model: Fopdt) -> Fopdt:
    """The model with NaN for every parameter of a loop without dead time: a rule that divides by L
    leaves that loop untuned (NaN gains) and tunes the others."""
    missing = model.L == 0
    if not missing.any():
        return model
    return Fopdt(*(np.where(missing, np.nan, value) for value in (model.K, model.T, model.L)))


def _closed_loop_time(tau_c: Any) -> Array:
    """tau_c as given: finite and > 0 (NaN is refused here: it is an option, not a loop's model)."""
    value = _array(tau_c, "tau_c")
    if not np.all(np.isfinite(value)) or np.any(value <= 0):
        raise ValueError("tau_c must be a finite number > 0 (or None)")
    return value


def _simc(model: Fopdt | Sopdt | Ultimate, controller: str, tau_c: Any) -> tuple[Array, Array, Array]:
    if isinstance(model, Sopdt) and controller == "PID":
        gain, lag, second, delay = model.K, model.T1, model.T2, model.L
    elif controller == "PID":
        raise ValueError("controller 'PID' with rule 'simc' needs a second-order model (fit_sopdt or "
                         "(K, T1, T2, L)); a first-order model gives a PI")
    else:
        first = _first_order(model, "simc")
        gain, lag, second, delay = first.K, first.T, np.zeros_like(first.T), first.L
    closed = delay if tau_c is None else _closed_loop_time(tau_c)
    # Without dead time the default tau_c = L is 0: such a loop is left untuned.
    closed = np.where(closed + delay == 0, np.nan, closed)
    # The series form kc'·(1 + 1/(ti'·s))·(1 + td'·s) into the standard one.
    kc1 = lag / (gain * (closed + delay))
    ti1 = np.minimum(lag, 4 * (closed + delay))
    td1 = second
    return kc1 * (1 + td1 / ti1), ti1 + td1, td1 * ti1 / (ti1 + td1)


def _amigo(model: Fopdt, controller: str) -> tuple[Array, Array, Array, Array]:
    gain, lag, delay = model.K, model.T, model.L
    # In the shares a = L/(L + T) and b = T/(L + T) the formulas hold at any scale of T and L
    # (products like L·T would vanish or overflow at extreme ones).
    a = delay / (delay + lag)
    b = lag / (delay + lag)
    weight = np.where(a > 0.5, 1.0, 0.0)
    if controller == "PI":
        kc = 0.15 / gain + (0.35 - a * b) * lag / (gain * delay)
        ti = 0.35 * delay + 13 * delay * b**2 / (b**2 + 12 * a * b + 7 * a**2)
        return kc, ti, np.zeros_like(kc), weight
    kc = (0.2 + 0.45 * lag / delay) / gain
    ti = (0.4 * a + 0.8 * b) / (a + 0.1 * b) * delay
    td = 0.5 * delay * (b / (0.3 * a + b))
    return kc, ti, td, weight


def _lambda(model: Fopdt, controller: str, tau_c: Any) -> tuple[Array, Array, Array]:
    gain, lag, delay = model.K, model.T, model.L
    closed = lag if tau_c is None else _closed_loop_time(tau_c)
    if controller == "PI":
        return lag / (gain * (closed + delay)), lag.copy(), np.zeros_like(lag)
    return ((lag + delay / 2) / (gain * (closed + delay / 2)), lag + delay / 2,
            lag * delay / (2 * lag + delay))


def _ziegler_nichols_step(model: Fopdt, controller: str) -> tuple[Array, Array, Array]:
    slope = model.K * model.L / model.T
    if controller == "PI":
        return 0.9 / slope, 3 * model.L, np.zeros_like(slope)
    return 1.2 / slope, 2 * model.L, model.L / 2


def _ultimate(model: Fopdt | Sopdt | Ultimate) -> Ultimate:
    if isinstance(model, Ultimate):
        return model
    # Without dead time a first- or second-order loop has no ultimate gain: that loop is left untuned.
    missing = model.L == 0
    point = ultimate_of(model)
    return Ultimate(np.where(missing, np.nan, point.ku), np.where(missing, np.nan, point.tu))


def rule(name: RuleName, model: Any, *, controller: Controller = "PI", tau_c: Any = None, n: Any = 10.0,
         method: Method | None = None, estimate: Estimate = "model", dt: float | None = None) -> Tuning:
    """Gains per loop from a tuning rule, for tesk.control.PID.

    Parameters
    ----------
    name : {'simc', 'amigo', 'lambda', 'ziegler_nichols', 'tyreus_luyben', 'cohen_coon'}
        The rule (one of RULES).
    model : fit result, relay result, tuple, mapping or Fopdt, Sopdt, Ultimate, Ipdt
        A fit result, a relay result (its `estimate`), (K, T, L), (K, T1, T2, L), (ku, tu), a
        mapping of those names, or the models' dataclasses, with numbers or arrays per loop. An
        Ipdt or IpdtFit (K·e^(−L·s)/s) gets the integrating forms of the rules.
    controller : {'PI', 'PID'}
        The controller to tune.
    tau_c : array_like, optional
        SIMC's closed-loop time constant (default L) and the lambda rule's λ (default T); finite, > 0.
    n : array_like or None
        The derivative filter Tf = td/n (finite, > 0); None: no filter (Tf = 0), as
        PID.from_standard(n=None).
    method : {'step', 'ultimate'}, optional
        Ziegler and Nichols' step-response or ultimate form (default: the ultimate form for an
        ultimate gain or a relay result, else the step form).
    estimate : {'model', 'describing_function'}
        Which estimate of a relay result to tune from.
    dt : float, optional
        The loop's sample time h: adds the zero-order hold's h/2 to a model's dead time and marks
        in `short_delay` the loops with L < h; an ultimate gain and period are taken as measured on
        the sampled loop.

    Returns
    -------
    Tuning
        `parallel` (the PID's keywords), `standard` (kc, ti, td, n) and `ok` per loop; a loop with
        a NaN model, or without dead time where the rule needs one, has NaN gains and ok False.

    Raises
    ------
    TypeError
        For a model of no known form and for numbers that are not real.
    ValueError
        For an unknown rule, controller, method or estimate, a finite K = 0, T ≤ 0 or L < 0, a
        tau_c or n that is NaN or ≤ 0, and a model whose gains would overflow.

    Examples
    --------
    >>> from tesk.control.tune import rule
    >>> gains = rule("simc", ([1.0, 1.0], [10.0, 10.0], [2.0, 0.0]))
    >>> gains.ok.tolist(), float(gains.parallel["kp"][0])
    ([True, False], 2.5)
    """
    if name not in RULES:
        raise ValueError(f"name must be one of {', '.join(map(repr, RULES))}, got {name!r}")
    if controller not in ("PI", "PID"):
        raise ValueError(f"controller must be 'PI' or 'PID', got {controller!r}")
    if n is None:
        filter_ratio = np.array(np.inf)
    else:
        filter_ratio = _array(n, "n")
        if not np.all(np.isfinite(filter_ratio)) or np.any(filter_ratio <= 0):
            raise ValueError("n must be a finite number > 0 (or None: no derivative filter)")
    h = sample_time(dt)
    integrating = ipdt_of(model)
    if integrating is not None:
        short = None if h is None else np.asarray(integrating.L < h)
        held = integrating if h is None else Ipdt(integrating.K, integrating.L + h / 2)
        with np.errstate(over="ignore", divide="ignore", invalid="ignore"):
            kc, ti, td, b = integrating_gains(name, held, controller, tau_c)
        return _forms(name, controller, kc, ti, td, filter_ratio, b, short)
    relay = hasattr(model, "describing_function")
    described = _describe(model, estimate)
    short = None
    if h is not None and not isinstance(described, Ultimate):
        short = np.asarray(described.L < h)
        described = with_hold(described, h)
    # An extreme model may overflow on the way: _forms refuses infinite gains by name.
    with np.errstate(over="ignore", divide="ignore", invalid="ignore"):
        kc, ti, td, weight = _gains(name, described, controller, tau_c, method, relay)
    return _forms(name, controller, kc, ti, td, filter_ratio, weight, short)


def _gains(name: str, described: Fopdt | Sopdt | Ultimate, controller: str, tau_c: Any, method: Any,
           relay: bool) -> tuple[Array, Array, Array, Array | None]:
    """kc, ti, td and the set-point weight (None: 1) of rule `name` for the model."""
    weight: Array | None = None
    if name == "simc":
        kc, ti, td = _simc(described, controller, tau_c)
    elif name == "amigo":
        kc, ti, td, weight = _amigo(_without_delay(_first_order(described, name)), controller)
    elif name == "lambda":
        kc, ti, td = _lambda(_first_order(described, name), controller, tau_c)
    elif name == "cohen_coon":
        first = _without_delay(_first_order(described, name))
        ratio = first.L / first.T
        scale = first.T / (first.K * first.L)
        if controller == "PI":
            kc, ti, td = scale * (0.9 + ratio / 12), first.L * (30 + 3 * ratio) / (9 + 20 * ratio), np.zeros_like(ratio)
        else:
            kc = scale * (4 / 3 + ratio / 4)
            ti, td = first.L * (32 + 6 * ratio) / (13 + 8 * ratio), 4 * first.L / (11 + 2 * ratio)
    elif name == "ziegler_nichols":
        form = method or ("ultimate" if isinstance(described, Ultimate) or relay else "step")
        if form not in ("step", "ultimate"):
            raise ValueError(f"method must be 'step' or 'ultimate', got {form!r}")
        if form == "step":
            kc, ti, td = _ziegler_nichols_step(_without_delay(_first_order(described, name)), controller)
        else:
            point = _ultimate(described)
            if controller == "PI":
                kc, ti, td = 0.45 * point.ku, point.tu / 1.2, np.zeros_like(point.tu)
            else:
                kc, ti, td = 0.6 * point.ku, point.tu / 2, point.tu / 8
    else:
        point = _ultimate(described)
        if controller == "PI":
            kc, ti, td = point.ku / 3.2, 2.2 * point.tu, np.zeros_like(point.tu)
        else:
            kc, ti, td = point.ku / 2.2, 2.2 * point.tu, point.tu / 6.3
    return kc, ti, td, weight


def _forms(name: str, controller: str, kc: Array, ti: Array, td: Array, n: Array, weight: Array | None,
           short: NDArray[np.bool_] | None = None) -> Tuning:
    shape = np.broadcast_shapes(kc.shape, ti.shape, td.shape, n.shape)
    kc, ti, td, n = (np.broadcast_to(np.asarray(v, dtype=np.float64), shape).copy() for v in (kc, ti, td, n))
    with np.errstate(over="ignore", divide="ignore", invalid="ignore"):
        ki, kd = kc / ti, kc * td
    # NaN gains mark loops left untuned (a NaN model, no dead time where the rule needs one); an
    # infinite one comes from a model at an extreme the rule cannot tune (a ratio of T and L beyond
    # the floating-point range): refused, not passed on.
    tuned = np.isfinite(kc) & np.isfinite(ti) & np.isfinite(td)
    if any(np.isinf(v).any() for v in (kc, ti, td, ki, kd)):
        raise ValueError(f"model: rule {name!r} gives gains that are not finite for these K, T, L "
                         "(a ratio of them beyond the floating-point range)")
    kc, ti, td, ki, kd = (np.where(tuned, v, np.nan) for v in (kc, ti, td, ki, kd))
    parallel: ParallelGains = {
        "kp": kc.copy(), "ki": ki, "kd": kd, "derivative_filter": td / n,
        "setpoint_weight": np.ones(shape) if weight is None else np.broadcast_to(weight, shape).copy()}
    if name == "amigo" and controller == "PID":
        parallel["derivative_weight"] = np.zeros(shape)
    return Tuning(name, controller, parallel, {"kc": kc, "ti": ti, "td": td, "n": n}, tuned,
                  short_delay=None if short is None else np.broadcast_to(short, shape).copy())


__all__ = ["RULES", "Controller", "Estimate", "Method", "ParallelGains", "RuleName", "StandardGains", "Tuning", "rule"]
