"""Times tesk.control.PID.step against tesk.servon and the same laws written in NumPy.

For each number of loops n, in one process and interleaved round by round:

  control-min   PID.step, plain law (per-loop gains, no limits, no anti-windup, no filter): a step
                of the forward law's profile, where the general loop runs control-all;
  control-all   PID.step with every feature on: output and integral limits, back-calculation,
                derivative filter, set-point weight, trapezoidal integrator, feed-forward and track,
                output and set-point rate limits, a deadband, on_invalid='hold' and a mask;
  numba-all     a numba loop doing exactly what control-all's step does (the same options, the
                same invalid-sample handling, coefficients formed per step; bit-identical output,
                checked before timing); skipped when numba is not installed;
  bound         the memory-traffic bound of control-all: the bytes its step reads and writes per
                loop, moved by np.copyto at the same working-set size;
  servon        tesk.servon.PIDController.compute_control (per-loop gains);
  numpy-law     a pure-NumPy class of servon's law (what users would write themselves);
  numpy-all     the NumPy transcription of control-all's equations (the tests' reference);
  simple-pid    one simple-pid object per loop, called in a Python loop (n <= 1000, when installed).

Each timing is a block of calls measured with time.perf_counter_ns; the report gives the median
time per call over the rounds and the ratios. Ratios, not absolute times, are what carries over
between runs on a shared machine.

    python benchmarks/bench_control.py            # full run, a minute or two
    python benchmarks/bench_control.py --quick    # smoke run, a few seconds
    python benchmarks/bench_control.py --baseline OLD/_control.cpython-313-x86_64-linux-gnu.so
        # adds min-base: control-min on another build of the module, loaded beside this one, so
        # that a change of the plain law's speed is measured side by side
"""

from __future__ import annotations

import argparse
import math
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

try:
    import numba  # the 'bench' extra
except ImportError:
    numba = None

DT = 1e-3
SIZES = [1, 3, 100, 1000, 10_000, 1_000_000]
SIMPLE_PID_SIZES = {1, 100, 1000}
ALL_FEATURES = dict(output_limits=(-2.0, 2.0), integral_limits=(-1.5, 1.5), anti_windup="back_calculation",
                    derivative_filter=0.01, setpoint_weight=0.8, derivative_weight=0.0, integrator="trapezoidal",
                    output_rate_limit=1000.0, setpoint_rate_limit=1000.0, deadband=1e-4, on_invalid="hold")
# What control-all's step moves per loop: it reads the set-point, measurement, feed-forward, track
# and mask (1 byte), kp, ki, kd and the per-loop tracking rate, and five state arrays (integral,
# derivative, last set-point, last measurement, last output); it writes the output and the state.
ALL_BYTES_PER_LOOP = 4 * 8 + 1 + 4 * 8 + 5 * 8 + 6 * 8


def numba_step_function():
    """The step of control-all as a numba loop: the extended law with the trapezoidal integrator and
    back-calculation, per-loop gains and tracking rate, uniform settings, feed-forward, track and a
    mask, every operation in the step's order (numba does not contract into multiply-adds)."""
    if numba is None:
        return None

    @numba.njit(cache=False, fastmath=False)
    def clamp(x, low, high):
        raised = low if x < low else x
        return high if high < raised else raised

    @numba.njit(cache=False, fastmath=False)
    def step(r, y, ff, track, mask, kp, ki, kd, tracking_rate, h, b, c, tf, u_low, u_high, i_low, i_high,
             band, output_rate, setpoint_rate, hold, integral, derivative, last_r, last_y, last_u, out):
        nan = np.nan
        for i in range(r.shape[0]):
            given_r, yi, fi, ti = r[i], y[i], ff[i], track[i]
            previous_r, previous_y = last_r[i], last_y[i]
            i_state, previous_d = integral[i], derivative[i]
            integral_gain = (ki[i] * h) * 0.5
            g = 1.0 / (tf + h)
            filter_memory = tf * g
            derivative_gain = kd[i] * g
            spread = (((given_r - given_r) + (yi - yi)) + (fi - fi)) + (ti - ti)
            has_previous = (previous_r == previous_r) and (previous_y == previous_y)
            ramp = setpoint_rate * h
            ri = clamp(given_r, previous_r - ramp, previous_r + ramp)
            e = ri - yi
            inside = clamp(e, -band, band)
            e_integrated = e - inside
            p = kp[i] * ((b * ri - yi) - inside)
            w = c * ri - yi
            change = (w - (c * previous_r - previous_y)) if has_previous else 0.0
            d = filter_memory * previous_d + derivative_gain * change
            previous_e = previous_r - previous_y
            previous_e = previous_e - clamp(previous_e, -band, band)
            increment = integral_gain * (e_integrated + (previous_e if has_previous else e_integrated))
            previous_u = last_u[i]
            rate_step = output_rate * h
            advanced = i_state + increment
            in_output = clamp(advanced, i_low, i_high)
            v = ((p + in_output) + d) + fi
            u = clamp(clamp(v, previous_u - rate_step, previous_u + rate_step), u_low, u_high)
            rate = h * tracking_rate[i]
            tracking_gain = rate if rate < 1.0 else 1.0
            following = advanced + tracking_gain * (ti - v)
            clean = (spread + ((v - v) + (following - following))) == 0.0
            active = mask[i]
            if not active:
                out[i] = previous_u
                continue
            if not clean:
                out[i] = previous_u if hold else nan
                last_y[i] = nan
                continue
            out[i] = u
            integral[i] = clamp(following, i_low, i_high)
            derivative[i] = d
            last_r[i] = ri
            last_y[i] = yi
            last_u[i] = u

    return step


NUMBA_STEP = numba_step_function()


class NumbaPID:
    """State and options of control-all held as numba's loop reads them."""

    def __init__(self, n: int, pid: PID) -> None:
        self.kp, self.ki, self.kd = (np.asarray(getattr(pid, name), dtype=np.float64).copy() for name in ("kp", "ki", "kd"))
        self.tracking_rate = 1.0 / np.asarray(pid.effective_tracking_time, dtype=np.float64) * np.ones(n)
        o = ALL_FEATURES
        self.settings = (DT, o["setpoint_weight"], o["derivative_weight"], o["derivative_filter"],
                         *o["output_limits"], *o["integral_limits"], o["deadband"], o["output_rate_limit"],
                         o["setpoint_rate_limit"], o["on_invalid"] == "hold")
        self.state = [np.zeros(n), np.zeros(n), np.full(n, np.nan), np.full(n, np.nan), np.full(n, np.nan)]

    def step(self, r, y, ff, track, mask):
        out = np.empty_like(r)
        NUMBA_STEP(r, y, ff, track, mask, self.kp, self.ki, self.kd, self.tracking_rate, *self.settings,
                   *self.state, out)
        return out


def gains(n: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    return np.full(n, 1.2), np.full(n, 0.3), np.full(n, 0.05)


def timed(call: Callable[[], object], calls: int) -> Callable[[], int]:
    def block() -> int:
        start = time.perf_counter_ns()
        for _ in range(calls):
            call()
        return time.perf_counter_ns() - start

    return block


BASELINE_PID = None


def load_baseline(path: str) -> type:
    """Another build's compiled tesk._control, loaded under another name beside this one."""
    import importlib.machinery
    import importlib.util

    name = "tesk_baseline._control"
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module.PID


def contenders(n: int) -> dict[str, Callable[[], object]]:
    kp, ki, kd = gains(n)
    r, y = np.ones(n), np.zeros(n)
    ff, track = np.full(n, 0.1), np.full(n, 0.5)
    minimal = PID(kp, ki, kd, dt=DT, anti_windup="none")
    full = PID(kp, ki, kd, dt=DT, **ALL_FEATURES)
    mask = np.ones(n, dtype=bool)
    mask[::7] = False
    servon = PIDController(kp.copy(), ki.copy(), kd.copy())
    numpy_law = PythonPID(kp.copy(), ki.copy(), kd.copy())
    reference = ReferencePID((n,), kp, ki, kd, **ALL_FEATURES)
    calls = {
        "control-min": lambda: minimal.step(r, y),
        **({"min-base": (lambda base: lambda: base.step(r, y))(BASELINE_PID(kp, ki, kd, dt=DT, anti_windup="none"))}
           if BASELINE_PID is not None else {}),
        "control-all": lambda: full.step(r, y, feedforward=ff, track=track, where=mask),
        "servon": lambda: servon.compute_control(r, y, DT),
        "numpy-law": lambda: numpy_law.compute_control(r, y, DT),
        "numpy-all": lambda: reference.step(r, y, DT, ff, track, where=mask),
    }
    if NUMBA_STEP is not None:
        jitted = NumbaPID(n, full)
        check = PID(kp, ki, kd, dt=DT, **ALL_FEATURES)
        rng = np.random.default_rng(n)
        for _ in range(5):  # the same bits as the step, before anything is timed
            rk, yk = rng.uniform(-1, 1, n), rng.uniform(-1, 1, n)
            yk[rng.integers(0, n, max(1, n // 10))] = np.nan
            expected = check.step(rk, yk, feedforward=ff, track=track, where=mask)
            assert np.array_equal(jitted.step(rk, yk, ff, track, mask), expected, equal_nan=True), n
        jitted = NumbaPID(n, full)
        calls["numba-all"] = lambda: jitted.step(r, y, ff, track, mask)
    # The bound: the bytes control-all moves per loop, copied by NumPy at the same working set.
    source, target = np.ones(ALL_BYTES_PER_LOOP * n // 16 + 1), np.empty(ALL_BYTES_PER_LOOP * n // 16 + 1)
    calls["bound"] = lambda: np.copyto(target, source)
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
    names = ["control-min", "control-all", "servon", "numba-all", "bound", "numpy-law", "numpy-all", "simple-pid"]
    if any("min-base" in row for row in results.values()):
        names.insert(1, "min-base")
    header = f"{'n':>9} " + " ".join(f"{name:>11}" for name in names)
    header += f" {'min/servon':>10} {'all/servon':>10} {'all/numba':>10} {'all/bound':>10} {'all/np-all':>10}"
    header += f" {'all/simple':>10}"
    header += f" {'min/base':>10}" if "min-base" in names else ""
    print(header)
    for n, row in results.items():
        cells = " ".join(f"{format_ns(row[name]) if name in row else '-':>11}" for name in names)
        ratios = [row["control-min"] / row["servon"], row["control-all"] / row["servon"]]
        ratios += [row["control-all"] / row["numba-all"] if "numba-all" in row else math.nan]
        ratios += [row["control-all"] / row["bound"], row["control-all"] / row["numpy-all"]]
        simple = f"{row['control-all'] / row['simple-pid']:>10.4f}" if "simple-pid" in row else f"{'-':>10}"
        base = f" {row['control-min'] / row['min-base']:>10.3f}" if "min-base" in row else ""
        print(f"{n:>9,} {cells} " + " ".join(f"{ratio:>10.3f}" for ratio in ratios) + f" {simple}{base}")
    if NUMBA_STEP is None:
        print("\nnumba is not installed: its column is empty.")
    if simple_pid is None:
        print("\nsimple-pid is not installed: its column is empty.")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Time tesk.control.PID.step against servon and NumPy.")
    parser.add_argument("--quick", action="store_true", help="short smoke run")
    parser.add_argument("--baseline", metavar="SO", help="another build's _control extension, timed beside this one")
    args = parser.parse_args(argv)
    global BASELINE_PID
    if args.baseline:
        BASELINE_PID = load_baseline(args.baseline)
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
