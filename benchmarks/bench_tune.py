"""Times tesk.control.tune against scipy and plain NumPy, and prints its accuracy tables.

  fit       fit_fopdt on 10^4, 10^3 and 100 loops x 2,000 samples of noisy bump tests (on its
            default threads and on one), against scipy.optimize.curve_fit called once per loop in
            a Python loop (on a subset of the loops, scaled to all of them), with the accuracy of
            both on the same loops; with --baseline, another build's fit_fopdt beside them;
  lengths   the same comparison on records of 10·(T + L) to 1,000·(T + L), clean and noisy;
  relay     RelayExperiment.step over 10^4 loops in closed loop with a sampled plant, against a bare
            NumPy relay (no recording, no cycle count), and the time of result();
  pipeline  10^4 random loops from bump test to tuned closed loop (bump test and closed loop through
            simulate; against the same runs as Python loops of PID.step with the NumPy plant);
  design    tune.design (PI, max ki subject to Ms <= 1.4) on 10^4 loops, one worker and the default,
            against scipy.optimize.minimize (SLSQP on the same constraint over a frequency grid)
            called once per loop in a Python loop (a subset, scaled), with the ki of both;
  tables    the fit, Ms and relay error tables on Åström and Hägglund's batch, and the design's
            Ms and ki against AMIGO's there.

Ratios, not absolute times, carry over between runs on a shared machine.

    python benchmarks/bench_tune.py            # full run, about a minute
    python benchmarks/bench_tune.py --quick    # smoke run, a few seconds
    python benchmarks/bench_tune.py --only fit --baseline OLD/.venv/bin/python   # the fit beside another build
"""

from __future__ import annotations

import argparse
import os
import platform
import statistics
import subprocess
import sys
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir))

from tests.control.tune_plants import Plant, open_loop, simulated_bump  # noqa: E402

from tesk.control import PID, simulate  # noqa: E402
from tesk.control import Plant as SampledPlant  # noqa: E402
from tesk.control.tune import Fopdt, RelayExperiment, design, fit_fopdt, fit_sopdt, robustness, rule, ultimate_of  # noqa: E402

try:
    from scipy.optimize import curve_fit, minimize
except ImportError:  # scipy is an extra: the comparison column is skipped without it
    curve_fit = minimize = None


def bump_tests(loops: int, samples: int, noise: float, seed: int = 0):
    rng = np.random.default_rng(seed)
    K, T, L = rng.uniform(0.5, 3.0, loops), rng.uniform(0.5, 4.0, loops), rng.uniform(0.05, 3.0, loops)
    h = 20.0 / samples
    t = np.arange(samples) * h
    start = t[samples // 20]
    y = K * -np.expm1(-np.maximum(t[:, None] - start - L, 0.0) / T)
    y += noise * K * rng.standard_normal(y.shape)
    u = (t >= start).astype(float)
    return t, u, y, (K, T, L), start


def default_threads() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def rms_errors(K, T, L, true):
    return [float(np.sqrt(np.mean((est / ref - 1) ** 2))) for est, ref in zip((K, T, L), true)]


class Baseline:
    """Another build's fit_fopdt, run by its own interpreter in a child process (this script with
    --serve-fit) on the same records, one timed call per request: interleaved with this build's."""

    def __init__(self, python: str) -> None:
        self.child = subprocess.Popen([python, os.path.abspath(__file__), "--serve-fit"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)

    def ask(self, line: str) -> list[float]:
        assert self.child.stdin is not None and self.child.stdout is not None
        self.child.stdin.write(line + "\n")
        self.child.stdin.flush()
        return [float(v) for v in self.child.stdout.readline().split()]

    def close(self) -> None:
        assert self.child.stdin is not None
        self.child.stdin.close()
        self.child.wait()


def serve_fit() -> None:
    """The child of Baseline: "records loops samples subset" makes the records, "fit" times one fit
    of them and answers with the time and the RMS relative errors of K, T, L over the first
    `subset` loops."""
    records = None
    for line in sys.stdin:
        words = line.split()
        if words[0] == "records":
            loops, samples, subset = map(int, words[1:])
            records = bump_tests(loops, samples, 0.05)
            fit_fopdt(*records[:3])
            print("0", flush=True)
            continue
        assert records is not None
        t, u, y, true, _ = records
        begin = time.perf_counter()
        fit = fit_fopdt(t, u, y)
        elapsed = time.perf_counter() - begin
        errors = rms_errors(fit.K[:subset], fit.T[:subset], fit.L[:subset], [v[:subset] for v in true])
        print(" ".join(f"{v:.17g}" for v in [elapsed, *errors]), flush=True)


def bench_fit(quick: bool, baseline: Baseline | None = None) -> None:
    for loops in (2000, 100) if quick else (10_000, 1000, 100):
        fit_fleet(loops, 2000, quick, baseline)


def fit_fleet(loops: int, samples: int, quick: bool, baseline: Baseline | None) -> None:
    t, u, y, true, start = bump_tests(loops, samples, 0.05)
    def model(t, y0, k, tau, delay):
        return y0 + k * -np.expm1(-np.maximum(t - start - delay, 0.0) / tau)

    rounds, per_round = (2, 50) if quick else (5, 100)
    per_round = min(per_round, loops // rounds)
    subset = rounds * per_round
    params = np.empty((subset, 4))
    times: dict[str, list[float]] = {"ours": [], "one": [], "old": [], "scipy": []}
    old_err: list[float] = []
    fit_fopdt(t, u, y)
    if baseline is not None:
        baseline.ask(f"records {loops} {samples} {subset}")
    # Interleaved round by round: all loops with tesk (its default threads, then one thread), the
    # other build's, then the next slice of loops with curve_fit.
    for r in range(rounds):
        begin = time.perf_counter()
        fit = fit_fopdt(t, u, y)
        times["ours"].append(time.perf_counter() - begin)
        begin = time.perf_counter()
        one = fit_fopdt(t, u, y, threads=1)
        times["one"].append(time.perf_counter() - begin)
        if baseline is not None:
            elapsed, *old_err = baseline.ask("fit")
            times["old"].append(elapsed)
        if curve_fit is None:
            continue
        begin = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for i in range(r * per_round, (r + 1) * per_round):
                # Started near the truth (10 % off), as a two-point estimate would.
                p0 = (0.0, true[0][i] * 1.1, true[1][i] * 0.9, true[2][i] * 1.1)
                params[i] = curve_fit(model, t, y[:, i], p0=p0)[0]
        times["scipy"].append((time.perf_counter() - begin) / per_round * loops)
    assert all(np.array_equal(getattr(fit, name), getattr(one, name)) for name in ("K", "T", "L", "flags"))
    median = {name: statistics.median(v) for name, v in times.items() if v}
    scipy_time = median.get("scipy")
    print(f"fit_fopdt, {loops:,} loops x {samples:,} samples, noise 5 % of the response "
          f"(median of {rounds} interleaved rounds)")

    def row(label: str, seconds: float) -> str:
        ratio = f"   ratio {scipy_time / seconds:6.1f}x" if scipy_time else ""
        return f"  {label:<34} {seconds:8.3f} s   ({seconds / loops * 1e6:7.1f} µs per loop){ratio}"

    print(row(f"tesk fit_fopdt ({default_threads()} threads)", median["ours"]))
    print(row("tesk fit_fopdt (threads=1)", median["one"]))
    if "old" in median:
        print(row("the baseline build's fit_fopdt", median["old"]))
    if scipy_time is None:
        print("  scipy is not installed: no curve_fit column")
        return
    print(f"  {'scipy curve_fit loop':<34} {scipy_time:8.3f} s   ({scipy_time / loops * 1e6:7.1f} µs per loop, "
          f"timed on {per_round} loops a round)")
    part = [v[:subset] for v in true]
    ours_err = rms_errors(fit.K[:subset], fit.T[:subset], fit.L[:subset], part)
    scipy_err = rms_errors(params[:, 1], params[:, 2], params[:, 3], part)
    print(f"  RMS relative error on the same {subset} loops:  K        T        L")
    print("    tesk fit_fopdt                     " + " ".join(f"{e:8.4f}" for e in ours_err))
    if old_err:
        print("    the baseline build's fit_fopdt     " + " ".join(f"{e:8.4f}" for e in old_err))
    print("    scipy curve_fit                    " + " ".join(f"{e:8.4f}" for e in scipy_err))


def bench_lengths(quick: bool) -> None:
    """Accuracy and time of fit_fopdt against curve_fit on records from 10·(T + L) to 1,000·(T + L)
    (T + L about 1.5, 30 samples of it), clean and with noise of 5 % of the response."""
    loops, subset = (100, 10) if quick else (400, 40)
    rng = np.random.default_rng(5)
    K, T, L = rng.uniform(0.5, 3.0, loops), rng.uniform(0.5, 2.0, loops), rng.uniform(0.1, 1.0, loops)
    h, start = 0.05, 1.0
    print(f"\nfit_fopdt on long records, {loops} loops (curve_fit on {subset}), T + L about 1.5, h = {h}; "
          "RMS relative error of K, T, L")
    print("  record       noise   tesk K     T      L      curve_fit K  T      L      tesk s/loop  curve_fit s/loop  ratio")
    for ratio in (10, 30, 100, 300, 1000):
        samples = int(ratio * 1.5 / h)
        t = np.arange(samples) * h
        u = (t >= start).astype(float)
        clean = K * -np.expm1(-np.maximum(t[:, None] - start - L, 0.0) / T)
        for noise in (0.0, 0.05):
            y = clean + noise * K * rng.standard_normal(clean.shape)
            begin = time.perf_counter()
            fit = fit_fopdt(t, u, y)
            ours = (time.perf_counter() - begin) / loops
            ours_err = rms_errors(fit.K, fit.T, fit.L, (K, T, L))
            row = f"  {ratio:5d}(T+L)  {noise:4.2f}   " + " ".join(f"{e:6.4f}" for e in ours_err)
            if curve_fit is None:
                print(row + "   (no scipy)")
                continue
            params = np.empty((subset, 3))
            begin = time.perf_counter()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                for i in range(subset):
                    def model(t, y0, k, tau, delay):
                        return y0 + k * -np.expm1(-np.maximum(t - start - delay, 0.0) / tau)
                    p0 = (0.0, K[i] * 1.1, T[i] * 0.9, L[i] * 1.1)
                    try:
                        params[i] = curve_fit(model, t, y[:, i], p0=p0)[0][1:]
                    except RuntimeError:
                        params[i] = np.nan
            theirs = (time.perf_counter() - begin) / subset
            scipy_err = rms_errors(params[:, 0], params[:, 1], params[:, 2], (K[:subset], T[:subset], L[:subset]))
            print(row + "   " + " ".join(f"{e:6.4f}" for e in scipy_err)
                  + f"   {ours:11.2e}  {theirs:15.2e}  {theirs / ours:6.1f}x   flags {int((fit.flags != 0).sum())}")


def bench_relay(quick: bool) -> None:
    loops = 10_000
    rng = np.random.default_rng(1)
    K, T, L = rng.uniform(0.5, 2.0, loops), rng.uniform(0.5, 2.0, loops), rng.uniform(0.2, 1.0, loops)
    h = 0.02
    plant = Plant.fopdt(K, T, L, h)
    experiment = RelayExperiment(0.2, 1.0, hysteresis=0.01, dt=h, shape=loops, cycles=2 if quick else 4)
    relay_times, plant_times = [], []
    while not experiment.done.all() and experiment.steps < 5000:
        y = plant.output()
        begin = time.perf_counter_ns()
        u = experiment.step(y)
        relay_times.append(time.perf_counter_ns() - begin)
        begin = time.perf_counter_ns()
        plant.advance(u)
        plant_times.append(time.perf_counter_ns() - begin)
    begin = time.perf_counter()
    result = experiment.result()
    analysis = time.perf_counter() - begin
    # A bare relay in NumPy: the switching law alone, as a user would write it.
    level, r, eps, y = np.ones(loops), 0.2, 0.01, np.zeros(loops)
    bare = []
    for _ in range(len(relay_times)):
        begin = time.perf_counter_ns()
        e = r - y
        level = np.where(e > eps, 1.0, np.where(e < -eps, -1.0, level))
        _ = level * 1.0
        bare.append(time.perf_counter_ns() - begin)
    step, numpy_step = statistics.median(relay_times), statistics.median(bare)
    exact = ultimate_of(Fopdt(K, T, L))
    print(f"\nRelayExperiment, {loops:,} loops in closed loop, {experiment.steps} steps")
    print(f"  RelayExperiment.step  {step / 1e3:8.1f} µs per step   bare NumPy relay {numpy_step / 1e3:8.1f} µs "
          f"(ratio {step / numpy_step:4.1f}x)   plant step {statistics.median(plant_times) / 1e3:8.1f} µs")
    print(f"  result() (fit of every loop's oscillation)  {analysis:6.2f} s")
    ok = np.isfinite(result.ultimate.ku)
    print(f"  model estimate: {ok.sum()} of {loops} loops, Ku within "
          f"{np.max(np.abs(result.ultimate.ku[ok] / exact.ku[ok] - 1)):.2e}, "
          f"Tu within {np.max(np.abs(result.ultimate.tu[ok] / exact.tu[ok] - 1)):.2e}")


def bench_pipeline(quick: bool) -> None:
    loops, h, bump, closed = 10_000, 0.02, 600, 750
    rng = np.random.default_rng(19)
    K, T, L = rng.uniform(0.5, 2.0, loops), rng.uniform(0.5, 2.0, loops), rng.uniform(0.3, 1.5, loops)
    noise = 0.01 * K * rng.standard_normal((bump, loops))
    step = np.zeros((bump, loops))
    step[5:] = 1.0
    times: dict[str, list[float]] = {name: [] for name in ("bump", "bump-py", "fit", "closed", "closed-py")}

    def timed(name, run):
        begin = time.perf_counter()
        out = run()
        times[name].append(time.perf_counter() - begin)
        return out

    def python_closed_loop(gains):
        pid, plant, y = PID(**gains, dt=h), Plant.fopdt(K, T, L, h), np.empty((closed, loops))
        for k in range(closed):
            y[k] = plant.output()
            plant.advance(pid.step(1.0, y[k]))
        return y

    for _ in range(1 if quick else 3):  # interleaved rounds
        u, y = timed("bump", lambda: simulated_bump(SampledPlant.fopdt(K, T, L, h), bump, 5, noise=noise))
        timed("bump-py", lambda: open_loop(Plant.fopdt(K, T, L, h), step) + noise)
        gains = timed("fit", lambda: rule("simc", fit_fopdt(np.arange(bump) * h, u, y)).parallel)
        result = timed("closed", lambda: simulate(PID(**gains, dt=h), SampledPlant.fopdt(K, T, L, h), 1.0, closed))
        timed("closed-py", lambda: python_closed_loop(gains))
    median = {name: statistics.median(v) for name, v in times.items()}
    print(f"\nPipeline, {loops:,} loops: bump test {bump} steps -> fit_fopdt -> SIMC -> closed loop {closed} steps "
          f"(median of {len(times['bump'])} interleaved rounds)")
    print(f"  bump test   simulate {median['bump']:7.3f} s   Python loop {median['bump-py']:7.3f} s   "
          f"ratio {median['bump-py'] / median['bump']:5.1f}x")
    print(f"  fit + rule           {median['fit']:7.3f} s")
    print(f"  closed loop simulate {median['closed']:7.3f} s   Python loop {median['closed-py']:7.3f} s   "
          f"ratio {median['closed-py'] / median['closed']:5.1f}x")
    total = median["bump"] + median["fit"] + median["closed"]
    print(f"  whole pipeline       {total:7.3f} s   with Python loops "
          f"{median['bump-py'] + median['fit'] + median['closed-py']:7.3f} s; "
          f"{int((~result.metrics.diverged).sum())} of {loops} loops stable")


def scipy_pi_design(K: float, T: float, L: float, ms: float) -> tuple[float, float]:
    """max ki subject to |1 + L(iω)| ≥ 1/ms on 400 frequencies, by SLSQP from half AMIGO's gains."""
    omega = np.exp(np.linspace(np.log(1e-3 / (T + L)), np.log(40 / L), 400))
    s = 1j * omega
    plant = K * np.exp(-L * s) / (T * s + 1)
    start = rule("amigo", (K, T, L)).parallel
    found = minimize(lambda x: -x[1], [0.5 * float(start["kp"]), 0.5 * float(start["ki"])], method="SLSQP",
                     constraints=[{"type": "ineq", "fun": lambda x: np.abs(1 + (x[0] + x[1] / s) * plant) - 1 / ms}],
                     bounds=[(0, None), (0, None)], options={"maxiter": 200})
    return float(found.x[0]), float(found.x[1])


def bench_design(quick: bool) -> None:
    loops = 2000 if quick else 10_000
    rng = np.random.default_rng(5)
    K, T, L = rng.uniform(0.5, 3.0, loops), rng.uniform(0.5, 4.0, loops), rng.uniform(0.05, 3.0, loops)
    rounds, per_round = (2, 10) if quick else (3, 40)
    times: dict[str, list[float]] = {"one worker": [], "default": [], "scipy": []}
    reference = []
    for r in range(rounds):
        for label, threads in (("one worker", 1), ("default", None)):
            begin = time.perf_counter()
            ours = design((K, T, L), ms=1.4, threads=threads)
            times[label].append(time.perf_counter() - begin)
        if minimize is None:
            continue
        begin = time.perf_counter()
        for i in range(r * per_round, (r + 1) * per_round):
            reference.append(scipy_pi_design(K[i], T[i], L[i], 1.4)[1])
        times["scipy"].append((time.perf_counter() - begin) * loops / per_round)
    print(f"\ndesign, PI, Ms <= 1.4, {loops} loops (median of {rounds} interleaved rounds):")
    for label in ("one worker", "default"):
        median = statistics.median(times[label])
        print(f"  tesk design ({label:10s}) {median:8.3f} s   {loops / median:10.0f} loops/s")
    if minimize is not None:
        median = statistics.median(times["scipy"])
        print(f"  scipy SLSQP, Python loop  {median:8.3f} s   {loops / median:10.0f} loops/s (scaled from "
              f"{rounds * per_round} loops); ratio {median / statistics.median(times['default']):.0f}x")
        ki = ours.parallel["ki"][: len(reference)]
        print(f"  ki against scipy's: median {np.median(ki / np.array(reference)):.4f}, "
              f"min {np.min(ki / np.array(reference)):.4f}; loops within 1 % of Ms 1.4: {ours.reached.mean():.1%}")


class SampledSopdt:
    """K·e^(−L·s)/((T1·s + 1)(T2·s + 1)) sampled exactly at h for any L (a third state holds the
    previous input, which acts for the fraction of a sample), as robustness() reads a plant."""

    def __init__(self, K, T1, T2, L, h):
        n = np.size(K)
        m = np.floor(L / h + 1e-9)
        theta = L - m * h
        self.A, self.B, self.C = np.zeros((n, 3, 3)), np.zeros((n, 3)), np.zeros((n, 3))
        self.C[:, :2] = 1.0
        self.B[:, 2] = 1.0
        for k, (pole, residue) in enumerate(((-1 / T1, K / (T1 - T2)), (-1 / T2, -K / (T1 - T2)))):
            a = np.exp(pole * h)
            self.A[:, k, k] = a
            self.A[:, k, 2] = residue * (a - np.exp(pole * (h - theta))) / pole
            self.B[:, k] = residue * np.expm1(pole * (h - theta)) / pole
        self.D, self.dt, self.delay, self.shape = np.zeros(n), h, m.astype(int), (n,)


def sampled_rules() -> None:
    """SIMC PID on 1,000 second-order loops sampled at h = 0.1, with and without rule(dt=h)."""
    rng = np.random.default_rng(0)
    n, h = 1000, 0.1
    K, T1 = rng.uniform(0.5, 2, n), rng.uniform(0.2, 3, n)
    T2, L = rng.uniform(0.02, 0.99, n) * T1, rng.uniform(0.0, 0.6, n)
    plant = SampledSopdt(K, T1, T2, L, h)
    print(f"\nSIMC PID, {n} second-order loops, h = {h}, L 0..0.6 ({int((L < h).sum())} with L < h):")
    for dt in (None, h):
        gains = rule("simc", (K, T1, T2, L), controller="PID", dt=dt)
        ms = robustness(PID(**gains.parallel, dt=h), plant).ms
        marked = "-" if gains.short_delay is None else int(gains.short_delay.sum())
        print(f"  dt={dt!s:5s} Ms > 3: {int((ms > 3).sum()):4d}   max Ms {ms.max():8.2f}   median {np.median(ms):.3f}   "
              f"max Ms where L >= h {ms[L >= h].max():6.3f}   marked short_delay: {marked}")


TAU = np.linspace(0.1, 0.9, 9)


def tables() -> None:
    K, T, L = np.ones(9), 1 - TAU, TAU
    h = 0.005
    print("\nAstrom-Hagglund batch (L + T = 1), tau = L/(L + T):   " + " ".join(f"{v:6.1f}" for v in TAU))
    # Fit: noise-free and 5 % noise, 2,000 samples, step at 5 % of the record.
    t = np.arange(2000) * 0.01
    u = np.zeros((2000, 9))
    u[100:] = 1.0
    clean = open_loop(Plant.fopdt(K, T, L, 0.01), u)
    noisy = clean + 0.05 * np.random.default_rng(3).standard_normal(clean.shape)
    for label, data in (("no noise", clean), ("noise 5 %", noisy)):
        fit = fit_fopdt(t, u, data)
        print(f"fit_fopdt {label:10s} K error %     " + " ".join(f"{100 * (v - 1):6.2f}" for v in fit.K))
        print(f"fit_fopdt {label:10s} T error %     " + " ".join(f"{100 * (a / b - 1):6.2f}" for a, b in zip(fit.T, T)))
        print(f"fit_fopdt {label:10s} L error %     " + " ".join(f"{100 * (a / b - 1):6.2f}" for a, b in zip(fit.L, L)))
    T1, T2 = 0.7 * (1 - TAU), 0.3 * (1 - TAU)
    second = open_loop(Plant.sopdt(K, T1, T2, L, 0.01), u)
    fit2 = fit_sopdt(t, u, second + 0.05 * np.random.default_rng(4).standard_normal(second.shape))
    print("fit_sopdt noise 5 % T1+T2+L error %  " + " ".join(
        f"{100 * (a / b - 1):6.2f}" for a, b in zip(fit2.T1 + fit2.T2 + fit2.L, T1 + T2 + L)))

    class Sampled:
        a = np.exp(-h / T)
        A, B, C, D = a[:, None, None], (1 - a)[:, None], np.ones((9, 1)), np.zeros(9)
        dt, delay, shape = h, np.round(L / h).astype(int), (9,)

    for name in ("amigo", "simc"):
        margins = robustness(PID(**rule(name, (K, T, L)).parallel, dt=h), Sampled())
        print(f"Ms {name:5s} PI                         " + " ".join(f"{v:6.3f}" for v in margins.ms))
    for controller in ("PI", "PID"):
        ours, amigo = design((K, T, L), ms=1.4, controller=controller), rule("amigo", (K, T, L), controller=controller)
        print(f"design {controller:3s} Ms (continuous)         " + " ".join(f"{v:6.3f}" for v in ours.achieved))
        gains = {key: value for key, value in amigo.parallel.items() if key != "derivative_weight"}
        amigo_ms = robustness(PID(**gains, dt=h), Sampled()).ms
        print(f"AMIGO  {controller:3s} Ms (sampled, h = {h})  " + " ".join(f"{v:6.3f}" for v in amigo_ms))
        print(f"design {controller:3s} ki / AMIGO's ki          " + " ".join(
            f"{v:6.3f}" for v in ours.parallel["ki"] / amigo.parallel["ki"]))
    exact = ultimate_of(Fopdt(K, T, L))
    for label, eps, noise in (("ideal", 0.0, 0.0), ("hyst 0.05", 0.05, 0.0), ("hyst+noise", 0.05, 0.01)):
        plant = Plant.fopdt(2 * K, T, L, h, y0=1.0)
        experiment = RelayExperiment(np.ones(9), 0.5, hysteresis=eps, dt=h)
        rng = np.random.default_rng(7)
        while not experiment.done.all():
            plant.advance(experiment.step(plant.output() + noise * rng.standard_normal(9)))
        result = experiment.result()
        point = ultimate_of(Fopdt(2 * K, T, L))
        for what, estimate in (("DF", result.describing_function), ("model", result.ultimate)):
            print(f"relay {label:10s} {what:5s} Ku error %   " + " ".join(
                f"{100 * (v - 1):6.2f}" for v in estimate.ku / point.ku))
            print(f"relay {label:10s} {what:5s} Tu error %   " + " ".join(
                f"{100 * (v - 1):6.2f}" for v in estimate.tu / point.tu))
    del exact


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smaller sizes, a smoke run")
    parser.add_argument("--baseline", metavar="PYTHON",
                        help="an interpreter with another build of tesk installed: its fit_fopdt is timed beside this one")
    parser.add_argument("--only", choices=["fit", "lengths"], help="run only this part")
    parser.add_argument("--serve-fit", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve_fit:
        serve_fit()
        return
    print(f"{time.strftime('%Y-%m-%d')}: {platform.processor() or platform.machine()}, {os.cpu_count()} CPUs, "
          f"Python {platform.python_version()}, NumPy {np.__version__}")
    if args.only == "lengths":
        bench_lengths(args.quick)
        return
    baseline = Baseline(args.baseline) if args.baseline else None
    try:
        bench_fit(args.quick, baseline)
    finally:
        if baseline is not None:
            baseline.close()
    if args.only == "fit":
        return
    bench_lengths(args.quick)
    bench_relay(args.quick)
    bench_pipeline(args.quick)
    bench_design(args.quick)
    sampled_rules()
    tables()


if __name__ == "__main__":
    main()
