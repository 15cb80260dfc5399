"""Vectorised PID loops for real actuators: output limits, anti-windup, derivative filter,
set-point weights and bumpless transfer, on one fused pass over float64 arrays.

The loops are compiled in ``tesk._control``; this package is their public home.
"""

from tesk._control import PID
# Pickles of a PID name the reconstructor by this package.
from tesk._control import _reconstruct as _reconstruct
from tesk._control import _set_helpers
from tesk.control.plant import Plant
from tesk.control.simulation import Metrics, SimulationResult, simulate
from tesk.control._slicing import concatenate, loop_positions
from tesk.control._forms import from_standard as _from_standard, to_control as _to_control
from tesk.control import tune as tune

# The compiled PID forwards from_standard, to_control and indexing to these, taken once here.
_set_helpers(from_standard=_from_standard, to_control=_to_control, loop_positions=loop_positions)
del _set_helpers, _from_standard, _to_control, loop_positions

__all__ = ["PID", "Plant", "simulate", "SimulationResult", "Metrics", "concatenate"]
