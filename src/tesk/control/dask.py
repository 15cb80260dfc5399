"""tesk.control.dask.simulate: tesk.control.simulate sharded over the workers of a dask.distributed
cluster, bit-identical to one local call.

The loops are split along the first loop axis into shards; each shard's controller and plant are
pickled to a worker, simulated there from the same state, and the recordings, the metrics and
the final states are gathered back. ``pid`` and ``plant`` are updated only once every shard has
come back: a run that fails leaves them as they were.

A worker that dies mid-run: the scheduler runs its shards again on another worker, from the
shard's original pickled state, so the result is still the same bits; a shard whose workers keep
dying (dask's ``distributed.scheduler.allowed-failures``, 3 by default) fails the run with dask's
KilledWorker, and ``pid`` and ``plant`` stay untouched.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from tesk._control import PID
from tesk.control._arrays import real_array
from tesk.control._slicing import concatenate
from tesk.control.plant import Plant
from tesk.control.simulation import Metrics, SimulationResult, _mask, _result, simulate as _simulate_local

__all__ = ["simulate"]


def _client(client: Any) -> tuple[Any, Any]:
    """The client to use and what to close afterwards (a LocalCluster started here)."""
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError as error:
        raise ImportError("tesk.control.dask needs dask.distributed: pip install 'tesk[dask]'") from error
    if client is None:
        cluster = LocalCluster(processes=True, threads_per_worker=1, dashboard_address=":0")
        own = Client(cluster)
        return own, (own, cluster)
    if isinstance(client, str):
        own = Client(client)
        return own, (own,)
    return client, ()


def _series_input(name: str, value: Any, loops: tuple[int, ...]) -> np.ndarray | None:
    """A per-sample input as a real array (the mask `where` as a bool one), checked to broadcast to
    the loops (or, per step, to (steps, *loops)) before anything goes to the cluster."""
    if value is None:
        return None
    if name in ("where", "manual"):
        array = _mask(value, name)
    else:
        array = real_array(name, value, copy=False, contiguous=False)
    target = (array.shape[0],) + loops if array.ndim == len(loops) + 1 else loops
    try:
        fits = tuple(np.broadcast_shapes(array.shape, target)) == target
    except ValueError:
        fits = False
    if not fits:
        raise ValueError(f"{name} has shape {array.shape}, which does not broadcast to {target}")
    return array


def _shard_series(array: np.ndarray | None, loops: tuple[int, ...], begin: int, end: int) -> Any:
    """The shard's part of a series: its own slice along the first loop axis, or the series itself
    where that axis is broadcast, so that one of shape (steps, 1) goes to each worker as it is."""
    if array is None:
        return None
    per_step = array.ndim == len(loops) + 1
    # The array's axis that lies on the first loop axis, when it has one.
    axis = 1 if per_step else array.ndim - len(loops)
    if axis < 0 or array.shape[axis] == 1:
        return array
    return array[(slice(None),) * axis + (slice(begin, end),)]

def _run_shard(pid: PID, plant: Plant, setpoint: Any, steps: Any, options: dict[str, Any]) -> tuple[Any, ...]:
    result = _simulate_local(pid, plant, setpoint, steps, **options)
    return result, pid, plant


def _write_back(pid: PID, plant: Plant, joined_pid: PID, joined_plant: Plant) -> None:
    """Moves the gathered final state into the caller's objects, leaving their options alone."""
    state = joined_pid.__reduce__()[1][2]
    current = pid.__reduce__()[1][2]
    for key, value in state.items():
        if key == "shape":
            continue
        old = current[key]
        if isinstance(value, np.ndarray) and not np.array_equal(value, old, equal_nan=True):
            setattr(pid, key, value)
    plant.x = joined_plant.x
    plant.delay_line = joined_plant.delay_line


def simulate(pid: PID, plant: Plant, setpoint: Any, steps: int | None = None, *, disturbance: Any = None,
             noise: Any = None, feedforward: Any = None, track: Any = None, where: Any = None, manual: Any = None,
             manual_output: Any = None, record: Any = ("y", "u"), metrics: bool = True, threads: int | None = None,
             progress: Any = None, settling_band: float = 0.02, divergence: float = 1e9, client: Any = None,
             shards: int | None = None) -> SimulationResult:
    """`tesk.control.simulate` over a dask.distributed cluster: the same arguments and result.

    The first loop axis is cut into shards, each simulated on a worker; the final state is written
    back into ``pid`` and ``plant``.

    Parameters
    ----------
    pid, plant, setpoint, steps, disturbance, noise, feedforward, track, where, manual, manual_output, record, metrics, settling_band, divergence
        As for `tesk.control.simulate`.
    threads : int, optional
        The threads per shard on its worker (default 1).
    progress : None
        Not supported across the cluster: must be None.
    client : dask.distributed.Client or str, optional
        A client, a scheduler address, or None to start a LocalCluster of worker processes on this
        machine for the call.
    shards : int, optional
        How many pieces the first loop axis is cut into (default: the number of workers).

    Returns
    -------
    SimulationResult

    Raises
    ------
    ImportError
        Without dask.distributed (the 'dask' extra).
    TypeError, ValueError
        As `tesk.control.simulate`, and for a controller of shape () or a progress given.
    """
    if not isinstance(pid, PID) or not isinstance(plant, Plant):
        raise TypeError("tesk.control.dask.simulate() takes a tesk.control.PID and a tesk.control.Plant")
    if pid.shape != plant.shape:
        raise ValueError(f"the controller has shape {pid.shape} and the plant has shape {plant.shape}: they must "
                         f"have the same loop shape")
    if progress is not None:
        raise ValueError("progress is not supported by tesk.control.dask.simulate; use the cluster's dashboard")
    loops = pid.shape
    if not loops:
        raise ValueError("a controller of shape () has no loop axis to shard; use tesk.control.simulate")
    options = {"disturbance": None, "noise": None, "record": record, "metrics": metrics,
               "threads": 1 if threads is None else threads, "settling_band": settling_band,
               "divergence": divergence}
    given = (("setpoint", setpoint), ("disturbance", disturbance), ("noise", noise), ("feedforward", feedforward),
             ("track", track), ("where", where), ("manual", manual), ("manual_output", manual_output))
    series = {name: _series_input(name, value, loops) for name, value in given}
    active, to_close = _client(client)
    try:
        if shards is None:
            shards = max(1, len(active.scheduler_info().get("workers", {})))
        if isinstance(shards, bool) or not isinstance(shards, (int, np.integer)) or shards < 1:
            raise ValueError(f"shards must be an int >= 1, not {shards!r}")
        bounds = np.linspace(0, loops[0], min(int(shards), max(loops[0], 1)) + 1).astype(int)
        futures = []
        for begin, end in zip(bounds[:-1], bounds[1:]):
            shard_options = dict(options, **{name: _shard_series(series[name], loops, begin, end)
                                             for name in ("disturbance", "noise", "feedforward", "track", "where",
                                                          "manual", "manual_output")})
            futures.append(active.submit(_run_shard, pid[begin:end], plant[begin:end],
                                         _shard_series(series["setpoint"], loops, begin, end), steps, shard_options,
                                         pure=False))
        gathered = active.gather(futures)
    finally:
        for closable in to_close:
            closable.close()
    results = [g[0] for g in gathered]
    joined_pid = concatenate([g[1] for g in gathered])
    joined_plant = concatenate([g[2] for g in gathered])
    _write_back(pid, plant, joined_pid, joined_plant)
    first = results[0]
    records = {name: np.concatenate([getattr(r, name) for r in results], axis=1) for name in first.recorded}
    joined_metrics = None
    if metrics:
        joined_metrics = Metrics._joined([r.metrics for r in results])
    return _result(records, first.steps, first.dt, joined_metrics)
