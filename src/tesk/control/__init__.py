"""Vectorised PID loops for real actuators: output limits, anti-windup, derivative filter,
set-point weights and bumpless transfer, on one fused pass over float64 arrays.

The loops are compiled in ``tesk._control``; this package is their public home.
"""

from tesk._control import PID
# Pickles of a PID name the reconstructor by this package.
from tesk._control import _reconstruct as _reconstruct
from tesk.control.plant import Plant
from tesk.control.simulation import Metrics, SimulationResult, simulate
from tesk.control._slicing import concatenate
from tesk.control import tune as tune

__all__ = ["PID", "Plant", "simulate", "SimulationResult", "Metrics", "concatenate"]
