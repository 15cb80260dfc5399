"""Runs a million compute_control calls on each controller type and reports resident memory.

For PIDController and AdaptiveController with n = 100 and PIDControllerXd with shape (10, 10), the
script feeds one controller a stream of changing inputs: a set-point sweeping through one period of
a sine wave (a different phase per element) and a measured position that lags it with a little
noise, precomputed as 1,000 steps and replayed in turn, so that the error changes sign and the
integral stays bounded however long the run is. After 1,000 warm-up calls it records the resident
set size (VmRSS from /proc/self/status) and the peak resident set size of the process
(ru_maxrss), runs the calls, collects garbage and records both again. A leak of one small object
per call shows as tens of MiB of growth; without one, the growth stays within allocator noise.
Calls per second include the loop's own overhead (a list lookup per argument).

    python benchmarks/stress_memory.py                 # one million calls per type, about a minute
    python benchmarks/stress_memory.py --calls 100000  # a shorter run
    python benchmarks/stress_memory.py --json          # the same numbers as JSON on stdout
"""

from __future__ import annotations

import argparse
import gc
import json
import platform
import resource
import sys
import time
from dataclasses import asdict, dataclass

import numpy as np

from tesk.servon import AdaptiveController, PIDController, PIDControllerXd

N = 100
SHAPE_2D = (10, 10)
STEPS = 1_000  # length of the replayed input stream: one period of the set-point
WARM_UP = 1_000
DT = 1e-3


@dataclass
class Row:
    type: str
    shape: tuple[int, ...]
    calls: int
    seconds: float
    calls_per_second: float
    rss_start_kib: int
    rss_end_kib: int
    maxrss_start_kib: int
    maxrss_end_kib: int


def rss_kib() -> int:
    """The resident set size of this process, from /proc/self/status (VmRSS, in KiB)."""
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS line in /proc/self/status")


def maxrss_kib() -> int:
    """The peak resident set size of this process so far (ru_maxrss is in KiB on Linux)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def input_stream(shape: tuple[int, ...], seed: int) -> tuple[list[np.ndarray], list[np.ndarray]]:
    """Set-points and measured positions for STEPS calls, one fresh float64 array per call."""
    rng = np.random.default_rng(seed)
    size = int(np.prod(shape))
    phase = np.linspace(0.0, 2.0 * np.pi, size, endpoint=False).reshape(shape)
    amplitude = rng.uniform(0.5, 2.0, shape)
    angle = 2.0 * np.pi * np.arange(STEPS) / STEPS
    targets, currents = [], []
    for step in range(STEPS):
        target = amplitude * np.sin(angle[step] + phase)
        lagging = amplitude * np.sin(angle[step] - 0.2 + phase)
        targets.append(target)
        currents.append(lagging + rng.normal(0.0, 0.01, shape))
    return targets, currents


def make_controller(kind: type, shape: tuple[int, ...]):
    kp, ki, kd = (np.full(shape, gain) for gain in (1.2, 0.3, 0.05))
    if kind is AdaptiveController:
        return AdaptiveController(kp, ki, kd, learning_rate=0.01, max_adjustment=0.1)
    return kind(kp, ki, kd)


def run(kind: type, shape: tuple[int, ...], calls: int, seed: int) -> Row:
    targets, currents = input_stream(shape, seed)
    controller = make_controller(kind, shape)
    compute = controller.compute_control
    for step in range(WARM_UP):
        compute(targets[step % STEPS], currents[step % STEPS], DT)
    gc.collect()
    rss_start, maxrss_start = rss_kib(), maxrss_kib()
    started = time.perf_counter()
    for step in range(calls):
        index = step % STEPS
        compute(targets[index], currents[index], DT)
    seconds = time.perf_counter() - started
    gc.collect()
    rss_end, maxrss_end = rss_kib(), maxrss_kib()
    return Row(
        type=kind.__name__,
        shape=shape,
        calls=calls,
        seconds=seconds,
        calls_per_second=calls / seconds if seconds > 0 else float("inf"),
        rss_start_kib=rss_start,
        rss_end_kib=rss_end,
        maxrss_start_kib=maxrss_start,
        maxrss_end_kib=maxrss_end,
    )


def mib(kib: int) -> str:
    return f"{kib / 1024:.1f}"


def table(rows: list[Row]) -> str:
    header = (
        "type", "shape", "calls", "seconds", "calls/s",
        "RSS start MiB", "RSS end MiB", "RSS growth KiB", "maxrss start MiB", "maxrss end MiB",
    )
    lines = [header]
    for row in rows:
        lines.append((
            row.type,
            "x".join(map(str, row.shape)),
            f"{row.calls:,}",
            f"{row.seconds:.1f}",
            f"{row.calls_per_second:,.0f}",
            mib(row.rss_start_kib),
            mib(row.rss_end_kib),
            f"{row.rss_end_kib - row.rss_start_kib:+,}",
            mib(row.maxrss_start_kib),
            mib(row.maxrss_end_kib),
        ))
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    out = []
    for number, line in enumerate(lines):
        cells = [cell.ljust(width) if i < 2 else cell.rjust(width) for i, (cell, width) in enumerate(zip(line, widths))]
        out.append("  ".join(cells).rstrip())
        if number == 0:
            out.append("  ".join("-" * width for width in widths))
    return "\n".join(out)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1_000_000, help="calls per controller type (default 1,000,000)")
    parser.add_argument("--json", action="store_true", help="print the results as JSON instead of a table")
    args = parser.parse_args()
    if args.calls < 1:
        parser.error("--calls must be at least 1")

    cases = [(PIDController, (N,)), (PIDControllerXd, SHAPE_2D), (AdaptiveController, (N,))]
    rows = [run(kind, shape, args.calls, seed) for seed, (kind, shape) in enumerate(cases)]

    if args.json:
        report = {
            "python": platform.python_version(),
            "numpy": np.__version__,
            "calls_per_type": args.calls,
            "warm_up_calls": WARM_UP,
            "dt": DT,
            "results": [asdict(row) for row in rows],
        }
        json.dump(report, sys.stdout, indent=2)
        print()
    else:
        print(f"compute_control, {args.calls:,} calls per type after {WARM_UP:,} warm-up calls "
              f"(Python {platform.python_version()}, NumPy {np.__version__})")
        print(table(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
