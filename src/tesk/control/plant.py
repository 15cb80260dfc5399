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


def _split_delay(L: np.ndarray, h: float, name: str = "L") -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """A dead time L as m whole samples of h plus θ (0 <= θ < h): m, θ, and where θ is 0 (a
    dead time within 1e-9 samples of a whole number counts as whole)."""
    samples = L / h
    if np.any(samples >= _LONGEST_DELAY):
        longest = float(np.max(samples))
        raise ValueError(f"{name} is {float(np.max(L))!r}, a dead time of {longest:.3g} samples of dt = {h!r}: too "
                         f"long for a delay line")
    whole = np.round(samples)
    integral = np.abs(samples - whole) <= 1e-9
    m = np.where(integral, whole, np.floor(samples)).astype(np.int64)
    theta = np.where(integral, 0.0, L - m * h)
    return m, theta, integral


def _second_lag(slow: np.ndarray, fast: np.ndarray, tau: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Two first-order lags in series, slow then fast (slow > 0, 0 <= fast <= slow), over an
    interval tau of constant input u: the second lag's state becomes
    ``a_fast·x2 + passed·x1 + held·u`` (u in the unit of x1's final value).

    With x = tau/slow, y = tau/fast, z = y − x >= 0 and g(z) = (1 − e^(−z))/z (g(0) = 1):
    passed = y·e^(−x)·g(z) and held = (1 − e^(−x)) − x·e^(−x)·g(z). Nothing is divided by
    slow − fast, so a repeated pole is the limit itself; for z > 1 the same values are formed as
    e^(−x)·(1 − e^(−z))·slow/(slow − fast) and ·fast/(slow − fast), which stay finite however small
    fast is; for y <= 0.5, where held subtracts nearly equal numbers, held is its series. A fast
    lag of 0 passes the first lag through (passed = e^(−x), held = 1 − e^(−x), as a first-order
    plant forms them), and so does a first lag that settles within tau (e^(−x) = 0)."""
    slow, fast, tau = np.broadcast_arrays(slow, fast, np.asarray(tau, dtype=np.float64))
    shape = slow.shape
    slow, fast, tau = slow.reshape(-1), fast.reshape(-1), tau.reshape(-1)
    with np.errstate(over="ignore"):  # a lag far below tau settles within it: e^(−inf) = 0
        first = np.exp(-tau / slow)
    a_fast, passed, held = np.zeros(first.shape), first.copy(), 1.0 - first
    lagged = (fast > 0) & (first > 0)
    s, f, t, e = slow[lagged], fast[lagged], tau[lagged], first[lagged]
    with np.errstate(over="ignore", divide="ignore"):  # a lag far below tau: y and z are inf, as they should be
        x, y = t / s, t / f
        z = t * ((s - f) / (s * f))  # tau·(1/fast − 1/slow), without cancellation
    rise = -np.expm1(-z)
    near = z <= 1.0
    g = np.ones(z.shape)
    np.divide(rise, z, out=g, where=near & (z > 0))
    gap = np.where(near, 1.0, s - f)
    lagged_passed = np.where(near, y * e * g, e * rise * (s / gap))
    carried = np.where(near, x * e * g, e * rise * (f / gap))
    lagged_held = -np.expm1(-x) - carried
    short = y <= 0.5
    lagged_held[short] = _held_series(x[short], y[short])
    a_fast[lagged], passed[lagged], held[lagged] = np.exp(-y), lagged_passed, lagged_held
    return a_fast.reshape(shape), passed.reshape(shape), held.reshape(shape)


def _held_series(x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """The second lag's step response over a short interval (x = tau/slow <= y = tau/fast <= 0.5),
    where the closed form subtracts two nearly equal numbers: x·y·Σ_{n>=2} (−1)^n·H_{n−2}(x, y)/n!,
    with H_k(x, y) = Σ_i x^i·y^(k−i) <= (k + 1)·y^k. The terms fall by a factor of 4 or more; the
    sum stops once the next one is below 2^-64 of the first."""
    widest = float(y.max(initial=0.0))
    total = np.full(np.broadcast(x, y).shape, 0.5)
    complete, power, factorial = np.ones_like(total), np.ones_like(total), 2.0
    for n in range(3, 24):
        if (n - 1) * widest ** (n - 2) / factorial < 2.0**-65:
            break
        power *= x
        complete *= y
        complete += power
        factorial *= n
        total += complete * ((-1.0) ** n / factorial)
    held: np.ndarray = x * y * total
    return held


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
    def from_control(cls, sys: Any, dt: float | None = None, *, delay: Any = 0.0, shape: Any = None) -> Plant:
        """A plant from a python-control StateSpace or TransferFunction (SISO), or from a
        sequence of them of one order (one plant per loop), with an input dead time.

        A continuous system is discretised by zero-order hold (scipy) with sample time ``dt``; a
        discrete one is taken as it is, and a ``dt`` given must equal its own.

        ``delay`` is a dead time in the unit of dt (seconds, say), not in samples. A whole number
        of samples becomes the plant's delay line. A continuous system's dead time may be any
        L = m·dt + θ (0 < θ < dt): the held input changes θ into a sample, so the plant is the
        exact zero-order-hold sampling of the delayed system, with one more state that holds the
        previous input (its feedthrough D then reads that state, since at a sample the delayed
        input is still the previous one) and m samples in the delay line. When any loop's dead time
        is fractional every loop gets that state (zero coefficients where its dead time is whole).
        A discrete system has no values between its samples, so its dead time must be a whole
        number of them. A dead time within 1e-9·dt of a whole number of samples counts as whole.

        Parameters
        ----------
        sys : control.StateSpace or control.TransferFunction or sequence of them
            One system for every loop, or one system per loop (all with the same number of
            states and, when discrete, the same sample time).
        dt : float, optional
            The sample time: needed for a continuous system, checked against a discrete one.
        delay : float or array_like, optional
            The input dead time, finite and >= 0, in the unit of dt: one for every loop, or per
            loop (it broadcasts with the loop shape). Default 0.
        shape : int or tuple of int, optional
            The loop shape: one system is shared by every loop of it; a sequence of n systems
            fills a shape of n loops in C order (default: (n,)).

        Returns
        -------
        Plant
            The plant, with zero state; its ``delay`` reads the whole samples of the dead time.

        Raises
        ------
        ImportError
            Without python-control (or scipy, for a continuous system).
        TypeError
            For anything but python-control systems, and a delay that is not real numbers.
        ValueError
            For systems that are not SISO, of different orders or sample times, a missing or
            different dt, a shape that does not hold the systems, a negative or non-finite
            delay, a delay that is not whole samples of a discrete system, or one too long for
            a delay line.

        Examples
        --------
        >>> import control
        >>> from tesk.control import Plant
        >>> plant = Plant.from_control(control.tf([2.0], [1.0, 1.0]), dt=0.1, delay=[0.2, 0.25])
        >>> plant.shape, plant.nx, plant.delay.tolist()
        ((2,), 2, [2, 2])
        """
        try:
            import control
        except ImportError as error:
            raise ImportError("Plant.from_control needs python-control: pip install 'tesk[control]'") from error
        single = isinstance(sys, (control.StateSpace, control.TransferFunction))
        systems = [sys] if single else cls._system_list(sys)
        parts = [cls._siso(control, item, dt) for item in systems]
        orders = sorted({p[0].shape[0] for p in parts})
        if len(orders) > 1:
            raise ValueError(f"from_control: the systems have different numbers of states ({orders}); one plant "
                             f"holds loops of one order")
        steps = sorted({p[4] for p in parts})
        if len(steps) > 1:
            raise ValueError(f"from_control: the systems have different sample times ({steps})")
        h = steps[0]
        lag = _private(delay, "delay")
        if np.any(lag < 0):
            raise ValueError("delay must be >= 0")
        whole, theta, integral = _split_delay(lag, h, "delay")
        if not np.all(integral):
            discrete = [p for p in parts if not p[5]]
            if discrete:
                at = np.unravel_index(int(np.argmin(integral)), integral.shape) if integral.ndim else ()
                raise ValueError(f"from_control: a discrete system's dead time must be a whole number of its "
                                 f"samples; delay = {float(lag[at])!r} is {float(lag[at] / h):.6g} samples of "
                                 f"dt = {h!r}")
            return cls._fractional(parts, lag.shape, whole, theta, h, single, shape)
        samples = whole if whole.ndim else int(whole)
        sampled = [cls._sampled(p, h) for p in parts]
        if single:
            A, B, C, D = sampled[0]
            return cls(A, B.reshape(-1), C.reshape(-1), float(D.reshape(())), dt=h, delay=samples, shape=shape)
        loops = cls._system_loops(len(parts), shape)
        A = np.stack([p[0] for p in sampled]).reshape(loops + sampled[0][0].shape)
        B = np.stack([p[1].reshape(-1) for p in sampled]).reshape(loops + (-1,))
        C = np.stack([p[2].reshape(-1) for p in sampled]).reshape(loops + (-1,))
        D = np.array([float(p[3].reshape(())) for p in sampled]).reshape(loops)
        return cls(A, B, C, D, dt=h, delay=samples, shape=loops)

    @staticmethod
    def _system_loops(count: int, shape: Any) -> tuple[int, ...]:
        loops = (count,) if shape is None else loop_shape(shape)
        if math.prod(loops) != count:
            raise ValueError(f"from_control: shape {loops} holds {math.prod(loops)} loops, not the {count} "
                             f"systems given")
        return loops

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
    def _siso(cls, control: Any, sys: Any, dt: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, float,
                                                               bool]:
        """(A, B, C, D, dt, continuous) of one SISO system, as the system gives them."""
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
            return A, B, C, D, cls._check_dt(dt), True
        if sys.dt is True:
            if dt is None:
                raise ValueError("from_control: the system is discrete without a sample time; give dt")
            return A, B, C, D, cls._check_dt(dt), False
        h = cls._check_dt(sys.dt)
        if dt is not None and cls._check_dt(dt) != h:
            raise ValueError(f"from_control: dt={dt!r} differs from the system's sample time {sys.dt!r}")
        return A, B, C, D, h, False

    @staticmethod
    def _sampled(part: tuple[Any, ...], h: float) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        """A system's discrete (A, B, C, D): a continuous one by zero-order hold over h."""
        A, B, C, D, _, continuous = part
        if continuous:
            try:
                from scipy.signal import cont2discrete
            except ImportError as error:
                raise ImportError("Plant.from_control needs scipy: pip install 'tesk[control]'") from error
            A, B, C, D, _ = cont2discrete((A, B, C, D), h, method="zoh")
        return np.asarray(A), np.asarray(B), np.asarray(C), np.asarray(D)

    @classmethod
    def _fractional(cls, parts: list[tuple[Any, ...]], delay_shape: tuple[int, ...], whole: np.ndarray,
                    theta: np.ndarray, h: float, single: bool, shape: Any) -> Plant:
        """Continuous systems with dead times L = m·h + θ per loop, θ > 0 in some: over a sample
        the input is the previous one for θ and the new one for h − θ, so

            x_{k+1} = Φ(h)·x_k + Φ(h − θ)·Γ(θ)·w_{k−1} + Γ(h − θ)·w_k,    y_k = C·x_k + D·w_{k−1},

        with Φ(τ) = e^(Aτ) and Γ(τ) = ∫_0^τ e^(As) ds·B (one matrix exponential of [[A, B], [0, 0]]·τ);
        the previous input w_{k−1} is the extra state. Loops whose θ is 0 keep Γ(h) and D·w_k."""
        try:
            from scipy.linalg import expm
        except ImportError as error:
            raise ImportError("Plant.from_control needs scipy: pip install 'tesk[control]'") from error
        if single:
            loops = broadcast_loops([("delay", delay_shape)], shape)
        else:
            loops = cls._system_loops(len(parts), shape)
            broadcast_loops([("delay", delay_shape)], loops)
        nx = parts[0][0].shape[0]
        # Φ(h), Γ(h) and D of every system, as the whole-sample plant samples them.
        sampled = [cls._sampled(p, h) for p in parts]
        per_system = np.zeros((len(parts), nx + 1, nx + 1))
        for index, (A, B, _, _, _, _) in enumerate(parts):
            per_system[index, :nx, :nx], per_system[index, :nx, nx] = A, B.reshape(-1)
        system = np.zeros(loops, dtype=np.intp) if single else np.arange(len(parts)).reshape(loops)
        system, theta = system.reshape(-1), np.broadcast_to(theta, loops).reshape(-1)
        # One exponential per distinct (system, θ): a fleet of one system and a few dead times
        # costs a few.
        keys, chosen, back = np.unique(np.stack([system.astype(np.float64), theta]), axis=1, return_index=True,
                                       return_inverse=True)
        augmented, fractions = per_system[system[chosen]], keys[1][:, None, None]
        late, early = expm(augmented * (h - fractions)), expm(augmented * fractions)
        carried = (late[:, :nx, :nx] @ early[:, :nx, nx:])[..., 0]
        back = back.reshape(-1)
        n = system.size
        fraction = theta > 0
        A = np.zeros((n, nx + 1, nx + 1))
        A[:, :nx, :nx] = np.stack([s[0] for s in sampled])[system]
        A[:, :nx, nx] = np.where(fraction[:, None], carried[back], 0.0)
        B = np.ones((n, nx + 1))
        whole_sample_B = np.stack([s[1].reshape(-1) for s in sampled])[system]
        B[:, :nx] = np.where(fraction[:, None], late[back, :nx, nx], whole_sample_B)
        D_each = np.array([float(s[3].reshape(())) for s in sampled])[system]
        C = np.zeros((n, nx + 1))
        C[:, :nx] = np.stack([s[2].reshape(-1) for s in sampled])[system]
        C[:, nx] = np.where(fraction, D_each, 0.0)
        D = np.where(fraction, 0.0, D_each)
        samples = np.broadcast_to(whole, loops)
        return cls(A.reshape(loops + (nx + 1, nx + 1)), B.reshape(loops + (nx + 1,)), C.reshape(loops + (nx + 1,)),
                   D.reshape(loops), dt=h, delay=samples, shape=loops)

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
    def sopdt(cls, K: Any, T1: Any, T2: Any, L: Any, dt: float) -> Plant:
        """Second order plus dead time, K·e^(−L·s)/((T1·s + 1)(T2·s + 1)), discretised exactly for
        a piecewise constant input (zero-order hold); K, T1, T2, L scalars or per-loop arrays.

        The plant is two first-order lags in series, the slower first: ``x[..., 0]`` is the
        output of the lag with time constant max(T1, T2), ``x[..., 1]`` the plant's output. T1 and
        T2 are interchangeable. The sampled coefficients are continuous in T1 and T2: a repeated
        pole (T1 == T2) is no special case, and a second lag of 0 (T2 = 0, or T1 = 0) passes the
        first lag through, so that such a loop's output has the bits of `fopdt` for the same K,
        T, L (and a plant whose every loop has a lag of 0 *is* ``fopdt(K, max(T1, T2), L, dt)``).
        A dead time that is not a whole number of samples is exact as in `fopdt`: a third state
        holds the previous input, which acts for θ of each sample, and the delay line holds the
        m whole samples of L = m·dt + θ; L within 1e-9·dt of a whole number of samples counts as
        whole.

        Parameters
        ----------
        K : array_like
            The static gain, finite.
        T1 : array_like
            One time constant, finite and >= 0.
        T2 : array_like
            The other time constant, finite and >= 0; not both 0 in one loop.
        L : array_like
            The dead time, finite and >= 0, in the unit of dt.
        dt : float
            The sample time, finite and > 0.

        Returns
        -------
        Plant
            The sampled plant (two states, three with a fractional dead time), with zero state.

        Raises
        ------
        TypeError
            For values that are not real numbers.
        ValueError
            For values out of range (T1 and T2 both 0 in a loop: a pure gain with a dead time of
            m whole samples is ``Plant(0.0, 0.0, 0.0, D=K, dt=dt, delay=m)``), a dead time too long
            for a delay line, and shapes that do not broadcast.

        Examples
        --------
        >>> from tesk.control import Plant
        >>> plant = Plant.sopdt(2.0, [1.0, 3.0], 0.5, 0.25, dt=0.1)
        >>> plant.shape, plant.nx, plant.delay.tolist()
        ((2,), 3, [2, 2])
        """
        h = cls._check_dt(dt)
        K, T1, T2, L = _private(K, "K"), _private(T1, "T1"), _private(T2, "T2"), _private(L, "L")
        for name, value in (("T1", T1), ("T2", T2), ("L", L)):
            if np.any(value < 0):
                raise ValueError(f"{name} must be >= 0")
        if np.any((T1 == 0) & (T2 == 0)):
            raise ValueError("T1 and T2 must not both be 0 (a loop without a lag is a pure gain: "
                             "Plant(0.0, 0.0, 0.0, D=K, dt=dt, delay=m) for a dead time of m whole samples)")
        K, T1, T2, L = np.broadcast_arrays(K, T1, T2, L)
        slow, fast = np.maximum(T1, T2), np.minimum(T1, T2)
        if np.all(fast == 0):
            return cls.fopdt(K, slow, L, h)
        m, theta, integral = _split_delay(L, h)
        delay = m if m.ndim else int(m)
        a = np.exp(-h / slow)
        a_fast, passed, held = _second_lag(slow, fast, h)
        if np.all(integral):
            A = np.zeros(K.shape + (2, 2))
            A[..., 0, 0], A[..., 1, 0], A[..., 1, 1] = a, passed, a_fast
            B = np.stack([K * (1.0 - a), K * held], axis=-1)
            C = np.zeros(K.shape + (2,))
            C[..., 1] = 1.0
            return cls(A, B, C, dt=h, delay=delay)
        # Over a sample the input is the previous one for θ, then the new one for h − θ: the new
        # one's coefficients are those of a sample of h − θ, the previous one's that of θ carried
        # on over h − θ.
        late = np.exp(-(h - theta) / slow)
        a_fast_late, passed_late, held_late = _second_lag(slow, fast, h - theta)
        _, _, held_early = _second_lag(slow, fast, theta)
        early_first = -np.expm1(-theta / slow)
        old_second = np.where(fast == 0, K * (late - a),
                              K * (passed_late * early_first + a_fast_late * held_early))
        A = np.zeros(K.shape + (3, 3))
        A[..., 0, 0], A[..., 0, 2] = a, K * (late - a)
        A[..., 1, 0], A[..., 1, 1], A[..., 1, 2] = passed, a_fast, old_second
        B = np.stack([K * (1.0 - late), K * held_late, np.ones(K.shape)], axis=-1)
        C = np.zeros(K.shape + (3,))
        C[..., 1] = 1.0
        return cls(A, B, C, dt=h, delay=delay)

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
