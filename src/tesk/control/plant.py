"""tesk.control.Plant: a batch of discrete linear time-invariant single-input single-output plants,
one per loop, with an input dead time of whole samples.

Per loop, with the plant input w_k (the controller's output, delayed, plus any disturbance):

    y_k     = C·x_k + D·w_k
    x_{k+1} = A·x_k + B·w_k

The matrices are shared by every loop or given per loop. The state is x (*loops, nx) and the delay
line (*loops, max(delay)): ``delay_line[..., j]`` is the input the plant will see j samples from now
(for j < that loop's delay; the entries beyond a loop's own delay are unused and kept at 0).
"""

from __future__ import annotations

import math
import threading
from typing import Any

import numpy as np
from numpy.typing import NDArray

__all__ = ["Plant"]

_PICKLE_VERSION = 1


def _private(value: Any, name: str) -> np.ndarray:
    """A private exact float64 ndarray copy of a real array-like, checked finite."""
    try:
        array = np.array(value, dtype=np.float64, copy=True, order="C")
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must be a real number or array-like of real numbers") from error
    if type(array) is not np.ndarray:  # pragma: no cover - np.array always returns an ndarray here
        array = np.asarray(array).copy()
    if not np.all(np.isfinite(array)):
        raise ValueError(f"{name} must be finite")
    return array


def _loop_shape(shape: Any) -> tuple[int, ...]:
    if isinstance(shape, (int, np.integer)):
        shape = (int(shape),)
    try:
        dims = tuple(int(n) for n in shape)
    except TypeError as error:
        raise TypeError("shape must be an int or a tuple of ints") from error
    if any(n < 0 for n in dims):
        raise ValueError("shape must not have negative dimensions")
    return dims


def _broadcast(shapes: list[tuple[str, tuple[int, ...]]]) -> tuple[int, ...]:
    result: tuple[int, ...] = ()
    first = None
    for name, shape in shapes:
        try:
            result = np.broadcast_shapes(result, shape)
        except ValueError:
            raise ValueError(
                f"{name} has loop shape {shape}, which does not broadcast with {first[0]}'s {first[1]}"
                if first
                else f"{name} has loop shape {shape}"
            ) from None
        if first is None or len(shape) > len(first[1]):
            first = (name, shape)
    return result


class Plant:
    """A batch of discrete LTI SISO plants, one per loop, with an input delay of whole samples.

    Per loop, y_k = C·x_k + D·w_k and x_(k+1) = A·x_k + B·w_k, where w_k is the plant input (the
    controller's output, delayed, plus any disturbance). The matrices are shared by every loop or
    given per loop; the loop shape is the broadcast of their loop dimensions, the delay's shape
    and ``shape``.

    Parameters
    ----------
    A : array_like
        The state matrix, of shape (nx, nx) (shared) or ``(*loops, nx, nx)``; finite.
    B : array_like
        The input vector, of shape (nx,), (nx, 1) or ``(*loops, nx)``.
    C : array_like
        The output vector, of shape (nx,), (1, nx) or ``(*loops, nx)``.
    D : float or array_like, default 0.0
        The feedthrough, shared or per loop.
    dt : float
        The sample time, finite and > 0.
    delay : int or array_like of int, default 0
        The input dead time in whole samples, shared or per loop.
    shape : int or tuple of int, optional
        The loop shape, when the matrices do not give it all.

    Raises
    ------
    TypeError
        If a matrix is not real.
    ValueError
        If the matrices are not finite or their shapes do not fit, or dt or delay are not valid.

    Examples
    --------
    >>> from tesk.control import Plant
    >>> plant = Plant([[0.9]], [0.1], [1.0], dt=0.1, delay=2, shape=(3,))
    >>> plant.shape, plant.nx, plant.delay
    ((3,), 1, 2)
    """

    __slots__ = ("_A", "_B", "_C", "_D", "_dt", "_delay", "_delay_shared", "_x", "_line", "_shape", "_lock",
                 "__weakref__")

    def __init__(self, A: Any, B: Any, C: Any, D: Any = 0.0, *, dt: float, delay: Any = 0,
                 shape: Any = None) -> None:
        a = _private(A, "A")
        if a.ndim < 2 or a.shape[-1] != a.shape[-2] or a.shape[-1] == 0:
            raise ValueError(f"A must be square, of shape (nx, nx) or (*loops, nx, nx), not {a.shape}")
        nx = a.shape[-1]
        b = _private(B, "B")
        if b.shape == (nx, 1):
            b = b.reshape(nx)
        c = _private(C, "C")
        if c.shape == (1, nx):
            c = c.reshape(nx)
        for name, m in (("B", b), ("C", c)):
            if m.ndim < 1 or m.shape[-1] != nx:
                raise ValueError(f"{name} has shape {m.shape}; A has shape {a.shape}: {name} needs nx = {nx} "
                                 f"values per loop")
        d = _private(D, "D")
        delays, delay_shared = self._delays(delay)
        dt = self._check_dt(dt)
        parts = [("A", a.shape[:-2]), ("B", b.shape[:-1]), ("C", c.shape[:-1]), ("D", d.shape),
                 ("delay", delays.shape)]
        if shape is not None:
            parts.append(("shape", _loop_shape(shape)))
        loops = _broadcast(parts)
        if shape is not None and loops != _loop_shape(shape):
            raise ValueError(f"the plant's matrices have loop shape {loops}, larger than shape={_loop_shape(shape)}")
        # Shared matrices stay shared; per-loop ones are spread to the full loop shape.
        self._A = a if a.ndim == 2 else np.ascontiguousarray(np.broadcast_to(a, loops + (nx, nx)))
        self._B = b if b.ndim == 1 else np.ascontiguousarray(np.broadcast_to(b, loops + (nx,)))
        self._C = c if c.ndim == 1 else np.ascontiguousarray(np.broadcast_to(c, loops + (nx,)))
        self._D = d if d.ndim == 0 else np.ascontiguousarray(np.broadcast_to(d, loops))
        self._delay = np.array(np.broadcast_to(delays, loops), dtype=np.int64, copy=True)
        self._delay_shared = delay_shared
        self._dt = dt
        self._shape = loops
        self._x = np.zeros(loops + (nx,))
        self._line = np.zeros(loops + (int(self._delay.max(initial=0)),))
        self._lock = threading.RLock()

    # -- construction helpers ------------------------------------------------------------------

    @staticmethod
    def _check_dt(dt: Any) -> float:
        try:
            value = float(dt)
        except (TypeError, ValueError) as error:
            raise TypeError("dt must be a real number") from error
        if not (math.isfinite(value) and value > 0.0):
            raise ValueError("dt must be finite and > 0")
        return value

    @staticmethod
    def _delays(delay: Any) -> tuple[np.ndarray, int | None]:
        array = np.asarray(delay)
        if array.dtype == np.bool_ or not (np.issubdtype(array.dtype, np.integer) or array.dtype == object):
            raise TypeError("delay must be an int or an array of ints (whole samples)")
        try:
            ints = array.astype(np.int64)
        except (TypeError, ValueError, OverflowError) as error:
            raise TypeError("delay must be an int or an array of ints (whole samples)") from error
        if np.any(ints < 0):
            raise ValueError("delay must be >= 0")
        return np.array(ints, copy=True), int(ints) if ints.ndim == 0 else None

    @classmethod
    def from_control(cls, sys: Any, dt: float | None = None) -> Plant:
        """A plant of shape () from a python-control StateSpace or TransferFunction (SISO).

        Parameters
        ----------
        sys : control.StateSpace or control.TransferFunction
            A single-input single-output system. A continuous one is discretised by zero-order
            hold (scipy); a discrete one is taken as it is.
        dt : float, optional
            The sample time of the discretisation; for a discrete system it must equal its own.

        Returns
        -------
        Plant

        Raises
        ------
        ImportError
            Without python-control (the 'control' extra).
        TypeError
            If ``sys`` is not a python-control system.
        ValueError
            If it is not SISO, a continuous system comes without ``dt``, or ``dt`` differs.
        """
        try:
            import control
        except ImportError as error:
            raise ImportError("Plant.from_control needs python-control: pip install 'tesk[control]'") from error
        if isinstance(sys, control.TransferFunction):
            sys = control.tf2ss(sys)
        if not isinstance(sys, control.StateSpace):
            raise TypeError(f"from_control takes a python-control StateSpace or TransferFunction, not "
                            f"{type(sys).__name__}")
        if sys.ninputs != 1 or sys.noutputs != 1:
            raise ValueError(f"from_control takes a single-input single-output system, not "
                             f"{sys.ninputs} inputs and {sys.noutputs} outputs")
        A, B, C, D = (np.asarray(m, dtype=np.float64) for m in (sys.A, sys.B, sys.C, sys.D))
        if A.shape[0] == 0:  # a static gain: one state that nothing reads
            A, B, C = np.zeros((1, 1)), np.zeros((1, 1)), np.zeros((1, 1))
        if sys.dt is None or sys.dt == 0:
            if dt is None:
                raise ValueError("from_control: a continuous system needs dt to be discretised")
            h = cls._check_dt(dt)
            try:
                from scipy.signal import cont2discrete
            except ImportError as error:
                raise ImportError("Plant.from_control needs scipy: pip install 'tesk[control]'") from error
            A, B, C, D, _ = cont2discrete((A, B, C, D), h, method="zoh")
        else:
            if sys.dt is True:
                if dt is None:
                    raise ValueError("from_control: the system is discrete without a sample time; give dt")
                h = cls._check_dt(dt)
            else:
                h = cls._check_dt(sys.dt)
                if dt is not None and cls._check_dt(dt) != h:
                    raise ValueError(f"from_control: dt={dt!r} differs from the system's sample time {sys.dt!r}")
        return cls(A, B.reshape(-1), C.reshape(-1), float(np.asarray(D).reshape(())), dt=h)

    @classmethod
    def fopdt(cls, K: Any, T: Any, L: Any, dt: float) -> Plant:
        """First order plus dead time, K·e^(−L·s)/(T·s + 1), discretised exactly for a piecewise
        constant input (zero-order hold); K, T, L scalars or per-loop arrays.

        A dead time L = m·dt + θ with 0 < θ < dt is exact too: the input changes θ into a sample,
        so the plant gets a second state holding the previous input and the delay line holds m
        samples. When any loop's L is not a whole number of samples every loop gets that second
        state (zero coefficients where L is whole). L within 1e-9·dt of a whole number of samples
        counts as whole.

        Parameters
        ----------
        K : float or array_like
            The static gain, finite.
        T : float or array_like
            The time constant, > 0.
        L : float or array_like
            The dead time, >= 0.
        dt : float
            The sample time, finite and > 0.

        Returns
        -------
        Plant
            Of the broadcast shape of K, T and L.

        Raises
        ------
        TypeError
            If an argument is not real.
        ValueError
            If an argument is out of range or they do not broadcast.
        """
        h = cls._check_dt(dt)
        K, T, L = _private(K, "K"), _private(T, "T"), _private(L, "L")
        if np.any(T <= 0):
            raise ValueError("T must be > 0")
        if np.any(L < 0):
            raise ValueError("L must be >= 0")
        K, T, L = np.broadcast_arrays(K, T, L)
        samples = L / h
        whole = np.round(samples)
        integral = np.abs(samples - whole) <= 1e-9
        m = np.where(integral, whole, np.floor(samples)).astype(np.int64)
        theta = np.where(integral, 0.0, L - m * h)
        a = np.exp(-h / T)
        if np.all(integral):
            return cls(a[..., None, None], (K * (1.0 - a))[..., None], np.ones(K.shape + (1,)), dt=h,
                       delay=m if m.ndim else int(m))
        # Over a sample the input is the previous one for θ, then the new one for h − θ.
        late = np.exp(-(h - theta) / T)
        b_new = K * (1.0 - late)
        b_old = K * (late - a)
        A = np.zeros(K.shape + (2, 2))
        A[..., 0, 0] = a
        A[..., 0, 1] = b_old
        B = np.zeros(K.shape + (2,))
        B[..., 0] = b_new
        B[..., 1] = 1.0
        C = np.zeros(K.shape + (2,))
        C[..., 0] = 1.0
        return cls(A, B, C, dt=h, delay=m if m.ndim else int(m))

    @classmethod
    def ipdt(cls, K: Any, L: Any, dt: float) -> Plant:
        """Integrator plus dead time, K·e^(−L·s)/s (a level, a position), discretised exactly for a
        piecewise constant input (zero-order hold); K and L scalars or per-loop arrays.

        The output moves by K·h·u per sample. A fractional dead time L = m·dt + θ is exact as in
        fopdt(): a second state holds the previous input, which acts for θ of each sample.

        Parameters
        ----------
        K : float or array_like
            The rate of the output per unit of input, per loop.
        L : float or array_like
            The dead time, >= 0, per loop.
        dt : float
            The sample time.

        Returns
        -------
        Plant
            One or two states per loop and a delay line of whole samples.

        Raises
        ------
        ValueError
            L < 0, a non-finite K or L, dt not finite and > 0.
        """
        h = cls._check_dt(dt)
        K, L = _private(K, "K"), _private(L, "L")
        if np.any(L < 0):
            raise ValueError("L must be >= 0")
        K, L = np.broadcast_arrays(K, L)
        samples = L / h
        whole = np.round(samples)
        integral = np.abs(samples - whole) <= 1e-9
        m = np.where(integral, whole, np.floor(samples)).astype(np.int64)
        theta = np.where(integral, 0.0, L - m * h)
        delay = m if m.ndim else int(m)
        if np.all(integral):
            return cls(np.ones(K.shape + (1, 1)), (K * h)[..., None], np.ones(K.shape + (1,)), dt=h, delay=delay)
        A = np.zeros(K.shape + (2, 2))
        A[..., 0, 0] = 1.0
        A[..., 0, 1] = K * theta
        B = np.zeros(K.shape + (2,))
        B[..., 0] = K * (h - theta)
        B[..., 1] = 1.0
        C = np.zeros(K.shape + (2,))
        C[..., 0] = 1.0
        return cls(A, B, C, dt=h, delay=delay)

    # -- properties ----------------------------------------------------------------------------

    @property
    def shape(self) -> tuple[int, ...]:
        """The shape of the loops."""
        return self._shape

    @property
    def nx(self) -> int:
        """The number of states of each plant."""
        return int(self._A.shape[-1])

    @property
    def dt(self) -> float:
        """The sample time."""
        return self._dt

    @property
    def A(self) -> NDArray[np.float64]:
        """The state matrix, (nx, nx) when shared, else ``(*loops, nx, nx)`` (a copy)."""
        return self._A.copy()

    @property
    def B(self) -> NDArray[np.float64]:
        """The input vector, (nx,) when shared, else ``(*loops, nx)`` (a copy)."""
        return self._B.copy()

    @property
    def C(self) -> NDArray[np.float64]:
        """The output vector, (nx,) when shared, else ``(*loops, nx)`` (a copy)."""
        return self._C.copy()

    @property
    def D(self) -> float | NDArray[np.float64]:
        """The feedthrough: a float when shared, else a copy of the per-loop array."""
        return float(self._D) if self._D.ndim == 0 else self._D.copy()

    @property
    def delay(self) -> int | NDArray[np.int64]:
        """The input dead time in samples: an int when shared, else a copy of the int64 array."""
        return self._delay_shared if self._delay_shared is not None else self._delay.copy()

    @property
    def x(self) -> NDArray[np.float64]:
        """The state, ``(*loops, nx)`` (a copy); settable, broadcast and checked finite."""
        with self._lock:
            return self._x.copy()

    @x.setter
    def x(self, value: Any) -> None:
        array = self._state_value(value, "x", self._shape + (self.nx,))
        with self._lock:
            self._x = array

    @property
    def delay_line(self) -> NDArray[np.float64]:
        """The inputs still in the line, ``(*loops, max(delay))`` (a copy): ``[..., j]`` is the input the
        plant sees j samples from now, for j below that loop's delay. Settable like ``x``."""
        with self._lock:
            return self._line.copy()

    @delay_line.setter
    def delay_line(self, value: Any) -> None:
        array = self._state_value(value, "delay_line", self._line.shape)
        # Entries beyond a loop's own delay are never read; they are kept at 0.
        array[np.arange(array.shape[-1]) >= self._delay[..., None]] = 0.0
        with self._lock:
            self._line = array

    def _state_value(self, value: Any, name: str, shape: tuple[int, ...]) -> np.ndarray:
        array = _private(value, name)
        try:
            return np.ascontiguousarray(np.broadcast_to(array, shape)).copy()
        except ValueError:
            raise ValueError(f"{name} has shape {array.shape}, which does not broadcast to {shape}") from None

    def reset(self) -> None:
        """Clears the state and the delay line (both to zero)."""
        with self._lock:
            self._x = np.zeros_like(self._x)
            self._line = np.zeros_like(self._line)

    # -- the simulation's view -----------------------------------------------------------------

    def _arrays(self) -> tuple[Any, ...]:
        """The flat arrays the compiled loop reads and writes (call with the lock held)."""
        n = math.prod(self._shape)
        nx = self.nx
        a = self._A if self._A.ndim == 2 else self._A.reshape(n, nx, nx)
        b = self._B if self._B.ndim == 1 else self._B.reshape(n, nx)
        c = self._C if self._C.ndim == 1 else self._C.reshape(n, nx)
        d = self._D.reshape(1) if self._D.ndim == 0 else self._D.reshape(n)
        return (a, b, c, d, self._delay.reshape(n), self._x.reshape(n, nx),
                self._line.reshape(n, self._line.shape[-1]), self._dt, nx)

    # -- pickling, copying, slicing ------------------------------------------------------------

    def _state(self) -> dict[str, Any]:
        with self._lock:
            return {"shape": self._shape, "A": self._A.copy(), "B": self._B.copy(), "C": self._C.copy(),
                    "D": self._D.copy(), "dt": self._dt,
                    "delay": self.delay,
                    "x": self._x.copy(), "delay_line": self._line.copy()}

    def __reduce__(self) -> tuple[Any, ...]:
        return (_rebuild_plant, (type(self), _PICKLE_VERSION, self._state()))

    def __copy__(self) -> Plant:
        return _rebuild_plant(type(self), _PICKLE_VERSION, self._state())

    def __deepcopy__(self, memo: dict[int, Any]) -> Plant:
        return self.__copy__()

    def __getitem__(self, index: Any) -> Plant:
        from tesk.control._slicing import take_plant

        return take_plant(self, index)

    def __len__(self) -> int:
        if not self._shape:
            raise TypeError("len() of a plant of shape ()")
        return self._shape[0]

    def __repr__(self) -> str:
        return (f"{type(self).__name__}(nx={self.nx}, dt={self._dt!r}, delay={self.delay!r}, "
                f"shape={self._shape!r})")


def _rebuild_plant(cls: type, version: int, state: dict[str, Any]) -> Plant:
    """The pickled form's reconstructor: the state is validated like the constructor's arguments."""
    if not (isinstance(cls, type) and issubclass(cls, Plant)):
        raise TypeError(f"the pickled class must be Plant or a subclass of it, not {cls!r}")
    if version != _PICKLE_VERSION:
        raise ValueError(f"cannot load a Plant pickled in format version {version!r}: this module reads version "
                         f"{_PICKLE_VERSION}")
    if not isinstance(state, dict):
        raise TypeError("the pickled Plant state must be a dict")
    keys = {"shape", "A", "B", "C", "D", "dt", "delay", "x", "delay_line"}
    if set(state) != keys:
        raise ValueError(f"the pickled Plant state must have exactly the keys {sorted(keys)}")
    plant = cls.__new__(cls)
    Plant.__init__(plant, state["A"], state["B"], state["C"], state["D"], dt=state["dt"], delay=state["delay"],
                   shape=state["shape"])
    if plant.shape != _loop_shape(state["shape"]):
        raise ValueError("the pickled Plant state's matrices do not have its shape")
    plant.x = state["x"]
    line = _private(state["delay_line"], "delay_line")
    if line.shape != plant._line.shape:
        raise ValueError(f"the pickled delay_line has shape {line.shape}, not {plant._line.shape}")
    plant.delay_line = line
    return plant
