"""The law of tesk.control.PID transcribed in NumPy, operation by operation, for bit-for-bit checks.

Every product and sum is one NumPy operation in the order the documented equations give, so with
IEEE arithmetic (no contraction) each element has the bits the fused loop must produce.
"""

from __future__ import annotations

import numpy as np

INF = np.inf


def clamp(x, low, high):
    return np.where(x < low, low, np.where(high < x, high, x))


def default_tracking_time(kp, ki, kd):
    ti = np.abs(kp / ki)
    with_derivative = np.sqrt(ti * np.abs(kd / kp))
    return np.where(ki == 0, INF, np.where(kp == 0, 0.0, np.where(kd == 0, ti, with_derivative)))


class ReferencePID:
    """The law for every loop at once: options and state are float64 arrays of the loop shape."""

    OPTIONS = ("kp", "ki", "kd", "setpoint_weight", "derivative_weight", "derivative_filter",
               "tracking_time", "output_low", "output_high", "integral_low", "integral_high")

    def __init__(self, shape, kp, ki=0.0, kd=0.0, *, setpoint_weight=1.0, derivative_weight=0.0,
                 derivative_filter=0.0, tracking_time=None, output_limits=(-INF, INF), integral_limits=None,
                 integrator="forward", anti_windup="back_calculation", first_derivative="skip"):
        self.shape = tuple(shape)
        self.kp, self.ki, self.kd = (self.spread(v) for v in (kp, ki, kd))
        self.setpoint_weight = self.spread(setpoint_weight)
        self.derivative_weight = self.spread(derivative_weight)
        self.derivative_filter = self.spread(derivative_filter)
        self.tracking_time = None if tracking_time is None else self.spread(tracking_time)
        self.output_low, self.output_high = (self.spread(v) for v in output_limits)
        low, high = (-INF, INF) if integral_limits is None else integral_limits
        self.integral_low, self.integral_high = self.spread(low), self.spread(high)
        self.integrator, self.anti_windup, self.first_derivative = integrator, anti_windup, first_derivative
        self.last_setpoint = self.last_measurement = np.full(self.shape, np.nan)
        self.reset()

    def spread(self, value):
        return np.broadcast_to(np.asarray(value, dtype=np.float64), self.shape).copy()

    def reset(self, output=None, setpoint=None, measurement=None, feedforward=None):
        if setpoint is not None:
            self.last_setpoint, self.last_measurement = self.spread(setpoint), self.spread(measurement)
        proportional = self.last_proportional()
        self.integral = np.zeros(self.shape)
        if output is not None:
            output = clamp(self.spread(output), self.output_low, self.output_high)
            rest = np.where(np.isnan(proportional), output, output - proportional)
            if feedforward is not None:
                rest = rest - self.spread(feedforward)
            self.integral = clamp(rest, self.integral_low, self.integral_high)
        self.derivative = np.zeros(self.shape)
        if setpoint is None:
            self.last_setpoint = np.full(self.shape, np.nan)
            self.last_measurement = np.full(self.shape, np.nan)

    def last_proportional(self):
        with np.errstate(all="ignore"):
            return self.kp * (self.setpoint_weight * self.last_setpoint - self.last_measurement)

    def coefficients(self, h):
        ki_h = self.ki * h
        integral_gain = ki_h * 0.5 if self.integrator == "trapezoidal" else ki_h
        g = 1.0 / (self.derivative_filter + h)
        tt = default_tracking_time(self.kp, self.ki, self.kd) if self.tracking_time is None else self.tracking_time
        rate = h * (1.0 / tt)
        return integral_gain, self.derivative_filter * g, self.kd * g, np.where(rate < 1.0, rate, 1.0)

    def step(self, setpoint, measurement, dt, feedforward=None, track=None):
        r, y, h = self.spread(setpoint), self.spread(measurement), self.spread(dt)
        ff = None if feedforward is None else self.spread(feedforward)
        tr = None if track is None else self.spread(track)
        clean = np.isfinite(r) & np.isfinite(y)
        for extra in (ff, tr):
            if extra is not None:
                clean &= np.isfinite(extra)
        with np.errstate(all="ignore"):
            u, integral, derivative = self.law(r, y, h, ff, tr)
        self.integral = np.where(clean, integral, self.integral)
        self.derivative = np.where(clean, derivative, self.derivative)
        self.last_setpoint = np.where(clean, r, self.last_setpoint)
        self.last_measurement = np.where(clean, y, self.last_measurement)
        return np.where(clean, u, np.nan)

    def law(self, r, y, h, ff, tr):
        integral_gain, filter_memory, derivative_gain, tracking_gain = self.coefficients(h)
        c = self.derivative_weight
        pr, py = self.last_setpoint, self.last_measurement
        has_previous = ~np.isnan(pr) & ~np.isnan(py)

        e = r - y
        p = self.kp * (self.setpoint_weight * r - y)
        w = c * r - y
        first = w if self.first_derivative == "from_zero" else np.zeros(self.shape)
        change = np.where(has_previous, w - (c * pr - py), first)
        d = filter_memory * self.derivative + derivative_gain * change

        if self.integrator == "trapezoidal":
            increment = integral_gain * (e + np.where(has_previous, pr - py, e))
        else:
            increment = integral_gain * e

        integral = self.integral
        if self.anti_windup == "clamping":
            before = (p + integral) + d
            if ff is not None:
                before = before + ff
            applied = tr if tr is not None else clamp(before, self.output_low, self.output_high)
            stop = ((before > applied) & (increment > 0.0)) | ((before < applied) & (increment < 0.0))
            increment = np.where(stop, 0.0, increment)

        advanced = integral + increment
        in_output = integral if self.integrator == "forward" else clamp(advanced, self.integral_low, self.integral_high)
        v = (p + in_output) + d
        if ff is not None:
            v = v + ff
        u = clamp(v, self.output_low, self.output_high)
        following = advanced
        if self.anti_windup == "back_calculation":
            applied = tr if tr is not None else u
            following = advanced + tracking_gain * (applied - v)
        return u, clamp(following, self.integral_low, self.integral_high), d
