"""Other forms of a PID's law: the standard (ISA) form it can be built from, and the linear law as
python-control transfer functions. PID.from_standard and PID.to_control call these."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from tesk.control._arrays import real_array

CONTROL_HINT = "PID.to_control() needs python-control: pip install 'tesk[control]'"


def plain(array: np.ndarray) -> float | np.ndarray:
    """A 0-d result as a float, so that a uniform option stays uniform in the controller."""
    return float(array) if array.ndim == 0 else array


def from_standard(cls: type, kc: Any, ti: Any = math.inf, td: Any = 0.0, *, n: Any = None, **options: Any) -> Any:
    given = sorted({"kp", "ki", "kd"} & options.keys())
    if given:
        raise TypeError(f"from_standard() takes kc, ti and td in place of kp, ki and kd (got {', '.join(given)})")
    if n is not None and "derivative_filter" in options:
        raise TypeError("from_standard() takes n or derivative_filter, not both")
    gain = real_array("kc", kc)
    if not np.isfinite(gain).all():
        raise ValueError("kc must be finite")
    integral_time = real_array("ti", math.inf if ti is None else ti)
    if not (integral_time > 0).all():
        raise ValueError("ti must be > 0 (inf: no integral action)")
    derivative_time = real_array("td", td)
    if not (np.isfinite(derivative_time).all() and (derivative_time >= 0).all()):
        raise ValueError("td must be finite and >= 0")
    if n is not None:
        divisor = real_array("n", n)
        if not (np.isfinite(divisor).all() and (divisor > 0).all()):
            raise ValueError("n must be finite and > 0")
        options["derivative_filter"] = plain(derivative_time / divisor)
    with np.errstate(over="raise"):
        try:
            ki = gain / integral_time
            kd = gain * derivative_time
        except FloatingPointError:
            raise ValueError("kc/ti or kc*td overflows: the gains would not be finite") from None
    return cls(plain(gain), plain(ki), plain(kd), **options)


def loop_value(value: Any, index: Any) -> float:
    return float(value if isinstance(value, float) else np.asarray(value)[index])


def to_control(pid: Any, index: Any = None) -> tuple[Any, Any]:
    if index is None and pid.shape != ():
        raise ValueError(f"to_control() of a controller of shape {pid.shape} needs the index of one loop")
    if index is not None:
        try:
            np.empty(pid.shape)[index].item()
        except (IndexError, TypeError, ValueError):
            raise ValueError(f"to_control(): {index!r} is not the index of one loop of shape {pid.shape}") from None
    if pid.dt is None:
        raise ValueError("to_control() needs the controller's dt")
    h = loop_value(pid.dt, index)
    if not isinstance(pid.dt, float) and not (np.asarray(pid.dt) == h).all():
        raise ValueError("to_control() needs one dt for every loop (python-control's sample time)")
    try:
        import control
    except ImportError as error:
        raise ImportError(CONTROL_HINT) from error
    kp, ki, kd = (loop_value(getattr(pid, name), index) for name in ("kp", "ki", "kd"))
    b, c = loop_value(pid.setpoint_weight, index), loop_value(pid.derivative_weight, index)
    tf = loop_value(pid.derivative_filter, index)

    def fraction(numerator: list[float], denominator: list[float]) -> Any:
        return control.tf(numerator, denominator, h)

    # The integral term of the output as a function of the error: the forward integrator adds this
    # sample's increment after the output, the others before it.
    gain = ki * h
    integral = {
        "forward": fraction([gain], [1.0, -1.0]),
        "backward": fraction([gain, 0.0], [1.0, -1.0]),
        "trapezoidal": fraction([gain * 0.5, gain * 0.5], [1.0, -1.0]),
    }[pid.integrator]
    # Backward Euler filter: D_k = (Tf*g)*D_k-1 + (kd*g)*(w_k - w_k-1), g = 1/(Tf + h).
    g = 1.0 / (tf + h)
    derivative = fraction([kd * g, -kd * g], [1.0, -tf * g])
    c_r = fraction([kp * b], [1.0])
    c_y = fraction([kp], [1.0])
    if ki != 0.0:
        c_r, c_y = c_r + integral, c_y + integral
    if kd != 0.0:
        c_y = c_y + derivative
        if c != 0.0:
            c_r = c_r + c * derivative
    if pid.action == "direct":
        # e = y - r: the same law with the error negated. The velocity form is the position form's
        # law wherever the limits do not act, so it has the same transfer functions.
        c_r, c_y = -c_r, -c_y
    return c_r, c_y
