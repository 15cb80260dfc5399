"""Runs a million compute_control calls on each controller type and reports resident memory.

For PIDController and AdaptiveController with n = 100 and PIDControllerXd with shape (10, 10), the
script feeds one controller a stream of changing inputs: a set-point sweeping through one period of
a sine wave (a different phase per element) and a measured position that lags it with a little
noise, precomputed as 1,000 steps and replayed in turn, so that the error changes sign and the
integral stays bounded however long the run is. After 1,000 warm-up calls it records the resident
set size (VmRSS in /proc/self/status) and resets the process's peak resident set size to it
(writing 5 to /proc/self/clear_refs), runs the calls, collects garbage, and records the resident
set size again together with the peak reached since the reset (VmHWM, read in the same snapshot,
so it is never below the resident set size beside it). A leak of one small object per call shows
as tens of MiB of growth; without one, the growth stays within allocator noise, and the peak is
the end value plus the temporaries of one call. Where the peak cannot be reset, that column is
left out. Calls per second include the loop's own overhead (a list lookup per argument).

    python benchmarks/stress_memory.py                 # one million calls per type, about a minute
    python benchmarks/stress_memory.py --calls 100000  # a shorter run
    python benchmarks/stress_memory.py --json          # the same numbers as JSON on stdout
"""

from __future__ import annotations

import argparse
import gc
import json
import platform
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
    peak_during_calls_kib: int | None  # None where the peak could not be reset before the calls


def memory_kib() -> tuple[int, int]:
    """The resident set size and the peak resident set size of this process (VmRSS and VmHWM, in
    KiB), from one read of /proc/self/status so that the two are consistent."""
    values = {}
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    if len(values) != 2:
        raise RuntimeError("no VmRSS and VmHWM lines in /proc/self/status")
    return values["VmRSS"], values["VmHWM"]


def reset_peak() -> bool:
    """Sets the peak resident set size to the current one; False where the kernel refuses."""
    try:
        with open("/proc/self/clear_refs", "w", encoding="ascii") as clear_refs:
            clear_refs.write("5")
    except OSError:
        return False
    return True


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
    peak_was_reset = reset_peak()
    rss_start, _ = memory_kib()
    started = time.perf_counter()
    for step in range(calls):
        index = step % STEPS
        compute(targets[index], currents[index], DT)
    seconds = time.perf_counter() - started
    gc.collect()
    rss_end, peak = memory_kib()
    return Row(
        type=kind.__name__,
        shape=shape,
        calls=calls,
        seconds=seconds,
        calls_per_second=calls / seconds if seconds > 0 else float("inf"),
        rss_start_kib=rss_start,
        rss_end_kib=rss_end,
        peak_during_calls_kib=peak if peak_was_reset else None,
    )


def mib(kib: int) -> str:
    return f"{kib / 1024:.1f}"


def table(rows: list[Row]) -> str:
    with_peak = all(row.peak_during_calls_kib is not None for row in rows)
    header = (
        "type", "shape", "calls", "seconds", "calls/s",
        "RSS before MiB", "RSS after MiB", "RSS growth KiB", *(("peak RSS during calls MiB",) if with_peak else ()),
    )
    lines = [header]
    for row in rows:
        peak = (mib(row.peak_during_calls_kib),) if with_peak and row.peak_during_calls_kib is not None else ()
        lines.append((
            row.type,
            "x".join(map(str, row.shape)),
            f"{row.calls:,}",
            f"{row.seconds:.1f}",
            f"{row.calls_per_second:,.0f}",
            mib(row.rss_start_kib),
            mib(row.rss_end_kib),
            f"{row.rss_end_kib - row.rss_start_kib:+,}",
            *peak,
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
        print("RSS before / after: resident set size (VmRSS) after the warm-up and after the calls, garbage collected.")
        if all(row.peak_during_calls_kib is not None for row in rows):
            print("peak RSS during calls: the highest resident set size between the two (VmHWM, reset before the calls).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
