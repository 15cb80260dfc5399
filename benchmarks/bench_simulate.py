"""Times tesk.control.simulate against the other ways to run the same closed loop.

One controller (per-loop kp, ki, kd, output limits ±2, a derivative filter, back-calculation: the
default law) and a first-order or second-order plant (shared matrices, nx = 1 or 2, no delay), three
workloads, side by side in one process and interleaved round by round:

  tesk-1        simulate(..., threads=1), record=() and metrics=False (the state only)
  tesk-all      simulate(..., threads=<cores>), the same
  tesk-1+rec    simulate(..., threads=1) recording y and u and computing the metrics in the loop
  py-loop       the Python loop of pid.step with the NumPy plant recurrence (what a user writes)
  numba-1       a numba @njit loop of the same law and plant, loop by loop (no NaN handling)
  numba-par     the same with numba.prange over the loops, on every core
  C-limit       a hand-written C loop of the same arithmetic (simulate_reference.c, built here with
                -O3 -march=native -ffp-contract=off; no NaN handling, no metrics), tile by tile of
                loops with the step loop inside; its final state is checked against simulate's first
  ctrl          python-control forced_response of the linear closed loop (no limits) for 3 loops,
                scaled to the workload's loops (it has no saturation: a lower bound for this job)

Columns too slow to run in full are run for a fraction of the steps and scaled (marked *). Times
are medians of the rounds; ratios are against py-loop (higher is faster).

    python benchmarks/bench_simulate.py           # the full run, a few minutes
    python benchmarks/bench_simulate.py --quick   # smaller workloads, a smoke run
    python benchmarks/bench_simulate.py --plant second --threads 2,4,8,14   # thread scaling
"""

from __future__ import annotations

import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_compute import machine  # noqa: E402

from tesk.control import PID, Plant, simulate  # noqa: E402

try:
    import numba
except ImportError:  # the 'bench' extra
    numba = None
try:
    import control
except ImportError:  # the 'control' extra
    control = None

DT = 0.01
PLANTS = {
    "first": (np.array([[0.99]]), np.array([0.01]), np.array([1.0])),
    "second": (np.array([[1.0, 0.01], [-0.04, 0.99]]), np.array([0.0, 0.01]), np.array([1.0, 0.0])),
}
A, B, C = PLANTS["second"]  # set by main() from --plant
LIMIT = 2.0
TF = 0.02


def fleet(n: int) -> tuple[PID, Plant]:
    g = np.random.default_rng(1)
    pid = PID(g.uniform(2.0, 4.0, n), g.uniform(1.0, 2.0, n), g.uniform(0.05, 0.1, n), dt=DT,
              output_limits=(-LIMIT, LIMIT), derivative_filter=TF)
    return pid, Plant(A, B, C, dt=DT, shape=(n,))


def build_reference() -> ctypes.CDLL | None:
    """Compiles benchmarks/simulate_reference.c into a temporary directory and loads it."""
    source = os.path.join(HERE, "simulate_reference.c")
    target = os.path.join(tempfile.mkdtemp(prefix="tesk-simulate-reference-"), "simulate_reference.so")
    command = [os.environ.get("CC", "cc"), "-O3", "-march=native", "-ffp-contract=off", "-fno-fast-math",
               "-shared", "-fPIC", source, "-o", target, "-lm"]
    try:
        subprocess.run(command, check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as exc:
        print(f"C reference not built ({exc}): column C-limit skipped", file=sys.stderr)
        return None
    library = ctypes.CDLL(target)
    double_p = ctypes.POINTER(ctypes.c_double)
    library.closed_loop.argtypes = [ctypes.c_ssize_t, ctypes.c_ssize_t, ctypes.c_int, double_p, double_p, double_p,
                                    ctypes.c_double, ctypes.c_double, ctypes.c_double, ctypes.c_double,
                                    ctypes.c_double, double_p, double_p, double_p, double_p]
    library.closed_loop.restype = None
    return library


def run_reference(library: ctypes.CDLL, n: int, steps: int) -> tuple[Callable[[], None], np.ndarray]:
    pid, _ = fleet(n)
    kp, ki, kd = (np.ascontiguousarray(v) for v in (pid.kp, pid.ki, pid.kd))
    a, b, c = (np.ascontiguousarray(v, dtype=float) for v in (A, B, C))
    state = np.zeros((6, n))
    state[2] = np.nan  # no last measurement yet

    def pointer(array: np.ndarray) -> object:
        return array.ctypes.data_as(ctypes.POINTER(ctypes.c_double))

    def run() -> None:
        library.closed_loop(n, steps, A.shape[0], pointer(kp), pointer(ki), pointer(kd), 1.0, DT, -LIMIT, LIMIT, TF,
                            pointer(a), pointer(b), pointer(c), pointer(state))

    return run, state


def check_reference(library: ctypes.CDLL, n: int = 37, steps: int = 500) -> None:
    """The C loop's final state must be simulate's, bit for bit, before it is timed."""
    run, state = run_reference(library, n, steps)
    run()
    pid, plant = fleet(n)
    simulate(pid, plant, 1.0, steps, record=(), threads=1)
    nx = A.shape[0]
    same = (np.array_equal(state[0], pid.integral) and np.array_equal(state[1], pid.derivative)
            and np.array_equal(state[2], pid.last_measurement)
            and all(np.array_equal(state[3 + j], plant.x[:, j]) for j in range(nx)))
    if not same:
        raise SystemExit("the C reference loop does not give simulate's bits: its arithmetic differs")


def run_tesk(n: int, steps: int, threads: int, record: bool) -> Callable[[], None]:
    pid, plant = fleet(n)

    def run() -> None:
        simulate(pid, plant, 1.0, steps, record=("y", "u") if record else (), metrics=record, threads=threads)

    return run


def run_tesk_metrics(n: int, steps: int) -> Callable[[], None]:
    """One thread with the metrics computed in the loop and nothing recorded."""
    pid, plant = fleet(n)

    def run() -> None:
        simulate(pid, plant, 1.0, steps, record=(), metrics=True, threads=1)

    return run


def run_python(n: int, steps: int) -> Callable[[], None]:
    pid, _ = fleet(n)
    x0, x1 = np.zeros(n), np.zeros(n)

    def run() -> None:
        nonlocal x0, x1
        for _ in range(steps):
            if A.shape[0] > 1:
                y = C[0] * x0 + C[1] * x1
                u = pid.step(1.0, y, DT)
                x0, x1 = A[0, 0] * x0 + A[0, 1] * x1 + B[0] * u, A[1, 0] * x0 + A[1, 1] * x1 + B[1] * u
            else:
                u = pid.step(1.0, C[0] * x0, DT)
                x0 = A[0, 0] * x0 + B[0] * u

    return run


if numba is not None:

    @numba.njit(cache=False, fastmath=False)
    def _loop(kp, ki, kd, state, steps, r, h, lo, hi, tf, a, b, c):
        n = kp.shape[0]
        for i in range(n):
            _one(i, kp, ki, kd, state, steps, r, h, lo, hi, tf, a, b, c)

    @numba.njit(cache=False, fastmath=False, parallel=True)
    def _loop_parallel(kp, ki, kd, state, steps, r, h, lo, hi, tf, a, b, c):
        n = kp.shape[0]
        for i in numba.prange(n):
            _one(i, kp, ki, kd, state, steps, r, h, lo, hi, tf, a, b, c)

    @numba.njit(inline="always", fastmath=False)
    def _one(i, kp, ki, kd, state, steps, r, h, lo, hi, tf, a, b, c):
        # state rows: integral, derivative, last y, x0, x1 (derivative on the measurement)
        integral, d, last_y, x0, x1 = state[0, i], state[1, i], state[2, i], state[3, i], state[4, i]
        g = 1.0 / (tf + h)
        memory, dgain = tf * g, kd[i] * g
        ti = abs(kp[i] / ki[i])
        rate = h * (1.0 / np.sqrt(ti * abs(kd[i] / kp[i])))
        kt = rate if rate < 1.0 else 1.0
        kih = ki[i] * h
        nx = a.shape[0]
        for _ in range(steps):
            y = c[0] * x0 + c[1] * x1 if nx > 1 else c[0] * x0
            e = r - y
            p = kp[i] * (r - y)
            change = (last_y - y) if last_y == last_y else 0.0
            d = memory * d + dgain * change
            v = (p + integral) + d
            u = lo if v < lo else (hi if v > hi else v)
            integral = (integral + kih * e) + kt * (u - v)
            last_y = y
            if nx > 1:
                x0, x1 = (a[0, 0] * x0 + a[0, 1] * x1) + b[0] * u, (a[1, 0] * x0 + a[1, 1] * x1) + b[1] * u
            else:
                x0 = a[0, 0] * x0 + b[0] * u
        state[0, i], state[1, i], state[2, i], state[3, i], state[4, i] = integral, d, last_y, x0, x1


def run_numba(n: int, steps: int, parallel: bool) -> Callable[[], None]:
    pid, _ = fleet(n)
    kp, ki, kd = pid.kp, pid.ki, pid.kd
    state = np.zeros((5, n))
    state[2] = np.nan
    loop = _loop_parallel if parallel else _loop

    def run() -> None:
        loop(kp, ki, kd, state, steps, 1.0, DT, -LIMIT, LIMIT, TF, A, B, C)

    run_warm = run
    loop(kp[:1], ki[:1], kd[:1], state[:, :1].copy(), 1, 1.0, DT, -LIMIT, LIMIT, TF, A, B, C)  # compile
    return run_warm


def run_control(n: int, steps: int) -> Callable[[], None]:
    """forced_response of the linear closed loop of each of `n` loops."""
    pid, _ = fleet(n)
    z = control.TransferFunction([1.0, 0.0], [1.0], DT)
    plant = control.ss(A, B[:, None], C[None, :], 0.0, DT)
    loops = []
    for i in range(n):
        kp, ki, kd = float(pid.kp[i]), float(pid.ki[i]), float(pid.kd[i])
        integral = ki * DT / (z - 1)
        derivative = kd * (z - 1) / ((TF + DT) * z - TF)
        loops.append(control.feedback(plant, control.ss(kp + integral + derivative)) * control.ss(kp + integral))
    t = np.arange(steps) * DT
    r = np.ones(steps)

    def run() -> None:
        for loop in loops:
            control.forced_response(loop, t, r)

    return run


def timed(run: Callable[[], None]) -> Callable[[], float]:
    def once() -> float:
        start = time.perf_counter()
        run()
        return time.perf_counter() - start

    return once


def fmt(seconds: float) -> str:
    if seconds >= 1.0:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e6:.0f} µs"


def workload(n: int, steps: int, rounds: int, cores: int, reference: ctypes.CDLL | None,
             scaling: list[int]) -> dict[str, tuple[float, bool]]:
    """Median seconds of each column for the full workload, and whether it was scaled."""
    # Columns: name -> (runner, scale factor applied to its time).
    py_steps = min(steps, 100_000)
    columns: dict[str, tuple[Callable[[], float], float]] = {
        "tesk-1": (timed(run_tesk(n, steps, 1, False)), 1.0),
        "tesk-all": (timed(run_tesk(n, steps, cores, False)), 1.0),
        "tesk-1+rec": (timed(run_tesk(n, steps, 1, True)), 1.0),
        "tesk-1+met": (timed(run_tesk_metrics(n, steps)), 1.0),
        "py-loop": (timed(run_python(n, py_steps)), steps / py_steps),
    }
    for threads in scaling:
        columns[f"tesk-{threads}t"] = (timed(run_tesk(n, steps, threads, False)), 1.0)
    if numba is not None:
        columns["numba-1"] = (timed(run_numba(n, steps, False)), 1.0)
        columns["numba-par"] = (timed(run_numba(n, steps, True)), 1.0)
    if reference is not None:
        columns["C-limit"] = (timed(run_reference(reference, n, steps)[0]), 1.0)
    if control is not None:
        few = min(n, 3)
        columns["ctrl"] = (timed(run_control(few, py_steps)), n / few * steps / py_steps)
    samples: dict[str, list[float]] = {name: [] for name in columns}
    for _ in range(rounds):
        for name, (once, scale) in columns.items():
            samples[name].append(once() * scale)
    return {name: (statistics.median(values), columns[name][1] != 1.0) for name, values in samples.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small workloads, one round")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--plant", choices=sorted(PLANTS), default="first", help="the plant of every loop")
    parser.add_argument("--threads", default="", help="thread counts to time simulate at too, e.g. 2,4,8,14")
    args = parser.parse_args()
    global A, B, C
    A, B, C = PLANTS[args.plant]
    scaling = [int(t) for t in args.threads.split(",") if t]
    reference = build_reference()
    if reference is not None:
        check_reference(reference)
    cores = len(os.sched_getaffinity(0))
    shapes = [(10_000, 10_000), (1_000_000, 100), (10, 1_000_000)]
    rounds = args.rounds
    if args.quick:
        shapes, rounds = [(10_000, 200), (100_000, 20), (10, 20_000)], 1
    print(machine())
    print(f"tesk.control.simulate, {args.plant}-order plant, {cores} cores; median of {rounds} rounds; * = run on "
          f"part of the workload and scaled; x = speed-up over py-loop\n")
    names = (["tesk-1", "tesk-all", "tesk-1+rec", "tesk-1+met", "py-loop", "numba-1", "numba-par", "C-limit", "ctrl"]
             + [f"tesk-{t}t" for t in scaling])
    header = f"{'loops x steps':>18}" + "".join(f"{name:>13}" for name in names)
    print(header)
    for n, steps in shapes:
        result = workload(n, steps, rounds, cores, reference, scaling)
        base = result["py-loop"][0]
        line = f"{n:>9,} x {steps:<8,}"
        ratios = f"{'':>18}"
        for name in names:
            if name not in result:
                line += f"{'-':>13}"
                ratios += f"{'':>13}"
                continue
            seconds, scaled = result[name]
            line += f"{fmt(seconds) + ('*' if scaled else ' '):>13}"
            ratios += f"{f'x{base / seconds:.2f}':>13}"
        print(line)
        print(ratios)
        one, every = result["tesk-1"][0], result["tesk-all"][0]
        print(f"{'':>18} all cores / one thread: {one / every:.1f}x on {cores} cores "
              f"({one / every / cores:.2f} of linear); per loop-step: tesk-1 {one / (n * steps) * 1e9:.2f} ns")
        per_step = ", ".join(f"{name} {result[name][0] / (n * steps) * 1e9:.2f}" for name in names if name in result)
        print(f"{'':>18} ns per loop-step: {per_step}")
        if "C-limit" in result:
            print(f"{'':>18} tesk-1 / C-limit: {one / result['C-limit'][0]:.2f}; metrics on / bare: "
                  f"{result['tesk-1+met'][0] / one:.2f}")
        for t in scaling:
            print(f"{'':>18} {t} threads: {one / result[f'tesk-{t}t'][0] / t:.2f} of linear")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
