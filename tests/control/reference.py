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
               "tracking_time", "output_low", "output_high", "integral_low", "integral_high", "deadband",
               "output_rate_limit", "setpoint_rate_limit")

    def __init__(self, shape, kp, ki=0.0, kd=0.0, *, setpoint_weight=1.0, derivative_weight=0.0,
                 derivative_filter=0.0, tracking_time=None, output_limits=(-INF, INF), integral_limits=None,
                 integrator="forward", anti_windup="back_calculation", first_derivative="skip",
                 output_rate_limit=None, setpoint_rate_limit=None, deadband=0.0, on_invalid="nan", bumpless=True,
                 action="reverse", form="position", manual=False, manual_output=None):
        self.shape = tuple(shape)
        self.kp, self.ki, self.kd = (self.spread(v) for v in (kp, ki, kd))
        self.setpoint_weight = self.spread(setpoint_weight)
        self.derivative_weight = self.spread(derivative_weight)
        self.derivative_filter = self.spread(derivative_filter)
        self.tracking_time = None if tracking_time is None else self.spread(tracking_time)
        low, high = (-INF, INF) if output_limits is None else output_limits
        self.output_low, self.output_high = self.spread(-INF if low is None else low), self.spread(INF if high is None else high)
        low, high = (-INF, INF) if integral_limits is None else integral_limits
        self.integral_low, self.integral_high = self.spread(low), self.spread(high)
        self.integrator, self.anti_windup, self.first_derivative = integrator, anti_windup, first_derivative
        self.output_rate_limit = self.spread(INF if output_rate_limit is None else output_rate_limit)
        self.setpoint_rate_limit = self.spread(INF if setpoint_rate_limit is None else setpoint_rate_limit)
        self.deadband = self.spread(deadband)
        self.hold, self.bumpless = on_invalid == "hold", bumpless
        self.direct, self.velocity = action == "direct", form == "velocity"
        self.manual = self.flags(manual)
        self.manual_output = self.spread(np.nan if manual_output is None else manual_output)
        self.extended = False
        self.update_extended()
        self.last_setpoint = self.last_measurement = np.full(self.shape, np.nan)
        self.last_output = np.full(self.shape, np.nan)
        self.reset()

    def spread(self, value):
        return np.broadcast_to(np.asarray(value, dtype=np.float64), self.shape).copy()

    def flags(self, value):
        return np.broadcast_to(np.asarray(value, dtype=bool), self.shape).copy()

    @property
    def sign(self):
        """Direct action: the reverse law with kp, ki and kd negated."""
        return -1.0 if self.direct else 1.0

    def update_extended(self):
        self.extended = bool(self.extended or self.hold or self.direct or self.velocity or self.manual.any()
                             or (self.deadband != 0).any()
                             or (self.output_rate_limit != INF).any() or (self.setpoint_rate_limit != INF).any())

    def set(self, name, value):
        """A setter of the controller: a bumpless change moves the integral by the change of P, each
        side in its own mode (a deadband switched on here switches the law to the extended one)."""
        before = self.last_proportional()
        if name == "action":
            self.direct = value == "direct"
        elif name == "form":
            self.velocity = value == "velocity"
        elif name == "manual":
            self.manual = self.flags(value)
        else:
            setattr(self, name, self.spread(np.nan if name == "manual_output" and value is None else value))
        self.update_extended()
        if name == "output_low" or name == "output_high":
            self.last_output = clamp(self.last_output, self.output_low, self.output_high)
        if self.bumpless:
            with np.errstate(all="ignore"):
                moved = self.integral + (before - self.last_proportional())
            self.integral = np.where(np.isfinite(moved), clamp(moved, self.integral_low, self.integral_high),
                                     self.integral)

    def reset(self, output=None, setpoint=None, measurement=None, feedforward=None, where=None):
        old = [getattr(self, name).copy() for name in self.STATE] if hasattr(self, "integral") else None
        extended = self.extended or where is not None
        if setpoint is not None:
            self.last_setpoint, self.last_measurement = self.spread(setpoint), self.spread(measurement)
        with np.errstate(all="ignore"):
            proportional = self.proportional(self.last_setpoint, self.last_measurement, extended)
        self.integral = clamp(np.zeros(self.shape), self.integral_low, self.integral_high)
        last_output = np.full(self.shape, np.nan)
        if output is not None:
            output = clamp(self.spread(output), self.output_low, self.output_high)
            last_output = output
            rest = np.where(np.isnan(proportional), output, output - proportional)
            if feedforward is not None:
                rest = rest - self.spread(feedforward)
            self.integral = clamp(rest, self.integral_low, self.integral_high)
        self.last_output = last_output
        self.extended = extended
        self.derivative = np.zeros(self.shape)
        if setpoint is None:
            self.last_setpoint = np.full(self.shape, np.nan)
            self.last_measurement = np.full(self.shape, np.nan)
        if where is not None:
            mask = np.broadcast_to(where, self.shape)
            for name, kept in zip(self.STATE, old):
                setattr(self, name, np.where(mask, getattr(self, name), kept))

    STATE = ("integral", "derivative", "last_setpoint", "last_measurement", "last_output")

    def last_proportional(self):
        with np.errstate(all="ignore"):
            return self.proportional(self.last_setpoint, self.last_measurement)

    def proportional(self, r, y, extended=None):
        weighted = self.setpoint_weight * r - y
        kp = self.kp * self.sign
        if not (self.extended if extended is None else extended):
            return kp * weighted
        return kp * (weighted - clamp(r - y, -self.deadband, self.deadband))

    def coefficients(self, h):
        ki_h = (self.ki * self.sign) * h
        integral_gain = ki_h * 0.5 if self.integrator == "trapezoidal" else ki_h
        g = 1.0 / (self.derivative_filter + h)
        tt = default_tracking_time(self.kp, self.ki, self.kd) if self.tracking_time is None else self.tracking_time
        rate = h * (1.0 / tt)
        return integral_gain, self.derivative_filter * g, (self.kd * self.sign) * g, np.where(rate < 1.0, rate, 1.0)

    def step(self, setpoint, measurement, dt, feedforward=None, track=None, where=None, out=None):
        r, y, h = self.spread(setpoint), self.spread(measurement), self.spread(dt)
        ff = None if feedforward is None else self.spread(feedforward)
        tr = None if track is None else self.spread(track)
        finite = np.isfinite(r) & np.isfinite(y)
        for extra in (ff, tr):
            if extra is not None:
                finite &= np.isfinite(extra)
        if where is not None:
            self.extended = True
        with np.errstate(all="ignore"):
            u, integral, derivative, used = self.law(r, y, h, ff, tr)
        clean = finite & np.isfinite(self.v) & np.isfinite(self.next)
        if not self.extended:
            self.integral = np.where(clean, integral, self.integral)
            self.derivative = np.where(clean, derivative, self.derivative)
            self.last_setpoint = np.where(clean, used, self.last_setpoint)
            self.last_measurement = np.where(clean, y, np.nan)
            self.last_output = np.where(clean, u, self.last_output)
            return np.where(clean, u, np.nan)
        active = np.ones(self.shape, bool) if where is None else np.broadcast_to(where, self.shape)
        # A loop in manual: its manual output whatever the sample, its integral tracking what is applied.
        manual, u_manual = self.manual, self.u_manual
        valid = np.where(manual, finite & np.isfinite(self.tracked), clean)
        stepped = active & valid
        previous_u = self.last_output
        invalid = previous_u if self.hold else np.full(self.shape, np.nan)
        kept = previous_u if out is None else out
        result = np.where(active, np.where(manual, u_manual, np.where(clean, u, invalid)), kept)
        tracked = clamp(self.tracked, self.integral_low, self.integral_high)
        self.integral = np.where(stepped, np.where(manual, tracked, integral), self.integral)
        self.derivative = np.where(stepped, derivative, self.derivative)
        self.last_setpoint = np.where(stepped, used, self.last_setpoint)
        self.last_measurement = np.where(active, np.where(valid, y, np.nan), self.last_measurement)
        output_given = np.where(manual, ~np.isnan(u_manual), clean)
        self.last_output = np.where(active & output_given, np.where(manual, u_manual, u), previous_u)
        return result

    def law(self, r, y, h, ff, tr):
        integral_gain, filter_memory, derivative_gain, tracking_gain = self.coefficients(h)
        c = self.derivative_weight
        pr, py = self.last_setpoint, self.last_measurement
        has_previous = ~np.isnan(pr) & ~np.isnan(py)
        if self.extended:
            ramp = self.setpoint_rate_limit * h
            r = clamp(r, pr - ramp, pr + ramp)

        e = r - y
        kp = self.kp * self.sign
        if self.extended:
            inside = clamp(e, -self.deadband, self.deadband)
            e_integrated = e - inside
            p = kp * ((self.setpoint_weight * r - y) - inside)
        else:
            e_integrated = e
            p = kp * (self.setpoint_weight * r - y)
        w = c * r - y
        first = w if self.first_derivative == "from_zero" else np.zeros(self.shape)
        change = np.where(has_previous, w - (c * pr - py), first)
        d = filter_memory * self.derivative + derivative_gain * change

        if self.integrator == "trapezoidal":
            previous_e = pr - py
            if self.extended:
                previous_e = previous_e - clamp(previous_e, -self.deadband, self.deadband)
            increment = integral_gain * (e_integrated + np.where(has_previous, previous_e, e_integrated))
        else:
            increment = integral_gain * e_integrated

        def limit(value):
            if self.extended:
                rate = self.output_rate_limit * h
                value = clamp(value, self.last_output - rate, self.last_output + rate)
            return clamp(value, self.output_low, self.output_high)

        integral = self.integral
        if self.anti_windup == "clamping":
            before = (p + integral) + d
            if ff is not None:
                before = before + ff
            applied = tr if tr is not None else limit(before)
            stop = ((before > applied) & (increment > 0.0)) | ((before < applied) & (increment < 0.0))
            if self.velocity:
                stop = np.zeros(self.shape, bool)
            increment = np.where(stop, 0.0, increment)

        advanced = integral + increment
        in_output = integral if self.integrator == "forward" else clamp(advanced, self.integral_low, self.integral_high)
        v = (p + in_output) + d
        if ff is not None:
            v = v + ff
        u = limit(v)
        following = advanced
        applied = tr if tr is not None else u
        if self.anti_windup == "back_calculation":
            following = advanced + tracking_gain * (applied - v)

        def integral_behind(output):
            """The integral that gives `output` at this sample: what is neither P, D nor feed-forward."""
            return ((output if ff is None else output - ff) - d) - p

        if self.velocity:
            behind = integral_behind(applied)
            following = behind + increment if self.integrator == "forward" else behind
        self.u_manual = limit(np.where(np.isnan(self.manual_output), self.last_output, self.manual_output))
        self.tracked = integral_behind(self.u_manual if tr is None else tr)
        self.p, self.d, self.v, self.next = p, d, v, following
        return u, clamp(following, self.integral_low, self.integral_high), d, r
