"""The checkpoint check: a run stopped half-way, pickled, restored and resumed is bit for bit the whole run."""

from __future__ import annotations

import pickle
from dataclasses import dataclass

import numpy as np

import tesk.control
from tesk.control import PID
from tesk.demo.plants import Machines
from tesk.demo.sections.load import SAMPLES, load_torque
from tesk.demo.simulation import joint_pid, joint_plant

RECORD = ("y", "u", "i")


@dataclass
class Checkpoint:
    at: int  # the sample the run was stopped before
    samples: int
    identical: bool

    def line(self) -> str:
        verdict = "identical to" if self.identical else "DIFFERS from"
        return (f"checkpoint: {self.samples} samples of the load run in one simulate call, and stopped at "
                f"{self.at}, pickled, restored and resumed: {verdict} the whole run (bit for bit)")


def check(machines: Machines) -> Checkpoint:
    """The load section's PID run: once in one call, once as two calls with a pickle round trip between."""
    joints = machines.joints
    load = load_torque(joints.torque_limit)
    reference = np.zeros((SAMPLES, joints.count))

    def parts() -> tuple[PID, tesk.control.Plant]:
        return joint_pid(joints), joint_plant(joints)

    def part(pid: PID, plant: tesk.control.Plant, first: int, end: int) -> tesk.control.SimulationResult:
        return tesk.control.simulate(pid, plant, reference[first:end], end - first, disturbance=load[first:end],
                                     record=RECORD, metrics=False)

    whole = part(*parts(), 0, SAMPLES)
    at = SAMPLES // 2
    pid, plant = parts()
    head = part(pid, plant, 0, at)
    restored_pid, restored_plant = pickle.loads(pickle.dumps((pid, plant)))
    tail = part(restored_pid, restored_plant, at, SAMPLES)
    identical = all(
        np.array_equal(getattr(whole, name), np.concatenate([getattr(head, name), getattr(tail, name)]))
        for name in RECORD
    )
    return Checkpoint(at, SAMPLES, identical)
