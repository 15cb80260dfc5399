"""The kernels' dispatch: TESK_DISPATCH picks the instruction set, and every one gives the same bits.

Each target runs in a fresh interpreter (the choice is made once, when the modules are set up) on
the same workload: servon's three laws through their fused path, the compiled PID with every option
its loop has, and a closed-loop simulation. The outputs must be bit for bit equal across targets.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

# Runs in the child: prints the chosen target and a digest of every output's bits (a NaN as NaN:
# which operand's NaN an operation keeps is the compiler's operand order, not part of the law).
WORKLOAD = r"""
import hashlib, json, sys
import numpy as np
import tesk._control as compiled
from tesk.servon import AdaptiveController, PIDController, PIDControllerXd
from tesk.control import PID, Plant, simulate

EDGES = np.array([0.0, -0.0, 1.0, -1.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1e308, -1e308,
                  np.inf, -np.inf, np.nan, 0.1, -0.3, 7.0, 1e-300, 3.0, 1e6, -2.5, 0.25])
digest = hashlib.sha256()

def add(value):
    a = np.array(value, dtype=np.float64, copy=True)
    a[np.isnan(a)] = np.nan
    digest.update(a.tobytes())

def edge(n, phase, stride):
    return EDGES[(phase + stride * np.arange(n)) % EDGES.size]

for n in (1, 3, 8, 33, 1031):
    with np.errstate(all="ignore"):
        pid = PIDController(edge(n, 2, 5), edge(n, 9, 11), edge(n, 4, 13))
        adaptive = AdaptiveController(edge(n, 1, 3), edge(n, 5, 7), edge(n, 8, 3),
                                      learning_rate=0.01, max_adjustment=0.5)
        grid = PIDControllerXd(edge(2 * n, 3, 7).reshape(2, n), np.ones((2, n)), np.zeros((2, n)))
        for k, dt in enumerate((0.1, 0.0, -1.0, 0.01, 1e300)):
            add(pid.compute_control(edge(n, k, 3), edge(n, k + 5, 7), dt))
            add(adaptive.compute_control(edge(n, k + 1, 3), edge(n, 6, 7), dt))
            add(grid.compute_control(edge(2 * n, k, 3).reshape(2, n), np.zeros((2, n)), dt))
    for options in ({}, {"integrator": "trapezoidal", "anti_windup": "clamping", "output_limits": (-1.0, 1.0),
                         "integral_limits": (-2.0, 2.0), "derivative_filter": 0.05, "setpoint_weight": 0.5},
                    {"integrator": "backward", "anti_windup": "none", "deadband": 0.1, "output_rate_limit": 3.0,
                     "setpoint_rate_limit": 2.0, "on_invalid": "hold", "first_derivative": "from_zero"}):
        fleet = PID(np.linspace(0.5, 2.0, n), 0.3, np.linspace(0.0, 0.1, n), dt=0.01, **options)
        for k in range(6):
            with np.errstate(all="ignore"):
                add(fleet.step(edge(n, k, 3) * 0.5, edge(n, k + 7, 7) * 0.25))
        add(fleet.integral)
# Two states, a delay on some loops: the plant's and the metrics' loops too.
plant = Plant(np.array([[1.0, 0.01], [-0.02, 0.97]]), np.array([0.0, 0.01]), np.array([1.0, 0.0]), dt=0.01,
              delay=np.arange(64) % 3, shape=(64,))
result = simulate(PID(np.linspace(1.0, 3.0, 64), 1.0, 0.1, dt=0.01, output_limits=(-2.0, 2.0)), plant,
                  setpoint=1.0, steps=200, record=("y", "u"), threads=1)
add(result.y)
add(result.u)
for name in ("iae", "ise", "itae", "overshoot", "time_at_limit"):
    add(getattr(result.metrics, name))
print(json.dumps({"target": compiled._dispatch, "digest": digest.hexdigest()}))
"""


def run_workload(target: str | None) -> dict[str, str]:
    env = dict(os.environ)
    env.pop("TESK_DISPATCH", None)
    if target is not None:
        env["TESK_DISPATCH"] = target
    done = subprocess.run([sys.executable, "-c", WORKLOAD], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def best() -> dict[str, str]:
    return run_workload(None)


def test_generic_is_forced_and_gives_the_same_bits(best: dict[str, str]) -> None:
    generic = run_workload("generic")
    assert generic["target"] == "generic"
    assert generic["digest"] == best["digest"]


@pytest.mark.parametrize("asked", ["avx2", "no-such-target", ""])
def test_other_requests_run_an_available_target(asked: str, best: dict[str, str]) -> None:
    # A target this processor lacks, or an unknown name, falls back to generic; empty means the best.
    chosen = run_workload(asked)
    assert chosen["target"] in {"generic", "avx2"}
    if asked == "":
        assert chosen["target"] == best["target"]
    if asked == "no-such-target":
        assert chosen["target"] == "generic"
    assert chosen["digest"] == best["digest"]
