# Type stubs of the compiled module tesk._control, re-exported by tesk.control.
#
# PID runs independent loops element-wise over float64 arrays of the loop shape. Gains, options
# and samples are real scalars or array-likes that broadcast to that shape. A gain or option reads
# back as a float when it is uniform, else as a copy of the per-loop array; state reads back as a
# copy.

from collections.abc import Callable
from typing import Any, Literal, Self, TypeAlias

import numpy
from numpy.typing import ArrayLike, NDArray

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
        output_rate_limit: _Real | None = None,
        setpoint_rate_limit: _Real | None = None,
        deadband: _Real = 0.0,
        on_invalid: Literal["nan", "hold"] = "nan",
        bumpless: bool = True,
        action: Literal["reverse", "direct"] = "reverse",
        form: Literal["position", "velocity"] = "position",
        manual: bool | ArrayLike = False,
        manual_output: _Real | None = None,
        shape: int | tuple[int, ...] | None = None,
    ) -> None: ...
    @classmethod
    def from_standard(
        cls, kc: _Real, ti: _Real = ..., td: _Real = 0.0, *, n: _Real | None = None, **options: Any
    ) -> Self: ...
    def to_control(self, index: int | tuple[int, ...] | None = None) -> tuple[Any, Any]: ...
    def step(
        self,
        setpoint: _Real,
        measurement: _Real,
        dt: _Real | None = None,
        *,
        feedforward: _Real | None = None,
        track: _Real | None = None,
        out: _Array | None = None,
        where: ArrayLike | None = None,
    ) -> _Array: ...
    def reset(
        self,
        *,
        output: _Real | None = None,
        setpoint: _Real | None = None,
        measurement: _Real | None = None,
        feedforward: _Real | None = None,
        where: ArrayLike | None = None,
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
    def deadband(self) -> _Value: ...
    @deadband.setter
    def deadband(self, value: _Real) -> None: ...
    @property
    def output_rate_limit(self) -> _Value | None: ...
    @output_rate_limit.setter
    def output_rate_limit(self, value: _Real | None) -> None: ...
    @property
    def setpoint_rate_limit(self) -> _Value | None: ...
    @setpoint_rate_limit.setter
    def setpoint_rate_limit(self, value: _Real | None) -> None: ...
    @property
    def on_invalid(self) -> Literal["nan", "hold"]: ...
    @on_invalid.setter
    def on_invalid(self, value: Literal["nan", "hold"]) -> None: ...
    @property
    def bumpless(self) -> bool: ...
    @bumpless.setter
    def bumpless(self, value: bool) -> None: ...
    @property
    def action(self) -> Literal["reverse", "direct"]: ...
    @action.setter
    def action(self, value: Literal["reverse", "direct"]) -> None: ...
    @property
    def form(self) -> Literal["position", "velocity"]: ...
    @form.setter
    def form(self, value: Literal["position", "velocity"]) -> None: ...
    @property
    def manual(self) -> bool | NDArray[numpy.bool_]: ...
    @manual.setter
    def manual(self, value: bool | ArrayLike) -> None: ...
    @property
    def manual_output(self) -> _Value | None: ...
    @manual_output.setter
    def manual_output(self, value: _Real | None) -> None: ...
    @property
    def effective_tracking_time(self) -> _Value: ...
    @property
    def standard_form(self) -> tuple[_Value, _Value, _Value]: ...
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
    def last_output(self) -> _Array: ...
    @last_output.setter
    def last_output(self, value: _Real) -> None: ...
    @property
    def terms(self) -> tuple[_Array, _Array, _Array]: ...

def _reconstruct(cls: type[PID], version: int, state: dict[str, Any]) -> PID: ...

# Hands the compiled PID the Python helpers it forwards to (called once by tesk.control).
def _set_helpers(
    *,
    from_standard: Callable[..., PID],
    to_control: Callable[..., Any],
    loop_positions: Callable[[tuple[int, ...], Any], Any],
) -> None: ...

# The instruction set the kernels run on, chosen when the module is loaded ('generic', 'avx2').
_dispatch: str

# The names of the records and of the metrics rows, in the order _simulate takes them.
_RECORDABLE: tuple[str, ...]
_METRIC_ROWS: tuple[str, ...]

def _simulate(
    pid: PID,
    plant: tuple[Any, ...],
    setpoint: _Array | None,
    disturbance: _Array | None,
    noise: _Array | None,
    first: int,
    steps: int,
    total_steps: int,
    records: tuple[_Array | None, ...],
    metrics: _Array | None,
    band: float,
    divergence: float,
    threads: int,
    metrics_clean: bool = False,
    feedforward: _Array | None = None,
    track: _Array | None = None,
    where: _Array | None = None,
    inner_pid: PID | None = None,
    inner_plant: tuple[Any, ...] | None = None,
    inner_metrics: _Array | None = None,
    manual: _Array | None = None,
    manual_output: _Array | None = None,
    fused: bool = True,
    /,
) -> None: ...

# The open-loop fit's passes over a record (tesk.control.tune.fit and .identify), each per loop on
# `threads` workers; the results do not depend on their number.
def _fit_block_means(
    y: _Array, edges: NDArray[numpy.int64], threads: int, /
) -> tuple[_Array, _Array, _Array]: ...
def _fit_fopdt_normal(
    theta: _Array,
    index: NDArray[numpy.int64],
    mean: _Array,
    count: _Array,
    change_time: _Array,
    change: _Array,
    origin: float,
    h: float,
    threads: int,
    /,
) -> tuple[_Array, _Array, _Array, _Array]: ...
def _fit_misfit(
    t: _Array,
    y: _Array,
    gain: _Array,
    offset: _Array,
    taus: _Array,
    delay: _Array,
    change_time: _Array,
    change: _Array,
    h: float,
    threads: int,
    /,
) -> tuple[_Array, _Array, _Array, _Array]: ...
