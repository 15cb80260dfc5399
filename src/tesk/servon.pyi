# Type stubs of the compiled module tesk.servon.
#
# Controllers work element-wise on float64 NumPy arrays: PIDController and AdaptiveController on
# one-dimensional arrays, PIDControllerXd on two-dimensional ones. Gain and position parameters
# accept None at the call boundary (the law then fails inside NumPy's arithmetic).
#
# Names of the form __pyx_* below are treated as positional-only by type checkers; at run time
# they may also be passed by keyword.

from typing import Any

import numpy
from numpy.typing import NDArray

np = numpy

class PIDController:
    """u = kp·e + ki·I + kd·D on one-dimensional float64 arrays; the gains are held by reference."""

    def __init__(
        self,
        kp: NDArray[numpy.float64] | None,
        ki: NDArray[numpy.float64] | None,
        kd: NDArray[numpy.float64] | None,
    ) -> None: ...
    def compute_control(
        self,
        target_position: NDArray[numpy.float64] | None,
        current_position: NDArray[numpy.float64] | None,
        dt: float,
    ) -> NDArray[numpy.float64]: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, __pyx_state: tuple[Any, ...] | None) -> None: ...

class PIDControllerXd:
    """The PIDController law on two-dimensional float64 arrays; the gains are held by reference."""

    def __init__(
        self,
        kp: NDArray[numpy.float64] | None,
        ki: NDArray[numpy.float64] | None,
        kd: NDArray[numpy.float64] | None,
    ) -> None: ...
    def compute_control(
        self,
        target_position: NDArray[numpy.float64] | None,
        current_position: NDArray[numpy.float64] | None,
        dt: float,
    ) -> NDArray[numpy.float64]: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, __pyx_state: tuple[Any, ...] | None) -> None: ...

class AdaptiveController:
    """PID on one-dimensional float64 arrays whose kp adapts on every call from a ten-row error history.

    The gains are copied at construction; each call changes kp by at most max_adjustment per element.
    """

    def __init__(
        self,
        initial_kp: NDArray[numpy.float64] | None,
        initial_ki: NDArray[numpy.float64] | None,
        initial_kd: NDArray[numpy.float64] | None,
        learning_rate: float = 0.01,
        max_adjustment: float = 0.1,
    ) -> None: ...
    def compute_control(
        self,
        target_position: NDArray[numpy.float64] | None,
        current_position: NDArray[numpy.float64] | None,
        dt: float,
    ) -> NDArray[numpy.float64]: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, __pyx_state: tuple[Any, ...] | None) -> None: ...

def __pyx_unpickle_PIDController(
    __pyx_type: type[PIDController], __pyx_checksum: int, __pyx_state: tuple[Any, ...] | None
) -> PIDController: ...
def __pyx_unpickle_PIDControllerXd(
    __pyx_type: type[PIDControllerXd], __pyx_checksum: int, __pyx_state: tuple[Any, ...] | None
) -> PIDControllerXd: ...
def __pyx_unpickle_AdaptiveController(
    __pyx_type: type[AdaptiveController], __pyx_checksum: int, __pyx_state: tuple[Any, ...] | None
) -> AdaptiveController: ...
