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
                  where=None):
    """Runs pid and plant's state (copies of it) for `steps` samples; returns y, u, P, I, D
    (steps, *loops) and the final plant state (x, delay line). The feed-forward, tracking signal
    and mask are handed to pid.step sample by sample."""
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
