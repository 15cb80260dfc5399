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

import copy
import math
import threading
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tesk.control._arrays import broadcast_loops, loop_shape, real_array, real_number, whole_array

__all__ = ["Plant"]

_PICKLE_VERSION = 1
# Creates a plant's lock once, however many threads initialise the same object at once.
_LOCK_CREATION = threading.Lock()
# A dead time beyond this many samples is no delay line any machine holds.
_LONGEST_DELAY = 2**53


def _private(value: Any, name: str) -> np.ndarray:
    """A private exact float64 ndarray copy of a real array-like, checked finite."""
    return real_array(name, value, finite=True)


def _to_loops(array: np.ndarray, loops: tuple[int, ...], tail: tuple[int, ...]) -> np.ndarray:
    return np.ascontiguousarray(np.broadcast_to(array, loops + tail))


def _split_delay(L: np.ndarray, h: float) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """A dead time L as m whole samples of h plus θ (0 <= θ < h): m, θ, and where θ is 0 (a
    dead time within 1e-9 samples of a whole number counts as whole)."""
    samples = L / h
    if np.any(samples >= _LONGEST_DELAY):
        longest = float(np.max(samples))
        raise ValueError(f"L is {float(np.max(L))!r}, a dead time of {longest:.3g} samples of dt = {h!r}: too "
                         f"long for a delay line")
    whole = np.round(samples)
    integral = np.abs(samples - whole) <= 1e-9
    m = np.where(integral, whole, np.floor(samples)).astype(np.int64)
    theta = np.where(integral, 0.0, L - m * h)
    return m, theta, integral


class Plant:
    """A batch of discrete LTI SISO plants, one per loop, with an input delay of whole samples.

    ``Plant(A, B, C, D=0.0, *, dt, delay=0, shape=None)``: A of shape (nx, nx) or
    ``(*loops, nx, nx)`` (a scalar for a first-order plant); B of shape (nx,) or (nx, 1) or
    ``(*loops, nx)``; C of shape (nx,) or (1, nx) or ``(*loops, nx)`` (scalars when nx = 1); D a scalar, a (1, 1) matrix or a
    per-loop array; ``delay`` an int or a per-loop int array (samples). The loop shape is the
    broadcast of the matrices' loop dimensions, the delay's shape and ``shape``.

    Parameters
    ----------
    A, B, C, D : array_like
        The state-space matrices, real and finite.
    dt : float
        The sample time, finite and > 0.
    delay : int or array_like of int
        The input dead time in whole samples, >= 0.
    shape : int or tuple of int, optional
        The loop shape; the matrices and the delay must broadcast to it.

    Raises
    ------
    TypeError
        For values that are not real numbers (strings, complex, object arrays), a delay that is
        not whole numbers, a shape that is not ints.
    ValueError
        For matrices of mismatched shapes, non-finite values, dt <= 0, a negative delay, and loop
        shapes that do not broadcast.

    Notes
    -----
    Calling ``__init__`` again on a live plant re-initialises it under its lock: a concurrent
    pickling, copy or simulation sees the plant before or after, never a mixture.

    Examples
    --------
    >>> from tesk.control import Plant
    >>> plant = Plant([[0.9]], [0.1], [1.0], dt=0.1, delay=2, shape=(3,))
    >>> plant.shape, plant.nx, plant.delay
    ((3,), 1, 2)
    """

    __slots__ = ("_A", "_B", "_C", "_D", "_dt", "_delay", "_delay_shared", "_x", "_line", "_shape", "_lock",
                 "__weakref__")
    _A: np.ndarray
    _B: np.ndarray
    _C: np.ndarray
    _D: np.ndarray
    _dt: float
    _delay: np.ndarray
    _delay_shared: int | None
    _x: np.ndarray
    _line: np.ndarray
    _shape: tuple[int, ...]
    _lock: threading.RLock

    def __init__(self, A: Any, B: Any, C: Any, D: Any = 0.0, *, dt: float, delay: Any = 0,
                 shape: Any = None) -> None:
        # Every conversion (which may run the caller's Python code) comes first; the fields are
        # then replaced together under the lock.
        f = self._fields(A, B, C, D, dt, delay, shape)
        with self._own_lock():
            self._A, self._B, self._C, self._D = f["_A"], f["_B"], f["_C"], f["_D"]
            self._delay, self._delay_shared, self._dt = f["_delay"], f["_delay_shared"], f["_dt"]
            self._shape, self._x, self._line = f["_shape"], f["_x"], f["_line"]

    def _own_lock(self) -> threading.RLock:
        with _LOCK_CREATION:
            try:
                return self._lock
            except AttributeError:
                self._lock = threading.RLock()
                return self._lock

    @classmethod
    def _fields(cls, A: Any, B: Any, C: Any, D: Any, dt: Any, delay: Any, shape: Any) -> dict[str, Any]:
        a = _private(A, "A")
        if a.ndim == 0:  # a first-order plant
            a = a.reshape(1, 1)
        if a.ndim < 2 or a.shape[-1] != a.shape[-2] or a.shape[-1] == 0:
            raise ValueError(f"A must be square, of shape (nx, nx) or (*loops, nx, nx), not {a.shape}")
        nx = a.shape[-1]
        b, c = _private(B, "B"), _private(C, "C")
        # A single-input single-output system's B (nx, 1), C (1, nx) and D (1, 1), and scalars
        # for a first-order one.
        if b.shape == (nx, 1) or (nx == 1 and b.ndim == 0):
            b = b.reshape(nx)
        if c.shape == (1, nx) or (nx == 1 and c.ndim == 0):
            c = c.reshape(nx)
        for name, m in (("B", b), ("C", c)):
            if m.ndim < 1 or m.shape[-1] != nx:
                raise ValueError(f"{name} has shape {m.shape}; A has shape {a.shape}: {name} needs nx = {nx} "
                                 f"values per loop")
        d = _private(D, "D")
        if d.shape == (1, 1):
            d = d.reshape(())
        delays = whole_array("delay", delay, non_negative=True)
        step = cls._check_dt(dt)
        parts = [("A", a.shape[:-2]), ("B", b.shape[:-1]), ("C", c.shape[:-1]), ("D", d.shape),
                 ("delay", delays.shape)]
        loops = broadcast_loops(parts, shape)
        longest = int(delays.max(initial=0))
        return {
            # Shared matrices stay shared; per-loop ones are spread to the full loop shape.
            "_A": a if a.ndim == 2 else _to_loops(a, loops, (nx, nx)),
            "_B": b if b.ndim == 1 else _to_loops(b, loops, (nx,)),
            "_C": c if c.ndim == 1 else _to_loops(c, loops, (nx,)),
            "_D": d if d.ndim == 0 else _to_loops(d, loops, ()),
            "_delay": np.array(np.broadcast_to(delays, loops), dtype=np.int64, copy=True),
            "_delay_shared": int(delays) if delays.ndim == 0 else None,
            "_dt": step,
            "_shape": loops,
            "_x": np.zeros(loops + (nx,)),
            "_line": cls._delay_line(loops, longest),
        }

    # -- construction helpers ------------------------------------------------------------------

    @staticmethod
    def _check_dt(dt: Any) -> float:
        return real_number("dt", dt, finite=True, positive=True)

    @staticmethod
    def _delay_line(loops: tuple[int, ...], longest: int) -> np.ndarray:
        try:
            return np.zeros(loops + (longest,))
        except (MemoryError, ValueError):
            size = math.prod(loops) * longest * 8
            raise MemoryError(f"a delay of {longest} samples over {math.prod(loops)} loops needs a delay line of "
                              f"{size / 2**30:.1f} GiB") from None

    @classmethod
    def from_control(cls, sys: Any, dt: float | None = None, *, shape: Any = None) -> Plant:
        """A plant from a python-control StateSpace or TransferFunction (SISO), or from a
        sequence of them of one order (one plant per loop).

        A continuous system is discretised by zero-order hold (scipy) with sample time ``dt``; a
        discrete one is taken as it is, and a ``dt`` given must equal its own.

        Parameters
        ----------
        sys : control.StateSpace or control.TransferFunction or sequence of them
            One system for every loop, or one system per loop (all with the same number of
            states and, when discrete, the same sample time).
        dt : float, optional
            The sample time: needed for a continuous system, checked against a discrete one.
        shape : int or tuple of int, optional
            The loop shape: one system is shared by every loop of it; a sequence of n systems
            fills a shape of n loops in C order (default: (n,)).

        Returns
        -------
        Plant
            The plant, with zero state.

        Raises
        ------
        ImportError
            Without python-control (or scipy, for a continuous system).
        TypeError
            For anything but python-control systems.
        ValueError
            For systems that are not SISO, of different orders or sample times, a missing or
            different dt, or a shape that does not hold the systems.
        """
        try:
            import control
        except ImportError as error:
            raise ImportError("Plant.from_control needs python-control: pip install 'tesk[control]'") from error
        single = isinstance(sys, (control.StateSpace, control.TransferFunction))
        systems = [sys] if single else cls._system_list(sys)
        parts = [cls._discrete(control, item, dt) for item in systems]
        orders = sorted({p[0].shape[0] for p in parts})
        if len(orders) > 1:
            raise ValueError(f"from_control: the systems have different numbers of states ({orders}); one plant "
                             f"holds loops of one order")
        steps = sorted({p[4] for p in parts})
        if len(steps) > 1:
            raise ValueError(f"from_control: the systems have different sample times ({steps})")
        if single:
            A, B, C, D, h = parts[0]
            return cls(A, B.reshape(-1), C.reshape(-1), float(D.reshape(())), dt=h, shape=shape)
        loops = (len(parts),) if shape is None else loop_shape(shape)
        if math.prod(loops) != len(parts):
            raise ValueError(f"from_control: shape {loops} holds {math.prod(loops)} loops, not the {len(parts)} "
                             f"systems given")
        A = np.stack([p[0] for p in parts]).reshape(loops + parts[0][0].shape)
        B = np.stack([p[1].reshape(-1) for p in parts]).reshape(loops + (-1,))
        C = np.stack([p[2].reshape(-1) for p in parts]).reshape(loops + (-1,))
        D = np.array([float(p[3].reshape(())) for p in parts]).reshape(loops)
        return cls(A, B, C, D, dt=steps[0], shape=loops)

    @staticmethod
    def _system_list(sys: Any) -> list[Any]:
        if isinstance(sys, (str, bytes)):
            raise TypeError("from_control takes a python-control StateSpace or TransferFunction or a sequence of "
                            "them, not str")
        try:
            systems = list(sys)
        except TypeError:
            raise TypeError(f"from_control takes a python-control StateSpace or TransferFunction or a sequence of "
                            f"them, not {type(sys).__name__}") from None
        if not systems:
            raise ValueError("from_control: the sequence of systems is empty")
        return systems

    @classmethod
    def _discrete(cls, control: Any, sys: Any, dt: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray,
                                                                   float]:
        """(A, B, C, D, dt) of one SISO system, discretised by zero-order hold when continuous."""
        if isinstance(sys, control.TransferFunction):
            sys = control.tf2ss(sys)
        if not isinstance(sys, control.StateSpace):
            raise TypeError(f"from_control takes a python-control StateSpace or TransferFunction, not "
                            f"{type(sys).__name__}")
        if sys.ninputs != 1 or sys.noutputs != 1:
            raise ValueError(f"from_control takes a single-input single-output system, not "
                             f"{sys.ninputs} inputs and {sys.noutputs} outputs")
        A, B, C, D = (real_array(name, m, finite=True) for name, m in
                      (("A", sys.A), ("B", sys.B), ("C", sys.C), ("D", sys.D)))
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
        elif sys.dt is True:
            if dt is None:
                raise ValueError("from_control: the system is discrete without a sample time; give dt")
            h = cls._check_dt(dt)
        else:
            h = cls._check_dt(sys.dt)
            if dt is not None and cls._check_dt(dt) != h:
                raise ValueError(f"from_control: dt={dt!r} differs from the system's sample time {sys.dt!r}")
        return np.asarray(A), np.asarray(B), np.asarray(C), np.asarray(D), h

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
        K : array_like
            The static gain, finite.
        T : array_like
            The time constant, finite and > 0.
        L : array_like
            The dead time, finite and >= 0, in the unit of dt.
        dt : float
            The sample time, finite and > 0.

        Returns
        -------
        Plant
            The sampled plant, with zero state.

        Raises
        ------
        TypeError
            For values that are not real numbers.
        ValueError
            For values out of range, a dead time too long for a delay line, and shapes that do not
            broadcast.
        """
        h = cls._check_dt(dt)
        K, T, L = _private(K, "K"), _private(T, "T"), _private(L, "L")
        if np.any(T <= 0):
            raise ValueError("T must be > 0")
        if np.any(L < 0):
            raise ValueError("L must be >= 0")
        K, T, L = np.broadcast_arrays(K, T, L)
        m, theta, integral = _split_delay(L, h)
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
        TypeError
            For values that are not real numbers.
        ValueError
            L < 0, a non-finite K or L, dt not finite and > 0, a dead time too long for a delay line.
        """
        h = cls._check_dt(dt)
        K, L = _private(K, "K"), _private(L, "L")
        if np.any(L < 0):
            raise ValueError("L must be >= 0")
        K, L = np.broadcast_arrays(K, L)
        m, theta, integral = _split_delay(L, h)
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
        array = _private(value, "x")
        with self._lock:
            self._x = self._state_value(array, "x", self._shape + (self.nx,))

    @property
    def delay_line(self) -> NDArray[np.float64]:
        """The inputs still in the line, ``(*loops, max(delay))`` (a copy): ``[..., j]`` is the input the
        plant sees j samples from now, for j below that loop's delay. Settable like ``x``."""
        with self._lock:
            return self._line.copy()

    @delay_line.setter
    def delay_line(self, value: Any) -> None:
        array = _private(value, "delay_line")
        with self._lock:
            line = self._state_value(array, "delay_line", self._line.shape)
            # Entries beyond a loop's own delay are never read; they are kept at 0.
            line[np.arange(line.shape[-1]) >= self._delay[..., None]] = 0.0
            self._line = line

    @staticmethod
    def _state_value(array: np.ndarray, name: str, shape: tuple[int, ...]) -> np.ndarray:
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

    def _instance_state(self) -> Any:
        """What a subclass adds to the plant: its instance __dict__ and its own slots, in the form
        pickle restores (a dict, or a pair of dicts when slots are set), or None."""
        attributes = dict(getattr(self, "__dict__", {}))
        slots = {}
        for klass in type(self).__mro__:
            if klass is Plant:
                break
            names = klass.__dict__.get("__slots__", ())
            for name in (names,) if isinstance(names, str) else names:
                if name in ("__dict__", "__weakref__"):
                    continue
                if name.startswith("__") and not name.endswith("__"):
                    name = f"_{klass.__name__.lstrip('_')}{name}"
                if hasattr(self, name):
                    slots[name] = getattr(self, name)
        if slots:
            return (attributes or None, slots)
        return attributes or None

    def __setstate__(self, state: Any) -> None:
        """Restores what `_instance_state` gave; the plant's own fields are not reachable here."""
        attributes, slots = state if isinstance(state, tuple) and len(state) == 2 else (state, None)
        for part in (attributes, slots):
            if part is not None and not isinstance(part, dict):
                raise TypeError("the pickled Plant's instance state must be a dict or a pair of dicts")
        own = set(Plant.__slots__)
        if attributes:
            if not hasattr(self, "__dict__"):
                raise TypeError(f"{type(self).__name__} instances have no __dict__ for the pickled attributes")
            self.__dict__.update(attributes)
        for name, value in (slots or {}).items():
            if not isinstance(name, str) or name in own:
                raise ValueError(f"the pickled Plant's instance state names {name!r}, which is not a slot of "
                                 f"{type(self).__name__}")
            setattr(self, name, value)

    def __reduce__(self) -> tuple[Any, ...]:
        extra = self._instance_state()
        rebuilt = (_rebuild_plant, (type(self), _PICKLE_VERSION, self._state()))
        return rebuilt if extra is None else rebuilt + (extra,)

    def __copy__(self) -> Plant:
        plant = _rebuild_plant(type(self), _PICKLE_VERSION, self._state())
        extra = self._instance_state()
        if extra is not None:
            plant.__setstate__(copy.copy(extra))
        return plant

    def __deepcopy__(self, memo: dict[int, Any]) -> Plant:
        plant = _rebuild_plant(type(self), _PICKLE_VERSION, self._state())
        memo[id(self)] = plant
        extra = self._instance_state()
        if extra is not None:
            plant.__setstate__(copy.deepcopy(extra, memo))
        return plant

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
    if plant.shape != loop_shape(state["shape"]):
        raise ValueError("the pickled Plant state's matrices do not have its shape")
    plant.x = state["x"]
    line = _private(state["delay_line"], "delay_line")
    if line.shape != plant._line.shape:
        raise ValueError(f"the pickled delay_line has shape {line.shape}, not {plant._line.shape}")
    plant.delay_line = line
    return plant
