"""From bump tests to loops designed for Ms = 1.4, with the three pictures an engineer looks at:
the fit against its record, the designed loop's sensitivity and Nyquist curve, and the closed loop.

    python examples/tune_design.py [--out DIR]     # writes design-fit.png, design-robustness.png
                                                   # and design-simulation.png into DIR (default docs/)
"""

from __future__ import annotations

import argparse
import os

import numpy as np

from tesk.control import PID, Plant, simulate, tune


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "docs")
    parser.add_argument("--out", default=here, help="where the pictures go (default: the repository's docs/)")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    import matplotlib

    matplotlib.use("Agg")

    # Three tanks: two levels (integrating) and a temperature (first order), bumped open loop.
    h = 0.5
    t = np.arange(600) * h
    levels = Plant.ipdt([0.04, 0.02], [3.0, 6.5], dt=h)
    # A controller with no gains holds the pump (its output set by reset): the bump passes the dead time.
    hold = PID(0.0, 0.0, dt=h, shape=2)
    runs = []
    for begin, end, level in ((0, 20, 0.0), (20, 120, 5.0), (120, t.size, 0.0)):
        hold.reset(output=level)
        runs.append(simulate(hold, levels, 0.0, end - begin, metrics=False))
    u, y = np.concatenate([r.u for r in runs]), np.concatenate([r.y for r in runs])
    y = y + 0.02 * np.random.default_rng(0).standard_normal(y.shape)
    fit = tune.fit_ipdt(t, u, y)
    print("fit_ipdt: K", np.round(fit.K, 4), "L", np.round(fit.L, 2), "flags", fit.flags)
    fit.plot(t, u, y, 1).savefig(os.path.join(args.out, "design-fit.png"), dpi=90)

    # Design for Ms 1.4 on the sampled loop, then check it with robustness() on the sampled plant.
    gains = tune.design(fit, ms=1.4, dt=h)
    pid = PID(**gains.parallel, dt=h, output_limits=(-2.0, 2.0))
    plant = Plant.ipdt(fit.K, fit.L, dt=h)
    margins = tune.robustness(pid, plant)
    print("design: Ms", np.round(margins.ms, 3), "reached", gains.reached)
    margins.plot(1).savefig(os.path.join(args.out, "design-robustness.png"), dpi=90)

    result = simulate(pid, plant, 1.0, 400, record=("y", "u", "r"))
    result.plot(loops=[0, 1], limits=pid).savefig(os.path.join(args.out, "design-simulation.png"), dpi=90)
    print("settling times", np.round(result.metrics.settling_time, 1))


if __name__ == "__main__":
    main()
