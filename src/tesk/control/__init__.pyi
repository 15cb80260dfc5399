# Type stubs of the compiled module tesk.control.
#
# PID runs independent loops element-wise over float64 arrays of the loop shape. Gains, options
# and samples are real scalars or array-likes that broadcast to that shape. A gain or option reads
# back as a float when it is uniform, else as a copy of the per-loop array; state reads back as a
# copy.

from typing import Any, Callable, Iterable, Literal, TypeAlias

import numpy
from numpy.typing import ArrayLike, NDArray

from tesk.control import tune as tune

_Array: TypeAlias = NDArray[numpy.float64]
_Value: TypeAlias = float | _Array
_Real: TypeAlias = float | ArrayLike
_Limits: TypeAlias = tuple[_Real | None, _Real | None]

class PID:
    """Vectorised PID loops with output limits, anti-windup, derivative filter and set-point weights."""

    def __init__(
        self,
        kp: _Real,
        ki: _Real = 0.0,
        kd: _Real = 0.0,
        *,
        dt: _Real | None = None,
        output_limits: _Limits | None = None,
        setpoint_weight: _Real = 1.0,
        derivative_weight: _Real = 0.0,
        derivative_filter: _Real = 0.0,
        anti_windup: Literal["back_calculation", "clamping", "none"] = "back_calculation",
        tracking_time: _Real | None = None,
        integral_limits: _Limits | None = None,
        integrator: Literal["forward", "backward", "trapezoidal"] = "forward",
        first_derivative: Literal["skip", "from_zero"] = "skip",
        shape: int | tuple[int, ...] | None = None,
    ) -> None: ...
    def step(
        self,
        setpoint: _Real,
        measurement: _Real,
        dt: _Real | None = None,
        *,
        feedforward: _Real | None = None,
        track: _Real | None = None,
        out: _Array | None = None,
    ) -> _Array: ...
    def reset(
        self, *, output: _Real | None = None, setpoint: _Real | None = None, measurement: _Real | None = None
    ) -> None: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __getitem__(self, index: Any) -> PID: ...
    @property
    def shape(self) -> tuple[int, ...]: ...
    @property
    def kp(self) -> _Value: ...
    @kp.setter
    def kp(self, value: _Real) -> None: ...
    @property
    def ki(self) -> _Value: ...
    @ki.setter
    def ki(self, value: _Real) -> None: ...
    @property
    def kd(self) -> _Value: ...
    @kd.setter
    def kd(self, value: _Real) -> None: ...
    @property
    def setpoint_weight(self) -> _Value: ...
    @setpoint_weight.setter
    def setpoint_weight(self, value: _Real) -> None: ...
    @property
    def derivative_weight(self) -> _Value: ...
    @derivative_weight.setter
    def derivative_weight(self, value: _Real) -> None: ...
    @property
    def derivative_filter(self) -> _Value: ...
    @derivative_filter.setter
    def derivative_filter(self, value: _Real) -> None: ...
    @property
    def tracking_time(self) -> _Value | None: ...
    @tracking_time.setter
    def tracking_time(self, value: _Real | None) -> None: ...
    @property
    def output_limits(self) -> tuple[_Value, _Value]: ...
    @output_limits.setter
    def output_limits(self, value: _Limits | None) -> None: ...
    @property
    def integral_limits(self) -> tuple[_Value, _Value] | None: ...
    @integral_limits.setter
    def integral_limits(self, value: _Limits | None) -> None: ...
    @property
    def dt(self) -> _Value | None: ...
    @dt.setter
    def dt(self, value: _Real | None) -> None: ...
    @property
    def integrator(self) -> Literal["forward", "backward", "trapezoidal"]: ...
    @integrator.setter
    def integrator(self, value: Literal["forward", "backward", "trapezoidal"]) -> None: ...
    @property
    def anti_windup(self) -> Literal["back_calculation", "clamping", "none"]: ...
    @anti_windup.setter
    def anti_windup(self, value: Literal["back_calculation", "clamping", "none"]) -> None: ...
    @property
    def first_derivative(self) -> Literal["skip", "from_zero"]: ...
    @first_derivative.setter
    def first_derivative(self, value: Literal["skip", "from_zero"]) -> None: ...
    @property
    def integral(self) -> _Array: ...
    @integral.setter
    def integral(self, value: _Real) -> None: ...
    @property
    def derivative(self) -> _Array: ...
    @derivative.setter
    def derivative(self, value: _Real) -> None: ...
    @property
    def last_setpoint(self) -> _Array: ...
    @last_setpoint.setter
    def last_setpoint(self, value: _Real) -> None: ...
    @property
    def last_measurement(self) -> _Array: ...
    @last_measurement.setter
    def last_measurement(self, value: _Real) -> None: ...
    @property
    def terms(self) -> tuple[_Array, _Array, _Array]: ...

def _reconstruct(cls: type[PID], version: int, state: dict[str, Any]) -> PID: ...

# Closed-loop simulation: a batch of discrete LTI SISO plants, the fused loop and its result.

class Plant:
    """A batch of discrete linear SISO plants, one per loop, with an input delay of whole samples."""

    def __init__(
        self, A: ArrayLike, B: ArrayLike, C: ArrayLike, D: _Real = 0.0, *, dt: float, delay: int | ArrayLike = 0,
        shape: int | tuple[int, ...] | None = None,
    ) -> None: ...
    @classmethod
    def from_control(cls, sys: Any, dt: float | None = None) -> Plant: ...
    @classmethod
    def fopdt(cls, K: _Real, T: _Real, L: _Real, dt: float) -> Plant: ...
    @property
    def shape(self) -> tuple[int, ...]: ...
    @property
    def nx(self) -> int: ...
    @property
    def dt(self) -> float: ...
    @property
    def A(self) -> _Array: ...
    @property
    def B(self) -> _Array: ...
    @property
    def C(self) -> _Array: ...
    @property
    def D(self) -> _Value: ...
    @property
    def delay(self) -> int | NDArray[numpy.int64]: ...
    @property
    def x(self) -> _Array: ...
    @x.setter
    def x(self, value: _Real) -> None: ...
    @property
    def delay_line(self) -> _Array: ...
    @delay_line.setter
    def delay_line(self, value: _Real) -> None: ...
    def reset(self) -> None: ...
    def __getitem__(self, index: Any) -> Plant: ...
    def __len__(self) -> int: ...
    def __reduce__(self) -> tuple[Any, ...]: ...

class Metrics:
    """Per-loop metrics of one simulate() call, arrays of the loop shape."""

    rise_time: _Array
    overshoot: _Array
    settling_time: _Array
    iae: _Array
    ise: _Array
    itae: _Array
    peak_u: _Array
    time_at_limit: _Array
    diverged: NDArray[numpy.bool_]

class SimulationResult:
    """The recorded trajectories, (steps, *loops) each, and the metrics of one simulate() call."""

    steps: int
    dt: float
    metrics: Metrics | None
    y: _Array
    u: _Array
    r: _Array
    p: _Array
    i: _Array
    d: _Array
    @property
    def recorded(self) -> tuple[str, ...]: ...
    @property
    def t(self) -> _Array: ...

def simulate(
    pid: PID,
    plant: Plant,
    setpoint: _Real,
    steps: int | None = None,
    *,
    disturbance: _Real | None = None,
    noise: _Real | None = None,
    record: str | tuple[str, ...] = ("y", "u"),
    metrics: bool = True,
    threads: int | None = None,
    progress: bool | Callable[[int, int], object] | None = None,
    settling_band: float = 0.02,
    divergence: float = 1e9,
) -> SimulationResult: ...
def concatenate(items: Iterable[PID] | Iterable[Plant]) -> Any: ...
