"""Closed-loop runs of the demo's machines, with the checkpoint/resume check."""

from __future__ import annotations

import pickle
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tesk.demo.plants import DT, SEGMENTS, Controller, Plant, SetpointFilter

Array = NDArray[np.float64]

# --- simulation -----------------------------------------------------------------------------


def segment_of(step: int, steps: int) -> int:
    """Index of the set-point in force at step (SEGMENTS equal parts of the run)."""
    return min(step * SEGMENTS // steps, SEGMENTS - 1)


def segment_starts(steps: int) -> list[int]:
    """First step of each non-empty segment: the smallest k with segment_of(k) == j."""
    return sorted({-(-j * steps // SEGMENTS) for j in range(SEGMENTS)} - {steps})


@dataclass
class Loop:
    """One closed loop to simulate: how to make its parts, and what to record besides the signals."""

    make_controller: Callable[[], Controller]
    make_plant: Callable[[], Plant]
    make_filter: Callable[[], SetpointFilter]
    setpoints: Array  # (SEGMENTS, *shape): the raw schedule
    observe: Callable[[Controller], Array] | None = None  # controller state to record after each call


@dataclass
class Trajectory:
    outputs: Array  # (steps, *shape): plant output after each step
    references: Array  # (steps, *shape): the filtered set-point the controller was given
    controls: Array  # (steps, *shape)
    observed: Array | None  # (steps, *shape): what Loop.observe returned after each call
    call_ns: int  # wall time spent in compute_control

    def matches(self, other: Trajectory, start: int) -> bool:
        """Whether other, a run resumed at step start, is bit for bit the tail of this one."""
        pairs = [(self.outputs, other.outputs), (self.references, other.references), (self.controls, other.controls)]
        if self.observed is not None and other.observed is not None:
            pairs.append((self.observed, other.observed))
        return all(np.array_equal(mine[start:], theirs) for mine, theirs in pairs)


def run_loop(
    loop: Loop,
    parts: tuple[Controller, Plant, SetpointFilter],
    steps: int,
    start: int = 0,
    checkpoint_at: int | None = None,
) -> tuple[Trajectory, bytes | None]:
    """Runs steps start..steps-1; optionally pickles (controller, plant, filter) before step checkpoint_at."""
    controller, plant, setpoint_filter = parts
    shape = (steps - start, *plant.output.shape)
    outputs, references, controls = np.empty(shape), np.empty(shape), np.empty(shape)
    observed = np.empty(shape) if loop.observe is not None else None
    snapshot = None
    call_ns = 0
    for k in range(start, steps):
        if k == checkpoint_at:
            snapshot = pickle.dumps(parts)
        target = setpoint_filter(loop.setpoints[segment_of(k, steps)])
        t0 = time.perf_counter_ns()
        u = controller.compute_control(target, plant.output, DT)
        call_ns += time.perf_counter_ns() - t0
        plant.step(u)
        outputs[k - start], references[k - start], controls[k - start] = plant.output, target, u
        if observed is not None and loop.observe is not None:
            observed[k - start] = loop.observe(controller)
    return Trajectory(outputs, references, controls, observed, call_ns), snapshot


@dataclass
class Simulation:
    trajectory: Trajectory
    initial_output: Array
    resumed_identical: bool | None  # None: no checkpoint in this run


def simulate(loop: Loop, steps: int, checkpoint: bool = False) -> Simulation:
    """Runs the loop; with checkpoint, also resumes it from a pickle taken half-way and compares."""
    parts = (loop.make_controller(), loop.make_plant(), loop.make_filter())
    initial_output = parts[1].output.copy()
    checkpoint_at = steps // 2 if checkpoint else None
    trajectory, snapshot = run_loop(loop, parts, steps, 0, checkpoint_at)
    resumed_identical = None
    if snapshot is not None and checkpoint_at is not None:
        resumed, _ = run_loop(loop, pickle.loads(snapshot), steps, start=checkpoint_at)
        resumed_identical = trajectory.matches(resumed, checkpoint_at)
    return Simulation(trajectory, initial_output, resumed_identical)


def pickled_field(controller: Controller, position: int) -> Array:
    """A copy of one field of a tesk.servon controller, read from the state tuple of its pickled form.

    The fields are not attributes; the state tuple lists them in the alphabetical order of their
    names: integral, kd, ki, kp, previous_error (AdaptiveController: error_history first).
    """
    recipe: Any = controller.__reduce__()
    field: Array = recipe[2][position]
    return field.copy()


def adapted_kp(controller: Controller) -> Array:
    return pickled_field(controller, 4)
