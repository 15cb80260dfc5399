"""A fleet of 1,000 heating loops tuned at once: bump test → fit → SIMC PI → closed loop.

Before: every loop runs the same hand-set PI (what a commissioning engineer would start from).
After: each loop runs the SIMC PI computed from its own fitted model. Draws the picture into
tune.png in the working directory, or where --out says (the README's is docs/tune.png).

    python examples/tune_fleet.py [--out tune.png]
"""

from __future__ import annotations

import argparse
import os

import numpy as np

from tesk.control import PID, Plant, simulate
from tesk.control.tune import fit_fopdt, robustness, rule

LOOPS, H = 1000, 0.5  # loops, sample time [s]


def bump_test(plant, steps, at, size, noise):
    """Open loop: the heater held at 0 until sample ``at``, then at ``size``, by a controller with no
    gains (its output set by reset), so the bump passes through each zone's dead time."""
    pid = PID(0.0, 0.0, dt=H, shape=plant.shape)
    runs = []
    for begin, end, level in ((0, at, 0.0), (at, steps, size)):
        pid.reset(output=level)
        runs.append(simulate(pid, plant, 0.0, end - begin, noise=noise[begin:end], metrics=False))
    return np.concatenate([r.u for r in runs]), np.concatenate([r.y for r in runs])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default="tune.png", help="where to write the picture (default: tune.png)")
    args = parser.parse_args()
    # Checked before the work, not after it.
    folder = os.path.dirname(os.path.abspath(args.out))
    if not os.path.isdir(folder):
        parser.error(f"--out {args.out}: the directory {folder} does not exist")
    rng = np.random.default_rng(2026)
    # Zones: gain 0.5..2 K/%, lag 20..120 s, dead time 5..40 s.
    K, T, L = rng.uniform(0.5, 2.0, LOOPS), rng.uniform(20, 120, LOOPS), rng.uniform(5, 40, LOOPS)

    # 1. Bump test: +10 % on every heater at t = 10 s, 15 minutes, measurement noise 0.05 K.
    #    Plant.fopdt samples each zone exactly, the fractional part of its dead time included.
    zones = Plant.fopdt(K, T, L, H)
    steps = 1800
    t = np.arange(steps) * H
    u, y = bump_test(zones, steps, 20, 10.0, 0.05 * rng.standard_normal((steps, LOOPS)))

    # 2. Identification and tuning, every loop at once.
    fit = fit_fopdt(t, u, y)
    tuned = rule("simc", fit)
    hand = {"kp": np.full(LOOPS, 1.0), "ki": np.full(LOOPS, 0.02), "kd": np.zeros(LOOPS)}
    margins = {name: robustness(PID(**gains, dt=H), zones) for name, gains in
               (("before", hand), ("after", tuned.parallel))}
    print(f"fit: {fit.ok.sum()} of {LOOPS} loops identified; K, T, L within "
          f"{np.max(np.abs(fit.K / K - 1)):.1%}, {np.max(np.abs(fit.T / T - 1)):.1%}, "
          f"{np.max(np.abs(fit.L - L) / (T + L)):.1%} of T + L")
    for name, m in margins.items():
        print(f"{name:6s}: Ms {np.nanmin(m.ms):.2f}..{np.nanmax(m.ms):.2f}, "
              f"gain margin {np.nanmin(m.gain_margin):.2f}..{np.nanmax(m.gain_margin):.2f}")

    # 3. Set-point step of 10 K from rest, before and after, in closed loop.
    horizon = 1200
    runs = {}
    for name, gains in (("before", hand), ("after", tuned.parallel)):
        zones.reset()
        runs[name] = simulate(PID(**gains, dt=H, output_limits=(0.0, 100.0)), zones, 10.0, horizon, record="y")
        m = runs[name].metrics
        print(f"{name:6s}: overshoot median {np.median(m.overshoot):.1f} %, max {np.max(m.overshoot):.1f} %; "
              f"settled within 2 %: {np.isfinite(m.settling_time).sum()} loops, "
              f"median {np.nanmedian(m.settling_time) / 60:.1f} min")
    before, after = runs["before"].y, runs["after"].y
    try:
        import matplotlib
    except ImportError:
        raise ImportError("the picture needs matplotlib: pip install 'tesk[plot]'") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    time = np.arange(horizon) * H / 60
    figure, axes = plt.subplots(1, 3, figsize=(15, 4.2), constrained_layout=True)
    axes[0].plot(t / 60, y[:, :40], lw=0.6)
    axes[0].set(title="bump test (+10 % heater), 40 of 1,000 zones", xlabel="min", ylabel="temperature rise [K]")
    for ax, data, label in ((axes[1], before, "before: one hand-set PI for all"),
                            (axes[2], after, "after: SIMC PI from each zone's fit")):
        ax.plot(time, data[:, :200], lw=0.4, alpha=0.5)
        ax.axhline(10.0, color="k", lw=0.8)
        ax.set(title=label, xlabel="min", ylim=(0, 20), ylabel="temperature [K]")
    figure.savefig(args.out, dpi=110)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
