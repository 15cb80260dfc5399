"""Thread scaling of compute_control: each thread drives a controller of its own.

For 1, 2, 4, 8 threads and all CPUs, and n = 10**5 and 10**6 loops per controller, every thread
makes its own controller and calls it `calls` times; the threads start together at a barrier. The
report gives the aggregate throughput (loop updates per second over all threads, from the wall
time of the slowest thread) for

  tesk       the compiled controller (its fast path releases the interpreter's lock for the loop);
  numba      the same law as one numba loop compiled with nogil=True (when numba imports);
  reference  the zero-overhead C reference loop of bench_compute.py, which releases the lock too;

and each one's scaling against its own single thread; 'tesk/x' is tesk's throughput over x's (above 1:
tesk is ahead). Rows are measured in one process, the
contenders interleaved within each row; the medians of `rounds` repetitions are reported.

    python benchmarks/bench_threads.py            # full run
    python benchmarks/bench_threads.py --quick    # smoke run
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import threading
import time
from collections.abc import Callable

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_compute as bench  # noqa: E402  (the contenders and their law check)

SIZES = [100_000, 1_000_000]


def thread_counts() -> list[int]:
    cpus = len(os.sched_getaffinity(0))
    return sorted({1, 2, 4, 8, cpus} & set(range(1, cpus + 1)) | {cpus})


def contenders(kind: bench.Kind) -> dict[str, Callable[..., object]]:
    found: dict[str, Callable[..., object]] = {"tesk": kind.compiled}
    if bench.NUMBA is not None:
        found["numba"] = kind.jitted
    if bench.REFERENCE is not None:
        found["reference"] = kind.reference()
    return found


def wall_time(kind: bench.Kind, factory: Callable[..., object], n: int, threads: int, calls: int) -> float:
    """Seconds from the common start until the last thread made its calls."""
    shape = (n,)
    controllers = [kind.make(factory, shape) for _ in range(threads)]
    target, current = np.ones(shape), np.zeros(shape)
    for controller in controllers:
        controller.compute_control(target, current, bench.DT)  # type: ignore[attr-defined]
    barrier = threading.Barrier(threads + 1)
    finished = [0.0] * threads

    def drive(index: int) -> None:
        compute = controllers[index].compute_control  # type: ignore[attr-defined]
        barrier.wait()
        for _ in range(calls):
            compute(target, current, bench.DT)
        finished[index] = time.perf_counter()

    workers = [threading.Thread(target=drive, args=(k,)) for k in range(threads)]
    for worker in workers:
        worker.start()
    barrier.wait()
    start = time.perf_counter()
    for worker in workers:
        worker.join()
    return max(finished) - start


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short smoke run")
    args = parser.parse_args(argv)
    rounds = 2 if args.quick else 5
    bench.settle_allocator()
    kinds = [kind for kind in bench.KINDS if not kind.two_dimensional]
    counts = thread_counts()
    print(f"{len(os.sched_getaffinity(0))} CPUs; aggregate loop updates per second (10^6/s) over all threads, "
          f"median of {rounds} rounds; 'x1' is the scaling against the same contender on one thread.\n")
    for kind in kinds:
        for n in SIZES:
            calls = max(2, (4 if args.quick else 20) * 1_000_000 // n)
            if kind.adaptive:
                calls = max(2, calls // 3)
            names = list(contenders(kind))
            header = f"{kind.name} n={n:,} ({calls} calls per thread)"
            print(header)
            print(f"{'threads':>7} " + " ".join(f"{name:>20}" for name in names)
                  + "".join(f" {'tesk/' + other:>15}" for other in names[1:]))
            single: dict[str, float] = {}
            for threads in counts:
                samples: dict[str, list[float]] = {name: [] for name in names}
                for r in range(rounds):
                    order = names[r % len(names):] + names[:r % len(names)]
                    for name in order:
                        seconds = wall_time(kind, contenders(kind)[name], n, threads, calls)
                        samples[name].append(threads * calls * n / seconds / 1e6)
                rate = {name: statistics.median(values) for name, values in samples.items()}
                if threads == 1:
                    single = dict(rate)
                cells = " ".join(f"{rate[name]:>10.0f} (x{rate[name] / single[name]:>4.1f})  " for name in names)
                ratios = "".join(f" {rate['tesk'] / rate[other]:>15.2f}" for other in names[1:])
                print(f"{threads:>7} {cells}{ratios}")
            print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
