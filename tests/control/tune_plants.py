"""Exact sampled first- and second-order-plus-dead-time plants for the tuning tests: a NumPy plant
that takes any input per loop (the relay experiment, arbitrary piecewise inputs, the benchmark), and
the bump test run through `Plant` and `simulate`.

Each plant is a sum of first-order modes driven by the input held between samples and delayed by
L = (d + f)·h with a whole part d and a fractional part f: over one sample the delayed input is
u[k−d−1] for f·h and then u[k−d], and each mode is stepped exactly over both parts. The output at
t[k] comes before the input u[k] acts (no direct feed-through), as in a real loop.
"""

from __future__ import annotations

import numpy as np


class Plant:
    def __init__(self, gains, taus, delay, h, y0=0.0, u0=0.0):
        self.gains = [np.asarray(g, dtype=float) for g in gains]
        self.taus = [np.asarray(tau, dtype=float) for tau in taus]
        self.shape = np.broadcast_shapes(*(g.shape for g in self.gains), *(tau.shape for tau in self.taus),
                                         np.shape(delay))
        delay = np.broadcast_to(np.asarray(delay, dtype=float), self.shape)
        self.whole = np.floor(delay / h + 1e-9).astype(int)
        self.fraction = np.clip(delay / h - self.whole, 0.0, 1.0)
        self.h, self.y0, self.u0 = h, y0, np.broadcast_to(np.asarray(u0, dtype=float), self.shape)
        self.states = [np.zeros(self.shape) for _ in self.gains]
        self.depth = int(self.whole.max(initial=0)) + 2
        self.history = np.zeros((self.depth,) + self.shape)  # a ring: row k % depth holds u[k] − u0
        self.k = 0
        self.flat = np.arange(int(np.prod(self.shape)))

    @classmethod
    def fopdt(cls, K, T, L, h, **kw):
        return cls([K], [T], L, h, **kw)

    @classmethod
    def sopdt(cls, K, T1, T2, L, h, **kw):
        K, T1, T2 = (np.asarray(v, dtype=float) for v in (K, T1, T2))
        return cls([K * T1 / (T1 - T2), -K * T2 / (T1 - T2)], [T1, T2], L, h, **kw)

    def output(self):
        return self.y0 + sum(self.states)

    def delayed(self, lag):
        """u[k − d − lag] − u0 per loop (0 before the start)."""
        back = self.k - (self.whole + lag).reshape(-1)
        rows = self.history.reshape(self.depth, -1)[back % self.depth, self.flat]
        return np.where(back >= 0, rows, 0.0).reshape(self.shape)

    def advance(self, u):
        self.history[self.k % self.depth] = np.broadcast_to(np.asarray(u, dtype=float), self.shape) - self.u0
        early, late = self.delayed(1), self.delayed(0)
        first, second = self.fraction * self.h, (1.0 - self.fraction) * self.h
        for i, (gain, tau) in enumerate(zip(self.gains, self.taus)):
            x = self.states[i]
            x = np.exp(-first / tau) * x + gain * -np.expm1(-first / tau) * early
            self.states[i] = np.exp(-second / tau) * x + gain * -np.expm1(-second / tau) * late
        self.k += 1


def open_loop(plant, u):
    """The plant's samples y[k] for the inputs u[k] (shape (samples, *loops))."""
    y = np.empty(np.shape(u)[:1] + plant.shape)
    for k in range(len(u)):
        y[k] = plant.output()
        plant.advance(u[k])
    return y


def simulated_bump(plant, samples, at, size=1.0, noise=None):
    """A bump test run by ``simulate``: u[k] = 0 before sample ``at``, ``size`` from then on, and the
    plant's samples y[k] (plus ``noise``, shape (samples, *loops)). The bump is the held output of a
    controller with kp = ki = 0 set by ``reset(output=...)``, so it passes through the plant's own
    delay line; a ``disturbance=`` would enter behind it and skip the whole samples of dead time."""
    from tesk.control import PID, simulate

    pid = PID(0.0, 0.0, dt=plant.dt, shape=plant.shape)
    runs = []
    for begin, end, level in ((0, at, 0.0), (at, samples, size)):
        pid.reset(output=level)
        extra = {} if noise is None else {"noise": noise[begin:end]}
        runs.append(simulate(pid, plant, 0.0, end - begin, metrics=False, **extra))
    return np.concatenate([r.u for r in runs]), np.concatenate([r.y for r in runs])


def exact_sopdt(K, T1, T2, L, h):
    """K·e^(−L·s)/((T1·s + 1)(T2·s + 1)) (T1 ≠ T2) as a ``tesk.control.Plant``, sampled exactly for a
    held input: its two modes, and a third state holding the previous input for the fractional part
    θ of L = m·h + θ (the input changes θ into a sample), the m whole samples in the delay line."""
    from tesk.control import Plant as Sampled

    K, T1, T2, L = np.broadcast_arrays(*(np.asarray(v, dtype=float) for v in (K, T1, T2, L)))
    m = np.floor(L / h + 1e-9)
    theta = np.clip(L - m * h, 0.0, None)
    A, B, C = np.zeros(K.shape + (3, 3)), np.zeros(K.shape + (3,)), np.zeros(K.shape + (3,))
    for i, (tau, gain) in enumerate(((T1, K * T1 / (T1 - T2)), (T2, -K * T2 / (T1 - T2)))):
        a, late = np.exp(-h / tau), np.exp(-(h - theta) / tau)
        A[..., i, i], A[..., i, 2] = a, gain * (late - a)
        B[..., i], C[..., i] = gain * -np.expm1(-(h - theta) / tau), 1.0
    B[..., 2] = 1.0
    return Sampled(A, B, C, dt=h, delay=m.astype(np.int64))
