"""The closed loop written as the README shows it: the Python loop of pid.step and the NumPy
recurrence of the plant, in the sampling order and with the sums in the order the module uses."""

import numpy as np


def per_step(value, steps, shape, dtype=np.float64):
    """A per-sample input as one array of shape (steps, *shape) (None stays None)."""
    if value is None:
        return None
    # Per step, per loop or one value: broadcasting against (steps, *shape) reads each the same way.
    return np.broadcast_to(np.asarray(value, dtype=dtype), (steps,) + shape)


def reference_run(pid, plant, setpoint, steps, disturbance=None, noise=None, feedforward=None, track=None,
                  where=None, manual=None, manual_output=None):
    """Runs pid and plant's state (copies of it) for `steps` samples; returns y, u, P, I, D
    (steps, *loops) and the final plant state (x, delay line). The feed-forward, tracking signal
    and mask are handed to pid.step sample by sample; the manual flags and outputs are set on the
    controller before each sample."""
    shape = plant.shape
    nx = plant.nx
    A = np.broadcast_to(plant.A, shape + (nx, nx))
    B = np.broadcast_to(plant.B, shape + (nx,))
    C = np.broadcast_to(plant.C, shape + (nx,))
    D = np.broadcast_to(plant.D, shape)
    delay = np.broadcast_to(plant.delay, shape)
    x = plant.x
    line = plant.delay_line
    r_all = per_step(setpoint, steps, shape)
    d_all = per_step(disturbance, steps, shape)
    n_all = per_step(noise, steps, shape)
    ff_all = per_step(feedforward, steps, shape)
    track_all = per_step(track, steps, shape)
    where_all = per_step(where, steps, shape, dtype=bool)
    manual_all = per_step(manual, steps, shape, dtype=bool)
    manual_output_all = per_step(manual_output, steps, shape)
    columns = np.arange(line.shape[-1])
    out = {name: np.empty((steps,) + shape) for name in "yuripd"}
    for k in range(steps):
        a = line[..., 0] if line.shape[-1] else np.zeros(shape)
        w = a + d_all[k] if d_all is not None else a
        y = C[..., 0] * x[..., 0]
        for j in range(1, nx):
            y = y + C[..., j] * x[..., j]
        if np.any(D != 0):
            with np.errstate(invalid="ignore", over="ignore"):
                y = y + np.where(D != 0, D * w, 0.0)
        if n_all is not None:
            y = y + n_all[k]
        given = {name: series[k] for name, series in
                 (("feedforward", ff_all), ("track", track_all), ("where", where_all)) if series is not None}
        if manual_all is not None:
            pid.manual = manual_all[k]
        if manual_output_all is not None:
            pid.manual_output = manual_output_all[k]
        u = pid.step(r_all[k], y, plant.dt, **given)
        a = np.where(delay > 0, a, u)
        if line.shape[-1]:
            shifted = np.concatenate([line[..., 1:], np.zeros(shape + (1,))], axis=-1)
            line = np.where(columns < delay[..., None] - 1, shifted, line)
            line = np.where(columns == delay[..., None] - 1, u[..., None], line)
        w = a + d_all[k] if d_all is not None else a
        with np.errstate(invalid="ignore", over="ignore"):
            nxt = np.empty_like(x)
            for row in range(nx):
                acc = A[..., row, 0] * x[..., 0]
                for j in range(1, nx):
                    acc = acc + A[..., row, j] * x[..., j]
                nxt[..., row] = acc + B[..., row] * w
        x = nxt
        p, i, d = pid.terms
        out["y"][k], out["u"][k], out["r"][k] = y, u, r_all[k]
        out["p"][k], out["i"][k], out["d"][k] = p, i, d
    return out, x, line


class _PlantRun:
    """One plant's recurrence as reference_run writes it: the head of its delay line, its
    measurement and its advance, in the module's order of sums."""

    def __init__(self, plant):
        shape, nx = plant.shape, plant.nx
        self.shape, self.nx = shape, nx
        self.A = np.broadcast_to(plant.A, shape + (nx, nx))
        self.B = np.broadcast_to(plant.B, shape + (nx,))
        self.C = np.broadcast_to(plant.C, shape + (nx,))
        self.D = np.broadcast_to(plant.D, shape)
        self.delay = np.broadcast_to(plant.delay, shape)
        self.x, self.line = plant.x, plant.delay_line
        self.columns = np.arange(self.line.shape[-1])

    def head(self):
        return self.line[..., 0] if self.line.shape[-1] else np.zeros(self.shape)

    def measure(self, w):
        y = self.C[..., 0] * self.x[..., 0]
        for j in range(1, self.nx):
            y = y + self.C[..., j] * self.x[..., j]
        if np.any(self.D != 0):
            with np.errstate(invalid="ignore", over="ignore"):
                y = y + np.where(self.D != 0, self.D * w, 0.0)
        return y

    def push(self, a, u):
        """u enters the line; returns what the plant applies this sample."""
        a = np.where(self.delay > 0, a, u)
        if self.line.shape[-1]:
            shifted = np.concatenate([self.line[..., 1:], np.zeros(self.shape + (1,))], axis=-1)
            line = np.where(self.columns < self.delay[..., None] - 1, shifted, self.line)
            self.line = np.where(self.columns == self.delay[..., None] - 1, u[..., None], line)
        return a

    def advance(self, w):
        with np.errstate(invalid="ignore", over="ignore"):
            nxt = np.empty_like(self.x)
            for row in range(self.nx):
                acc = self.A[..., row, 0] * self.x[..., 0]
                for j in range(1, self.nx):
                    acc = acc + self.A[..., row, j] * self.x[..., j]
                nxt[..., row] = acc + self.B[..., row] * w
        self.x = nxt


def cascade_step(outer, inner, setpoint, y, inner_y, dt, **given):
    """One sample of a cascade written with pid.step: the outer controller tracks the inner
    measurement where the inner controller's last output sat at one of its limits."""
    low, high = (np.broadcast_to(limit, inner.shape) for limit in inner.output_limits)
    saturated = (inner.last_output == low) | (inner.last_output == high)
    inner_setpoint = outer.step(setpoint, y, dt, where=~saturated, **given)
    outer.step(setpoint, y, dt, track=inner_y, where=saturated, out=inner_setpoint, **given)
    return inner_setpoint, inner.step(inner_setpoint, inner_y, dt)


def cascade_reference_run(pid, plant, inner_pid, inner_plant, setpoint, steps, disturbance=None, noise=None,
                          feedforward=None):
    """A cascade run by hand (see cascade_step): returns the records of simulate's names, and the
    final states of both plants (x, delay line)."""
    shape = plant.shape
    outer_plant, inner_run = _PlantRun(plant), _PlantRun(inner_plant)
    r_all = per_step(setpoint, steps, shape)
    d_all = per_step(disturbance, steps, shape)
    n_all = per_step(noise, steps, shape)
    ff_all = per_step(feedforward, steps, shape)
    out = {name: np.empty((steps,) + shape) for name in ("y", "u", "r", "p", "i", "d", "inner_y", "inner_u")}
    for k in range(steps):
        a = outer_plant.head()
        w = a + d_all[k] if d_all is not None else a
        y = outer_plant.measure(w)
        if n_all is not None:
            y = y + n_all[k]
        a_inner = inner_run.head()
        inner_y = inner_run.measure(a_inner)
        given = {} if ff_all is None else {"feedforward": ff_all[k]}
        u, inner_u = cascade_step(pid, inner_pid, r_all[k], y, inner_y, plant.dt, **given)
        inner_run.advance(inner_run.push(a_inner, inner_u))
        a = outer_plant.push(a, inner_y)
        outer_plant.advance(a + d_all[k] if d_all is not None else a)
        p, i, d = pid.terms
        for name, value in (("y", y), ("u", u), ("r", r_all[k]), ("p", p), ("i", i), ("d", d),
                            ("inner_y", inner_y), ("inner_u", inner_u)):
            out[name][k] = value
    return out, (outer_plant.x, outer_plant.line), (inner_run.x, inner_run.line)
