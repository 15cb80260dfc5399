"""Times tesk.control.PID.step against tesk.servon and the same laws written in NumPy.

For each number of loops n, in one process and interleaved round by round:

  control-min   PID.step, plain law (per-loop gains, no limits, no anti-windup, no filter);
  control-all   PID.step with every feature on: output and integral limits, back-calculation,
                derivative filter, set-point weight, trapezoidal integrator, feed-forward and track;
  servon        tesk.servon.PIDController.compute_control (per-loop gains);
  numpy-law     a pure-NumPy class of servon's law (what users would write themselves);
  numpy-all     the NumPy transcription of control-all's equations (the tests' reference);
  simple-pid    one simple-pid object per loop, called in a Python loop (n <= 1000, when installed).

Each timing is a block of calls measured with time.perf_counter_ns; the report gives the median
time per call over the rounds and the ratios. Ratios, not absolute times, are what carries over
between runs on a shared machine.

    python benchmarks/bench_control.py            # full run, a minute or two
    python benchmarks/bench_control.py --quick    # smoke run, a few seconds
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from collections.abc import Callable

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, os.pardir))

from bench_compute import PythonPID, machine, settle_allocator  # noqa: E402
from tests.control.reference import ReferencePID  # noqa: E402

from tesk.control import PID  # noqa: E402
from tesk.servon import PIDController  # noqa: E402

try:
    import simple_pid  # optional: installed only for measuring
except ImportError:
    simple_pid = None

DT = 1e-3
SIZES = [1, 3, 100, 1000, 10_000, 1_000_000]
SIMPLE_PID_SIZES = {1, 100, 1000}
ALL_FEATURES = dict(output_limits=(-2.0, 2.0), integral_limits=(-1.5, 1.5), anti_windup="back_calculation",
                    derivative_filter=0.01, setpoint_weight=0.8, derivative_weight=0.0, integrator="trapezoidal")


def gains(n: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    return np.full(n, 1.2), np.full(n, 0.3), np.full(n, 0.05)


def timed(call: Callable[[], object], calls: int) -> Callable[[], int]:
    def block() -> int:
        start = time.perf_counter_ns()
        for _ in range(calls):
            call()
        return time.perf_counter_ns() - start

    return block


def contenders(n: int) -> dict[str, Callable[[], object]]:
    kp, ki, kd = gains(n)
    r, y = np.ones(n), np.zeros(n)
    ff, track = np.full(n, 0.1), np.full(n, 0.5)
    minimal = PID(kp, ki, kd, dt=DT, anti_windup="none")
    full = PID(kp, ki, kd, dt=DT, **ALL_FEATURES)
    servon = PIDController(kp.copy(), ki.copy(), kd.copy())
    numpy_law = PythonPID(kp.copy(), ki.copy(), kd.copy())
    reference = ReferencePID((n,), kp, ki, kd, **ALL_FEATURES)
    calls = {
        "control-min": lambda: minimal.step(r, y),
        "control-all": lambda: full.step(r, y, feedforward=ff, track=track),
        "servon": lambda: servon.compute_control(r, y, DT),
        "numpy-law": lambda: numpy_law.compute_control(r, y, DT),
        "numpy-all": lambda: reference.step(r, y, DT, ff, track),
    }
    if simple_pid is not None and n in SIMPLE_PID_SIZES:
        loops = [simple_pid.PID(1.2, 0.3, 0.05, setpoint=1.0, sample_time=None, output_limits=(-2.0, 2.0))
                 for _ in range(n)]
        measurements = [0.0] * n

        def simple() -> list[float]:
            return [loop(m, dt=DT) for loop, m in zip(loops, measurements)]

        calls["simple-pid"] = simple
    return calls


def time_size(n: int, rounds: int, block_seconds: float) -> dict[str, float]:
    calls = contenders(n)
    slowest = 1
    for call in calls.values():
        call()
        start = time.perf_counter_ns()
        call()
        slowest = max(slowest, time.perf_counter_ns() - start)
    per_block = max(1, int(block_seconds * 1e9 / slowest))
    blocks = {name: timed(call, per_block) for name, call in calls.items()}
    names = list(blocks)
    samples: dict[str, list[float]] = {name: [] for name in names}
    for block in blocks.values():
        block()
    for r in range(rounds):
        shift = r % len(names)
        for name in names[shift:] + names[:shift]:  # rotate the order between rounds
            samples[name].append(blocks[name]() / per_block)
    return {name: statistics.median(values) for name, values in samples.items()}


def format_ns(ns: float) -> str:
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    return f"{ns / 1e3:.2f} µs"


def print_report(results: dict[int, dict[str, float]]) -> None:
    info = machine()
    print(f"{info['date']}: {info['cpu']}, {info['nproc']} CPUs, Python {info['python']}, NumPy {info['numpy']}")
    print("Median time per step; ratios below 1 mean PID.step is faster.\n")
    names = ["control-min", "control-all", "servon", "numpy-law", "numpy-all", "simple-pid"]
    header = f"{'n':>9} " + " ".join(f"{name:>11}" for name in names)
    header += f" {'min/servon':>10} {'all/servon':>10} {'all/np-all':>10} {'all/simple':>10}"
    print(header)
    for n, row in results.items():
        cells = " ".join(f"{format_ns(row[name]) if name in row else '-':>11}" for name in names)
        ratios = [row["control-min"] / row["servon"], row["control-all"] / row["servon"],
                  row["control-all"] / row["numpy-all"]]
        simple = f"{row['control-all'] / row['simple-pid']:>10.4f}" if "simple-pid" in row else f"{'-':>10}"
        print(f"{n:>9,} {cells} " + " ".join(f"{ratio:>10.3f}" for ratio in ratios) + f" {simple}")
    if simple_pid is None:
        print("\nsimple-pid is not installed: its column is empty.")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Time tesk.control.PID.step against servon and NumPy.")
    parser.add_argument("--quick", action="store_true", help="short smoke run")
    args = parser.parse_args(argv)
    settle_allocator()
    rounds, block_seconds = (3, 0.005) if args.quick else (15, 0.04)
    results = {}
    for n in SIZES:
        print(f"timing n={n:,} ...", file=sys.stderr, flush=True)
        results[n] = time_size(n, rounds, block_seconds)
    print_report(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
