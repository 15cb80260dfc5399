"""Times compute_control of the tesk controllers against the same law written in Python on NumPy.

For each controller type and array size n it times, in one process and interleaved round by round:

  (a) tesk      the compiled controller, ``controller.compute_control(target, current, dt)``, which
                takes its fused fast path for these arguments;
  (l) law       the same controller with the fast path switched off (_tesk_runtime.set_fast_path),
                so every call runs the law as a chain of NumPy operations;
  (b) python    a pure-Python class with the same law on NumPy (what users would write themselves);
  (c) numpy     the bare sequence of NumPy operations that the law performs, inline in the loop;
  (j) numba     the same law as one numba-jitted loop per call, when numba imports (else skipped);
  (r) reference the zero-overhead reference: the law as one plain C loop per call with the same
                contract (new arrays returned, state in place, the same bits) and nothing else, built
                by this script from benchmarks/reference_loop.c (skipped when no C compiler works).

Each timing is a block of calls measured with time.perf_counter_ns; the report gives the median
time per call over the rounds and the ratios of (a) to each other column (below 1: tesk is
faster). It also reports
the memory growth over 100,000 calls at n = 100 for each type, measured with tracemalloc (which
sees NumPy's array buffers): the peak above the starting point and what is still held at the end.
Before any timing one large array is allocated and freed, so that every row runs under the same
state of the C allocator (see settle_allocator).

    python benchmarks/bench_compute.py            # full run, a minute or two
    python benchmarks/bench_compute.py --quick    # smoke run, a few seconds
    python benchmarks/bench_compute.py --json     # the same numbers as JSON on stdout
"""

from __future__ import annotations

import argparse
import datetime
import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import tracemalloc
from collections.abc import Callable
from dataclasses import asdict, dataclass

import numpy as np
from numpy.typing import NDArray

from tesk.servon import AdaptiveController, PIDController, PIDControllerXd

try:
    import numba
except ImportError:  # the numba column is skipped
    numba = None

Array = NDArray[np.float64]

# The module's switch and count of the fused fast path, bound when tesk.servon is imported.
runtime = sys.modules["_tesk_runtime"]

DT = 1e-3
SIZES = [1, 3, 100, 10_000, 1_000_000]
SHAPES_2D = {1: (1, 1), 3: (1, 3), 100: (10, 10), 10_000: (100, 100), 1_000_000: (1000, 1000)}
LEARNING_RATE, MAX_ADJUSTMENT = 0.01, 0.1


# --- (b) the law as users write it ----------------------------------------------------------


class PythonPID:
    """The PID law on NumPy arrays of any dimension, gains held by reference."""

    def __init__(self, kp: Array, ki: Array, kd: Array) -> None:
        self.kp, self.ki, self.kd = kp, ki, kd
        self.integral = np.zeros_like(kp, dtype=np.float64)
        self.previous_error = np.zeros_like(kp, dtype=np.float64)

    def compute_control(self, target_position: Array, current_position: Array, dt: float) -> Array:
        error = target_position - current_position
        p_term = self.kp * error
        self.integral += error * dt
        i_term = self.ki * self.integral
        derivative = (error - self.previous_error) / dt if dt > 0 else np.zeros_like(error)
        d_term = self.kd * derivative
        self.previous_error = error
        return p_term + i_term + d_term


class PythonAdaptive:
    """The adaptive law: kp moves by the clipped product of the mean of ten recent errors and the error."""

    def __init__(self, initial_kp: Array, initial_ki: Array, initial_kd: Array,
                 learning_rate: float = 0.01, max_adjustment: float = 0.1) -> None:
        self.kp, self.ki, self.kd = initial_kp.copy(), initial_ki.copy(), initial_kd.copy()
        self.integral = np.zeros_like(initial_kp, dtype=np.float64)
        self.previous_error = np.zeros_like(initial_kp, dtype=np.float64)
        self.error_history = np.zeros((10, len(initial_kp)))
        self.learning_rate, self.max_adjustment = learning_rate, max_adjustment

    def compute_control(self, target_position: Array, current_position: Array, dt: float) -> Array:
        error = target_position - current_position
        self.error_history = np.roll(self.error_history, shift=1, axis=0)
        self.error_history[0] = error
        delta_kp = self.learning_rate * np.mean(self.error_history, axis=0) * error
        self.kp += np.clip(delta_kp, -self.max_adjustment, self.max_adjustment)
        self.integral += error * dt
        derivative = (error - self.previous_error) / dt if dt > 0 else np.zeros_like(error)
        control_signal = self.kp * error + self.ki * self.integral + self.kd * derivative
        self.previous_error = error.copy()
        return control_signal


# --- (j) the law as one jitted loop ----------------------------------------------------------


def numba_kernels() -> tuple[Callable[..., Array], Callable[..., Array]] | None:
    """The PID and adaptive laws as one loop each, in the law's order of operations."""
    if numba is None:
        return None

    @numba.njit(cache=False, fastmath=False, nogil=True)
    def pid(target: Array, current: Array, dt: float, kp: Array, ki: Array, kd: Array,
            integral: Array, previous_error: Array, error_out: Array) -> Array:
        out = np.empty_like(target)
        t, c, u, e_out = target.reshape(-1), current.reshape(-1), out.reshape(-1), error_out.reshape(-1)
        p, i_, d, s, prev = kp.reshape(-1), ki.reshape(-1), kd.reshape(-1), integral.reshape(-1), \
            previous_error.reshape(-1)
        for k in range(t.size):
            e = t[k] - c[k]
            e_out[k] = e
            s[k] = s[k] + e * dt
            derivative = (e - prev[k]) / dt if dt > 0 else 0.0
            u[k] = (p[k] * e + i_[k] * s[k]) + d[k] * derivative
        return out

    @numba.njit(cache=False, fastmath=False, nogil=True)
    def adaptive(target: Array, current: Array, dt: float, kp: Array, ki: Array, kd: Array,
                 integral: Array, previous_error: Array, history: Array, learning_rate: float,
                 max_adjustment: float) -> tuple[Array, Array, Array]:
        n = target.size
        rows = history.shape[0]
        out = np.empty(n)
        error = np.empty(n)
        rolled = np.empty_like(history)
        for k in range(n):
            e = target[k] - current[k]
            error[k] = e
            rolled[0, k] = e
            total = 0.0 + e
            for r in range(1, rows):
                rolled[r, k] = history[r - 1, k]
                total += rolled[r, k]
            step = learning_rate * (total / rows) * e
            step = min(max(step, -max_adjustment), max_adjustment)
            kp[k] = kp[k] + step
            integral[k] = integral[k] + e * dt
            derivative = (e - previous_error[k]) / dt if dt > 0 else 0.0
            out[k] = (kp[k] * e + ki[k] * integral[k]) + kd[k] * derivative
        return out, error, rolled

    return pid, adaptive


NUMBA = numba_kernels()


# --- (r) the zero-overhead reference loop ------------------------------------------------------


def build_reference_loop() -> object | None:
    """Compiles benchmarks/reference_loop.c into a temporary directory and imports it."""
    import importlib.util

    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reference_loop.c")
    target = os.path.join(tempfile.mkdtemp(prefix="tesk-reference-"),
                          "tesk_reference_loop" + sysconfig.get_config_var("EXT_SUFFIX"))
    command = [os.environ.get("CC", "cc"), "-O3", "-march=native", "-ffp-contract=off", "-fno-fast-math",
               "-shared", "-fPIC", "-I", sysconfig.get_paths()["include"], "-I", np.get_include(),
               source, "-o", target]
    try:
        subprocess.run(command, check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as exc:
        print(f"reference loop not built ({exc}): column r skipped", file=sys.stderr)
        return None
    spec = importlib.util.spec_from_file_location("tesk_reference_loop", target)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


REFERENCE = build_reference_loop()


class NumbaPID(PythonPID):
    """The PID law with its state in NumPy arrays and one jitted loop per call."""

    def compute_control(self, target_position: Array, current_position: Array, dt: float) -> Array:
        assert NUMBA is not None
        error = np.empty_like(target_position)
        out = NUMBA[0](target_position, current_position, dt, self.kp, self.ki, self.kd, self.integral,
                       self.previous_error, error)
        self.previous_error = error
        return out


class NumbaAdaptive(PythonAdaptive):
    """The adaptive law with its state in NumPy arrays and one jitted loop per call."""

    def compute_control(self, target_position: Array, current_position: Array, dt: float) -> Array:
        assert NUMBA is not None
        out, self.previous_error, self.error_history = NUMBA[1](
            target_position, current_position, dt, self.kp, self.ki, self.kd, self.integral,
            self.previous_error, self.error_history, self.learning_rate, self.max_adjustment)
        return out


# --- (c) the bare NumPy operations, inline --------------------------------------------------


def bare_pid(calls: int, shape: tuple[int, ...]) -> Callable[[], int]:
    kp, ki, kd = np.full(shape, 1.2), np.full(shape, 0.3), np.full(shape, 0.05)
    target, current = np.ones(shape), np.zeros(shape)
    integral, previous_error = np.zeros(shape), np.zeros(shape)

    def block() -> int:
        nonlocal integral, previous_error
        dt = DT
        start = time.perf_counter_ns()
        for _ in range(calls):
            error = target - current
            p_term = kp * error
            integral += error * dt
            i_term = ki * integral
            derivative = (error - previous_error) / dt if dt > 0 else np.zeros_like(error)
            d_term = kd * derivative
            previous_error = error
            control_signal = p_term + i_term + d_term
            # Drop the temporaries as a returning call does: their lifetimes shape what the
            # allocator does at large n (kept alive, they make the bare loop look faster).
            del error, p_term, i_term, derivative, d_term, control_signal
        return time.perf_counter_ns() - start

    return block


def bare_adaptive(calls: int, shape: tuple[int, ...]) -> Callable[[], int]:
    n = shape[0]
    kp, ki, kd = np.full(n, 1.2), np.full(n, 0.3), np.full(n, 0.05)
    target, current = np.ones(n), np.zeros(n)
    integral, previous_error, history = np.zeros(n), np.zeros(n), np.zeros((10, n))

    def block() -> int:
        nonlocal kp, integral, previous_error, history
        dt, learning_rate, max_adjustment = DT, LEARNING_RATE, MAX_ADJUSTMENT
        start = time.perf_counter_ns()
        for _ in range(calls):
            error = target - current
            history = np.roll(history, shift=1, axis=0)
            history[0] = error
            delta_kp = learning_rate * np.mean(history, axis=0) * error
            kp += np.clip(delta_kp, -max_adjustment, max_adjustment)
            integral += error * dt
            derivative = (error - previous_error) / dt if dt > 0 else np.zeros_like(error)
            control_signal = kp * error + ki * integral + kd * derivative
            previous_error = error.copy()
            del error, delta_kp, derivative, control_signal  # as a returning call does
        return time.perf_counter_ns() - start

    return block


# --- (a) and (b): timing a controller object ------------------------------------------------


def controller_block(controller: object, calls: int, shape: tuple[int, ...],
                     fast: bool = True) -> Callable[[], int]:
    """Times `calls` calls; with fast=False the module's fast path is off for the block."""
    compute = controller.compute_control  # type: ignore[attr-defined]
    target, current = np.ones(shape), np.zeros(shape)

    def block() -> int:
        previous = runtime.set_fast_path(fast)
        taken = runtime.fast_path_calls()
        try:
            start = time.perf_counter_ns()
            for _ in range(calls):
                compute(target, current, DT)
            elapsed = time.perf_counter_ns() - start
        finally:
            runtime.set_fast_path(previous)
        if isinstance(controller, COMPILED) and (runtime.fast_path_calls() - taken == calls) != fast:
            raise SystemExit(f"{type(controller).__name__}: the fast path was {'not ' if fast else ''}taken")
        return elapsed

    return block


def gains(shape: tuple[int, ...]) -> tuple[Array, Array, Array]:
    return np.full(shape, 1.2), np.full(shape, 0.3), np.full(shape, 0.05)


COMPILED = (PIDController, PIDControllerXd, AdaptiveController)


@dataclass(frozen=True)
class Kind:
    name: str
    compiled: Callable[..., object]
    python: Callable[..., object]
    bare: Callable[[int, tuple[int, ...]], Callable[[], int]]
    jitted: Callable[..., object]
    two_dimensional: bool = False
    adaptive: bool = False

    def shape(self, n: int) -> tuple[int, ...]:
        return SHAPES_2D[n] if self.two_dimensional else (n,)

    def make(self, factory: Callable[..., object], shape: tuple[int, ...]) -> object:
        if self.adaptive:
            return factory(*gains(shape), learning_rate=LEARNING_RATE, max_adjustment=MAX_ADJUSTMENT)
        return factory(*gains(shape))

    def blocks(self, n: int, calls: int) -> dict[str, Callable[[], int]]:
        shape = self.shape(n)
        blocks = {
            "tesk": controller_block(self.make(self.compiled, shape), calls, shape),
            "law": controller_block(self.make(self.compiled, shape), calls, shape, fast=False),
            "python": controller_block(self.make(self.python, shape), calls, shape),
            "numpy": self.bare(calls, shape),
        }
        if NUMBA is not None:
            blocks["numba"] = controller_block(self.make(self.jitted, shape), calls, shape)
        if REFERENCE is not None:
            blocks["reference"] = controller_block(self.make(self.reference(), shape), calls, shape)
        return blocks

    def reference(self) -> Callable[..., object]:
        assert REFERENCE is not None
        return REFERENCE.Adaptive if self.adaptive else REFERENCE.PID  # type: ignore[attr-defined]


KINDS = [
    Kind("PIDController", PIDController, PythonPID, bare_pid, NumbaPID),
    Kind("PIDControllerXd", PIDControllerXd, PythonPID, bare_pid, NumbaPID, two_dimensional=True),
    Kind("AdaptiveController", AdaptiveController, PythonAdaptive, bare_adaptive, NumbaAdaptive, adaptive=True),
]


def check_same_law() -> None:
    """The Python classes and the jitted loops compute what the compiled controllers compute, bit for bit."""
    rng = np.random.default_rng(1)
    for kind in KINDS:
        shape = kind.shape(100)
        contenders = {"the Python reference": kind.python}
        if NUMBA is not None:
            contenders["the numba loop"] = kind.jitted
        if REFERENCE is not None:
            contenders["the reference loop"] = kind.reference()
        for label, factory in contenders.items():
            compiled, other = kind.make(kind.compiled, shape), kind.make(factory, shape)
            for _ in range(12):
                target, current = rng.normal(size=shape), rng.normal(size=shape)
                expected = other.compute_control(target, current, DT)  # type: ignore[attr-defined]
                if not np.array_equal(compiled.compute_control(target, current, DT), expected):  # type: ignore[attr-defined]
                    raise SystemExit(f"{kind.name}: {label} computes a different law")


# --- measurement ----------------------------------------------------------------------------


@dataclass
class Timing:
    type: str
    n: int
    shape: list[int]
    calls_per_block: int
    rounds: int
    tesk_ns: float
    law_ns: float
    python_ns: float
    numpy_ns: float
    numba_ns: float | None
    reference_ns: float | None

    @property
    def vs_law(self) -> float:
        return self.tesk_ns / self.law_ns

    @property
    def vs_python(self) -> float:
        return self.tesk_ns / self.python_ns

    @property
    def vs_numpy(self) -> float:
        return self.tesk_ns / self.numpy_ns

    @property
    def vs_numba(self) -> float | None:
        return None if self.numba_ns is None else self.tesk_ns / self.numba_ns

    @property
    def vs_reference(self) -> float | None:
        return None if self.reference_ns is None else self.tesk_ns / self.reference_ns


def calls_for(kind: Kind, n: int, block_seconds: float) -> int:
    """Calls per block so that one block of the slowest contender takes about block_seconds."""
    probe = kind.blocks(n, 1)
    for block in probe.values():
        block()  # warm-up
    slowest = max(min(block() for _ in range(3)) for block in probe.values())
    return max(1, int(block_seconds * 1e9 / max(slowest, 1)))


def time_kind(kind: Kind, n: int, rounds: int, block_seconds: float) -> Timing:
    calls = calls_for(kind, n, block_seconds)
    blocks = kind.blocks(n, calls)
    names = list(blocks)
    samples: dict[str, list[float]] = {name: [] for name in names}
    for block in blocks.values():
        block()  # warm-up round, not recorded
    for r in range(rounds):
        shift = r % len(names)
        for name in names[shift:] + names[:shift]:  # rotate the order between rounds
            samples[name].append(blocks[name]() / calls)
    medians = {name: statistics.median(values) for name, values in samples.items()}
    return Timing(kind.name, n, list(kind.shape(n)), calls, rounds, medians["tesk"], medians["law"],
                  medians["python"], medians["numpy"], medians.get("numba"), medians.get("reference"))


@dataclass
class Memory:
    type: str
    contender: str
    calls: int
    peak_growth_bytes: int
    retained_bytes: int


def memory_growth(kind: Kind, contender: str, calls: int, n: int = 100) -> Memory:
    shape = kind.shape(n)
    if contender == "numpy":
        run = kind.bare(calls, shape)
        kind.bare(10, shape)()
    else:
        factory = kind.compiled if contender == "tesk" else kind.python
        run = controller_block(kind.make(factory, shape), calls, shape)
        controller_block(kind.make(factory, shape), 10, shape)()  # warm caches outside the trace
    gc.collect()
    tracemalloc.start()
    try:
        start, _ = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        run()
        gc.collect()
        end, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return Memory(kind.name, contender, calls, peak - start, end - start)


# --- report ---------------------------------------------------------------------------------


def machine() -> dict[str, object]:
    cpu = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            cpu = next((line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name")), cpu)
    except OSError:
        pass
    return {
        "date": datetime.date.today().isoformat(),
        "cpu": cpu,
        "nproc": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count(),
        "python": platform.python_version(),
        "numpy": np.__version__,
        "numba": numba.__version__ if numba is not None else None,
        "openblas_coretype": os.environ.get("OPENBLAS_CORETYPE"),
    }


def format_ns(ns: float) -> str:
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    return f"{ns / 1e3:.2f} µs"


def print_report(info: dict[str, object], timings: list[Timing], memory: list[Memory]) -> None:
    numba_note = f", numba {info['numba']}" if info["numba"] else ", numba not installed (column j skipped)"
    print(f"{info['date']}: {info['cpu']}, {info['nproc']} CPUs, Python {info['python']}, NumPy {info['numpy']}"
          f"{numba_note}")
    print("Median time per compute_control call; a/l, a/b, a/c and a/j below 1 mean tesk is faster,")
    print("a/r is tesk's time over the zero-overhead reference loop's.\n")
    with_numba = any(t.numba_ns is not None for t in timings)
    with_reference = any(t.reference_ns is not None for t in timings)
    header = (f"{'type':<19} {'n':>9} {'(a) tesk':>10} {'(l) law':>10} {'(b) python':>11} {'(c) numpy':>10}"
              + (f" {'(j) numba':>10}" if with_numba else "") + (f" {'(r) ref':>10}" if with_reference else "")
              + f" {'a/l':>6} {'a/b':>6} {'a/c':>6}" + (f" {'a/j':>6}" if with_numba else "")
              + (f" {'a/r':>6}" if with_reference else "") + f" {'calls':>7}")
    print(header)
    for t in timings:
        jit = f" {format_ns(t.numba_ns):>10}" if t.numba_ns is not None else ""
        ref = f" {format_ns(t.reference_ns):>10}" if t.reference_ns is not None else ""
        jit_ratio = f" {t.vs_numba:>6.2f}" if t.vs_numba is not None else ""
        ref_ratio = f" {t.vs_reference:>6.2f}" if t.vs_reference is not None else ""
        print(f"{t.type:<19} {t.n:>9,} {format_ns(t.tesk_ns):>10} {format_ns(t.law_ns):>10} "
              f"{format_ns(t.python_ns):>11} {format_ns(t.numpy_ns):>10}{jit}{ref} {t.vs_law:>6.2f} "
              f"{t.vs_python:>6.2f} {t.vs_numpy:>6.2f}{jit_ratio}{ref_ratio} {t.calls_per_block:>7}")
    if memory:
        calls = memory[0].calls
        print(f"\nMemory over {calls:,} calls at n = 100 (tracemalloc, KiB): peak growth / retained at the end")
        print(f"{'type':<19} {'(a) tesk':>14} {'(b) python':>14} {'(c) numpy':>14}")
        for kind in KINDS:
            cells = {m.contender: m for m in memory if m.type == kind.name}
            row = "".join(f" {cells[c].peak_growth_bytes / 1024:>7.1f} / {cells[c].retained_bytes / 1024:>4.1f}"
                          for c in ("tesk", "python", "numpy"))
            print(f"{kind.name:<19}{row}")
    rounds = timings[0].rounds if timings else 0
    print(f"\nMedians over {rounds} interleaved rounds; 'calls' is the number of calls per timed block.")


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="Time compute_control of tesk against the same law in NumPy.")
    parser.add_argument("--quick", action="store_true", help="short smoke run (few rounds, short blocks)")
    parser.add_argument("--json", action="store_true", help="write the results as JSON to stdout")
    parser.add_argument("--sizes", type=lambda text: [int(n) for n in text.split(",")], default=SIZES,
                        help=f"comma-separated n to time, from {','.join(map(str, SIZES))} (default: all)")
    parser.add_argument("--no-memory", action="store_true", help="skip the memory-growth table")
    return parser.parse_args(argv)


def settle_allocator() -> None:
    """Allocates and frees one large array before any timing.

    glibc raises its mmap and trim thresholds the first time a large block is freed; without this
    the rows timed before the first n = 1,000,000 row would run under a different allocator
    regime (heap trimmed and faulted in again on every call) than the rows after it.
    """
    block = np.ones(SIZES[-1])
    del block


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    settle_allocator()
    rounds, block_seconds, memory_calls = (3, 0.005, 10_000) if args.quick else (15, 0.04, 100_000)
    check_same_law()
    timings: list[Timing] = []
    for kind in KINDS:
        for n in args.sizes:
            print(f"timing {kind.name} n={n:,} ...", file=sys.stderr, flush=True)
            timings.append(time_kind(kind, n, rounds, block_seconds))
    memory: list[Memory] = []
    for kind in KINDS if not args.no_memory else []:
        print(f"memory {kind.name} ...", file=sys.stderr, flush=True)
        memory.extend(memory_growth(kind, contender, memory_calls) for contender in ("tesk", "python", "numpy"))
    info = machine()
    if args.json:
        rows = [asdict(t) | {"tesk_vs_law": t.vs_law, "tesk_vs_python": t.vs_python, "tesk_vs_numpy": t.vs_numpy,
                             "tesk_vs_numba": t.vs_numba, "tesk_vs_reference": t.vs_reference} for t in timings]
        json.dump({"machine": info, "unit": "ns per call", "timings": rows,
                   "memory": {"method": "tracemalloc", "n": 100, "rows": [asdict(m) for m in memory]}},
                  sys.stdout, indent=2)
        print()
    else:
        print_report(info, timings, memory)
    return 0


if __name__ == "__main__":
    sys.exit(main())
