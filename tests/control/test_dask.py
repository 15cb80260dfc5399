"""tesk.control.dask.simulate on a LocalCluster of worker processes on the loopback, bit for bit with
one local call."""

import copy
import os

import numpy as np
import pytest

from tesk.control import PID, Plant, simulate

pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer build's preloaded runtime does not carry over to dask's spawned worker processes",
)


@pytest.fixture(scope="module")
def dashboard_port_taken():
    """Holds dask's default dashboard port, as a dashboard already running on a user's machine does;
    when another program holds it already, that is the same case."""
    import socket

    holder = socket.socket()
    try:
        holder.bind(("", 8787))
        holder.listen()
    except OSError:
        pass
    yield
    holder.close()


@pytest.fixture(scope="module")
def client(dashboard_port_taken):
    distributed = pytest.importorskip("dask.distributed", reason="dask is in the 'dask' extra make test installs")
    cluster = distributed.LocalCluster(n_workers=3, processes=True, threads_per_worker=1, host="127.0.0.1",
                                       dashboard_address=":0")
    with distributed.Client(cluster) as active:
        yield active
    cluster.close()


def fleet(n):
    g = np.random.default_rng(11)
    pid = PID(g.uniform(1, 3, n), 2.0, 0.05, dt=0.01, output_limits=(-2.0, 2.0), derivative_filter=0.02)
    plant = Plant(np.array([[1.0, 0.01], [-0.05, 0.98]]) * g.uniform(0.99, 1.0, (n, 1, 1)), [0.0, 0.01], [1.0, 0.0],
                  dt=0.01, delay=g.integers(0, 4, n))
    return pid, plant


def test_sharded_run_equals_one_local_call(client):
    from tesk.control import dask as tesk_dask

    n, steps = 1000, 150
    g = np.random.default_rng(3)
    noise = g.normal(0, 0.01, (steps, n))
    setpoint = g.uniform(0.5, 1.5, n)
    pid, plant = fleet(n)
    pid_local, plant_local = copy.deepcopy(pid), copy.deepcopy(plant)
    remote = tesk_dask.simulate(pid, plant, setpoint, steps, noise=noise, disturbance=0.1, client=client, shards=5)
    local = simulate(pid_local, plant_local, setpoint, steps, noise=noise, disturbance=0.1)
    assert np.array_equal(remote.y, local.y) and np.array_equal(remote.u, local.u)
    for name in ("iae", "overshoot", "settling_time", "diverged"):
        assert np.array_equal(getattr(remote.metrics, name), getattr(local.metrics, name), equal_nan=True)
    for name in ("integral", "derivative", "last_setpoint", "last_measurement"):
        assert np.array_equal(getattr(pid, name), getattr(pid_local, name), equal_nan=True), name
    assert np.array_equal(plant.x, plant_local.x) and np.array_equal(plant.delay_line, plant_local.delay_line)
    # The next call continues from the gathered state.
    again = tesk_dask.simulate(pid, plant, setpoint, 20, client=client)
    assert np.array_equal(again.y, simulate(pid_local, plant_local, setpoint, 20).y)


def test_a_series_broadcast_over_the_loops_goes_to_each_shard_as_it_is(client):
    from tesk.control import dask as tesk_dask

    column = np.linspace(0.5, 1.5, 40)[:, None]
    for begin, end in ((0, 3), (3, 10)):
        assert tesk_dask._shard_series(column, (10,), begin, end) is column
        assert tesk_dask._shard_series(np.ones((40, 10)), (10,), begin, end).shape == (40, end - begin)
        assert tesk_dask._shard_series(np.ones((10, 1)), (10, 4), begin, end).shape == (end - begin, 1)
        assert tesk_dask._shard_series(np.ones(4), (10, 4), begin, end).shape == (4,)
    pid, plant = fleet(30)
    pid_local, plant_local = copy.deepcopy(pid), copy.deepcopy(plant)
    remote = tesk_dask.simulate(pid, plant, column, noise=column * 0.01, client=client, shards=4)
    local = simulate(pid_local, plant_local, column, noise=column * 0.01)
    assert np.array_equal(remote.y, local.y) and np.array_equal(remote.u, local.u)


def test_refusals_leave_the_objects_alone(client):
    from tesk.control import dask as tesk_dask

    pid, plant = fleet(4)
    with pytest.raises(ValueError, match="no loop axis"):
        tesk_dask.simulate(PID(1.0, dt=0.01), Plant([[0.5]], [1.0], [1.0], dt=0.01), 1.0, 5, client=client)
    with pytest.raises(ValueError, match="shards must be an int >= 1"):
        tesk_dask.simulate(pid, plant, 1.0, 5, client=client, shards=0)
    with pytest.raises(ValueError, match=r"noise has shape \(5, 3\), which does not broadcast to \(5, 4\)"):
        tesk_dask.simulate(pid, plant, 1.0, 5, noise=np.ones((5, 3)), client=client)
    with pytest.raises(TypeError, match="setpoint must be a real number"):
        tesk_dask.simulate(pid, plant, "1.0", 5, client=client)
    assert not pid.integral.any() and not plant.x.any()


def test_the_documented_dask_snippet_runs():
    import subprocess
    import sys

    from tests.docs.test_pages import DOCS, blocks

    # Run as a script: the block starts its cluster under `if __name__ == "__main__"`.
    snippet = next(s for s in blocks(DOCS / "control" / "simulation.md") if "tesk.control.dask" in s)
    done = subprocess.run([sys.executable, "-c", snippet], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().startswith("[")


def test_per_sample_controller_inputs_are_sharded_like_the_setpoint(client):
    from tesk.control import dask as tesk_dask

    n, steps = 300, 60
    g = np.random.default_rng(4)
    where = g.random((steps, n)) < 0.8
    where[0] = True  # every loop has a last output to hold
    inputs = {"feedforward": g.normal(0, 0.1, (steps, n)), "track": g.uniform(-1, 1, n), "where": where}
    pid, plant = fleet(n)
    pid_local, plant_local = copy.deepcopy(pid), copy.deepcopy(plant)
    remote = tesk_dask.simulate(pid, plant, 1.0, client=client, shards=3, **inputs)
    local = simulate(pid_local, plant_local, 1.0, **inputs)
    assert np.array_equal(remote.y, local.y) and np.array_equal(remote.u, local.u)
    assert np.array_equal(pid.last_output, pid_local.last_output)
