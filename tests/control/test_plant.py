"""tesk.control.Plant: construction, validation, state, pickling, its constructors from python-control
and first order plus dead time; slicing and joining of plants and controllers."""

import copy
import math
import pickle

import numpy as np
import pytest

from tesk.control import PID, Plant, concatenate, simulate


def test_forms_of_the_matrices_and_the_loop_shape():
    shared = Plant([[0.9, 0.1], [0.0, 0.8]], [[0.0], [1.0]], [[1.0, 0.0]], dt=0.1)
    assert shared.shape == () and shared.nx == 2 and shared.B.shape == (2,) and shared.C.shape == (2,)
    per_loop = Plant(np.eye(2) * np.ones((3, 1, 1)), [0.0, 1.0], [1.0, 0.0], D=0.5, dt=0.1, delay=[1, 2, 3])
    assert per_loop.shape == (3,) and per_loop.A.shape == (3, 2, 2) and per_loop.D == 0.5
    assert per_loop.delay.tolist() == [1, 2, 3] and per_loop.delay_line.shape == (3, 3)
    assert Plant([[0.5]], [1.0], [1.0], dt=1.0, shape=(2, 5)).x.shape == (2, 5, 1)


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"A": [[1.0, 0.0]]}, ValueError, r"A must be square"),
        ({"B": [1.0, 2.0, 3.0]}, ValueError, r"B has shape \(3,\); A has shape \(2, 2\)"),
        ({"C": [[1.0], [0.0]]}, ValueError, r"C has shape \(2, 1\); A has shape \(2, 2\)"),
        ({"A": [[np.nan, 0.0], [0.0, 1.0]]}, ValueError, r"A must be finite"),
        ({"D": "x"}, TypeError, r"D must be a real number"),
        ({"dt": 0.0}, ValueError, r"dt must be finite and > 0"),
        ({"dt": None}, TypeError, r"dt must be a real number"),
        ({"delay": -1}, ValueError, r"delay must be >= 0"),
        ({"delay": 1.5}, TypeError, r"delay must be an int"),
        ({"B": np.ones((3, 2)), "C": np.ones((4, 2))}, ValueError, r"C has loop shape \(4,\).*B's loop shape \(3,\)"),
        ({"delay": [1, 2], "shape": (3,)}, ValueError, r"does not broadcast"),
    ],
)
def test_bad_construction(kwargs, error, message):
    args = {"A": np.eye(2), "B": [0.0, 1.0], "C": [1.0, 0.0], "dt": 0.1} | kwargs
    with pytest.raises(error, match=message):
        Plant(args.pop("A"), args.pop("B"), args.pop("C"), **args)


def test_state_is_private_settable_and_checked():
    plant = Plant(np.eye(2), [0.0, 1.0], [1.0, 0.0], dt=0.1, delay=[2, 0], shape=(2,))
    plant.x = [1.0, 2.0]  # broadcast to every loop
    got = plant.x
    got[:] = 99.0
    assert plant.x.tolist() == [[1.0, 2.0], [1.0, 2.0]]
    plant.delay_line = [[1.0, 2.0], [3.0, 4.0]]
    assert plant.delay_line.tolist() == [[1.0, 2.0], [0.0, 0.0]]  # beyond a loop's delay: unused, 0
    with pytest.raises(ValueError, match=r"x has shape \(3,\), which does not broadcast to \(2, 2\)"):
        plant.x = [1.0, 2.0, 3.0]
    with pytest.raises(ValueError, match="x must be finite"):
        plant.x = [np.inf, 0.0]
    plant.reset()
    assert not plant.x.any() and not plant.delay_line.any()


def test_pickle_and_copies_keep_the_full_state():
    plant = Plant(np.eye(2) * [[[0.9]], [[0.8]]], [0.0, 1.0], [1.0, 0.0], D=[0.0, 0.5], dt=0.1, delay=[3, 1])
    plant.x = [[1.0, 2.0], [3.0, 4.0]]
    plant.delay_line = [[1.0, 2.0, 3.0], [4.0, 0.0, 0.0]]
    for clone in (pickle.loads(pickle.dumps(plant)), copy.copy(plant), copy.deepcopy(plant)):
        for name in ("A", "B", "C", "D", "delay", "x", "delay_line"):
            assert np.array_equal(getattr(clone, name), getattr(plant, name)), name
        assert clone.dt == plant.dt and clone.shape == plant.shape
        clone.x = 0.0
        assert plant.x[1, 1] == 4.0


def test_pickled_state_is_validated():
    from tesk.control.plant import _rebuild_plant

    state = Plant([[0.5]], [1.0], [1.0], dt=0.1).__reduce__()[1][2]
    with pytest.raises(ValueError, match="format version 7"):
        _rebuild_plant(Plant, 7, state)
    with pytest.raises(ValueError, match="exactly the keys"):
        _rebuild_plant(Plant, 1, state | {"extra": 1})
    with pytest.raises(ValueError, match="A must be finite"):
        _rebuild_plant(Plant, 1, state | {"A": np.array([[np.nan]])})
    with pytest.raises(TypeError, match="must be Plant"):
        _rebuild_plant(dict, 1, state)


@pytest.mark.parametrize("L", [0.0, 0.3, 0.25, 0.37])
def test_fopdt_is_exact_for_a_held_input(L):
    K, T, h = 2.0, 0.5, 0.1
    plant = Plant.fopdt(K, T, L, h)
    steps = 40
    # A saturated controller holds the input at 1 from the first sample on.
    result = simulate(PID(1e9, dt=h, output_limits=(0.0, 1.0)), plant, 1e12, steps, record=("y",))
    t = np.arange(steps) * h
    expected = np.where(t >= L, K * (1.0 - np.exp(-(t - L) / T)), 0.0)
    np.testing.assert_allclose(result.y, expected, rtol=1e-12, atol=1e-14)
    assert plant.delay == int(math.floor(L / h + 1e-9))


def test_fopdt_per_loop_and_checks():
    plant = Plant.fopdt([1.0, 2.0], 0.5, [0.2, 0.25], 0.1)
    assert plant.shape == (2,) and plant.nx == 2 and plant.delay.tolist() == [2, 2]
    with pytest.raises(ValueError, match="T must be > 0"):
        Plant.fopdt(1.0, 0.0, 0.1, 0.1)
    with pytest.raises(ValueError, match="L must be >= 0"):
        Plant.fopdt(1.0, 1.0, -0.1, 0.1)


def test_from_control_discretises_a_continuous_system_by_zero_order_hold():
    control = pytest.importorskip("control", reason="python-control is in the 'control' extra make test installs")
    from scipy.signal import cont2discrete

    sys = control.tf([1.0], [1.0, 0.4, 1.0])
    plant = Plant.from_control(sys, dt=0.05)
    ss = control.tf2ss(sys)
    a, b, c, d, _ = cont2discrete((ss.A, ss.B, ss.C, ss.D), 0.05, method="zoh")
    assert np.array_equal(plant.A, a) and np.array_equal(plant.B, b[:, 0]) and plant.dt == 0.05
    discrete = control.ss(a, b, c, d, 0.05)
    again = Plant.from_control(discrete)
    assert np.array_equal(again.A, a) and again.dt == 0.05
    with pytest.raises(ValueError, match="differs from the system's sample time"):
        Plant.from_control(discrete, dt=0.1)
    with pytest.raises(ValueError, match="continuous system needs dt"):
        Plant.from_control(sys)
    with pytest.raises(ValueError, match="single-input single-output"):
        Plant.from_control(control.ss(np.eye(2), np.eye(2), np.eye(2), np.zeros((2, 2))), dt=0.1)


# ---------------------------------------------------------------------------------------------
# Slicing and joining


def fleet(n=6):
    g = np.random.default_rng(5)
    pid = PID(g.uniform(1, 3, n), 1.0, 0.1, dt=0.1, output_limits=(-2.0, g.uniform(1, 3, n)))
    plant = Plant(np.eye(2) * g.uniform(0.8, 0.95, (n, 1, 1)), [0.0, 0.1], [1.0, 0.0], dt=0.1, delay=g.integers(0, 4, n))
    simulate(pid, plant, 1.0, 20, record=())  # some state in both
    return pid, plant


@pytest.mark.parametrize("index", [slice(1, 4), np.array([True, False, True, True, False, True]), 2, (None, 3),
                                   slice(None, None, -2)])
def test_slices_are_independent_and_carry_the_state(index):
    pid, plant = fleet()
    part_pid, part_plant = pid[index], plant[index]
    expected_shape = np.empty(6)[index].shape
    assert part_pid.shape == part_plant.shape == expected_shape
    assert np.array_equal(part_pid.integral, pid.integral[index])
    assert np.array_equal(part_pid.kp, pid.kp[index]) and np.array_equal(part_plant.x, plant.x[index])
    before = pid.integral
    simulate(part_pid, part_plant, 1.0, 5, record=())
    assert np.array_equal(pid.integral, before)


def test_joined_slices_run_like_the_whole():
    pid, plant = fleet()
    joined_pid = concatenate([pid[:2], pid[2:]])
    joined_plant = concatenate([plant[:3], plant[3:]])
    a = simulate(pid, plant, 1.0, 30)
    b = simulate(joined_pid, joined_plant, 1.0, 30)
    assert np.array_equal(a.y, b.y) and np.array_equal(pid.integral, joined_pid.integral)
    assert np.array_equal(plant.delay_line, joined_plant.delay_line)


def test_joining_different_options():
    mixed = concatenate([PID(1.0, dt=0.1, shape=2), PID(2.0, dt=0.1, output_limits=(-1, 1), shape=3)])
    assert mixed.kp.tolist() == [1, 1, 2, 2, 2] and mixed.output_limits[1].tolist() == [math.inf] * 2 + [1.0] * 3
    with pytest.raises(ValueError, match=r"integrator differs \('backward', 'forward'\)"):
        concatenate([PID(1.0, shape=2), PID(1.0, shape=2, integrator="backward")])
    with pytest.raises(ValueError, match="shape \\(\\): they have no loop axis"):
        concatenate([PID(1.0), PID(2.0)])
    with pytest.raises(ValueError, match="different numbers of states"):
        concatenate([Plant([[0.5]], [1.0], [1.0], dt=0.1, shape=1), Plant(np.eye(2), [1, 0], [1, 0], dt=0.1, shape=1)])
    with pytest.raises(TypeError, match="PIDs or Plants"):
        concatenate([PID(1.0, shape=1), Plant([[0.5]], [1.0], [1.0], dt=0.1, shape=1)])
    assert concatenate([PID(1.0)[None], PID(1.0)[None]]).shape == (2,)


@pytest.mark.parametrize("first, second", [
    ({"deadband": 0.1}, {}),
    ({"output_rate_limit": 2.0}, {}),
    ({}, {"setpoint_rate_limit": [1.0, 3.0]}),
    ({"output_rate_limit": [1.0, 2.0]}, {"output_rate_limit": 5.0}),
], ids=["deadband-and-none", "rate-limit-and-none", "none-and-setpoint-ramp", "per-loop-and-uniform"])
def test_joining_controllers_joins_each_loop_as_it_was(first, second):
    def make(options):
        pid = PID(1.0, 0.5, dt=0.1, output_limits=(-1, 1), shape=2, **options)
        pid.step([0.3, -0.2], 0.0)
        return pid

    a, b = make(first), make(second)
    masked = make({})
    masked.step(0.5, 0.1, where=[True, False])  # a mask switches the extended loop on too
    joined = concatenate([a, b, masked])
    for k in range(4):
        r, y = [0.9, -0.4], [0.05 * k, 0.1]
        expected = np.concatenate([a.step(r, y), b.step(r, y), masked.step(r, y)])
        assert np.array_equal(joined.step(r * 3, y * 3), expected)


def test_bad_indices_are_refused():
    pid, plant = fleet()
    with pytest.raises(IndexError):
        pid[7]
    with pytest.raises(IndexError, match="boolean mask of shape"):
        plant[np.array([True, False])]


# ---------------------------------------------------------------------------------------------
# Forms found in use, subclasses, re-initialisation


@pytest.mark.parametrize(
    ("args", "nx", "shape"),
    [
        ((0.9, 0.1, 1.0), 1, ()),  # a first-order plant from scalars
        ((0.9, 0.1, 1.0, [0.0, 0.5]), 1, (2,)),
        ((np.eye(2), [[0.0], [1.0]], [[1.0, 0.0]], [[0.0]]), 2, ()),  # SISO B, C and D from scipy or python-control
        (([[0.5]], [[1.0]], [[1.0]], np.zeros((1, 1))), 1, ()),
    ],
)
def test_siso_forms(args, nx, shape):
    plant = Plant(*args, dt=0.1, delay=1)
    assert plant.nx == nx and plant.shape == shape and plant.B.shape == plant.C.shape == (nx,)


def test_fopdt_names_a_dead_time_too_long_for_a_delay_line():
    with pytest.raises(ValueError, match=r"L is 1e\+20, a dead time of 1e\+21 samples of dt = 0.1: too long"):
        Plant.fopdt(1.0, 1.0, 1e20, 0.1)


class Tagged(Plant):
    def __init__(self, *args, tag="", **kwargs):
        super().__init__(*args, **kwargs)
        self.tag = tag
        self.notes = [tag]


class Slotted(Plant):
    __slots__ = ("label",)


def tagged(tag="arm", n=4):
    plant = Tagged(np.eye(1) * 0.5, [1.0], [1.0], dt=0.1, delay=1, shape=(n,), tag=tag)
    plant.x = np.arange(n, dtype=float)[:, None]
    return plant


def test_subclass_attributes_survive_copies_pickles_and_slices():
    plant = tagged()
    for clone in (copy.copy(plant), copy.deepcopy(plant), pickle.loads(pickle.dumps(plant)), plant[1:3],
                  concatenate([plant[:2], plant[2:]])):
        assert type(clone) is Tagged and clone.tag == "arm" and clone.notes == ["arm"]
    deep = copy.deepcopy(plant)
    deep.notes.append("changed")
    assert plant.notes == ["arm"]
    slotted = Slotted([[0.5]], [1.0], [1.0], dt=0.1, shape=2)
    slotted.label = "joint"
    for clone in (copy.copy(slotted), copy.deepcopy(slotted), pickle.loads(pickle.dumps(slotted)), slotted[:1]):
        assert clone.label == "joint"


def test_joins_of_different_subclass_attributes_or_classes_are_refused():
    with pytest.raises(ValueError, match="instance attributes differ"):
        concatenate([tagged("a"), tagged("b")])
    with pytest.raises(TypeError, match="one class, not Plant, Tagged"):
        concatenate([tagged(), Plant([[0.5]], [1.0], [1.0], dt=0.1, delay=1, shape=2)])


def test_pickled_instance_state_cannot_reach_the_plants_own_fields():
    plant = Slotted([[0.5]], [1.0], [1.0], dt=0.1)
    with pytest.raises(ValueError, match="names '_A'"):
        plant.__setstate__((None, {"_A": "garbage"}))
    assert plant.nx == 1


def test_pid_subclass_attributes_join():
    class Named(PID):
        pass

    a, b = Named(1.0, dt=0.1, shape=2), Named(2.0, dt=0.1, shape=3)
    a.name = b.name = "zone"
    assert concatenate([a, b]).name == "zone"
    b.name = "other"
    with pytest.raises(ValueError, match="instance attributes differ"):
        concatenate([a, b])


def test_reinitialisation_waits_for_the_plants_lock():
    import threading

    plant = Plant([[0.5]], [1.0], [1.0], dt=0.1, shape=2)
    with plant._lock:  # as a pickling, a copy or a simulation holds it
        worker = threading.Thread(target=plant.__init__, args=(np.eye(3), np.ones(3), np.ones(3)),
                                  kwargs={"dt": 0.2, "delay": 4, "shape": 5})
        worker.start()
        worker.join(0.3)
        assert plant.shape == (2,) and plant.nx == 1 and plant.dt == 0.1
    worker.join()
    assert plant.shape == (5,) and plant.nx == 3 and plant.dt == 0.2 and plant.delay_line.shape == (5, 4)


def test_from_control_fills_a_loop_shape_and_takes_one_system_per_loop():
    control = pytest.importorskip("control", reason="python-control is in the 'control' extra make test installs")

    shared = Plant.from_control(control.tf([1.0], [1.0, 1.0]), dt=0.1, shape=(2, 3))
    assert shared.shape == (2, 3) and shared.A.shape == (1, 1)
    systems = [control.tf([k], [1.0, 2.0 * k]) for k in (1.0, 2.0, 3.0, 4.0)]
    fleet_plant = Plant.from_control(systems, dt=0.1)
    assert fleet_plant.shape == (4,) and fleet_plant.A.shape == (4, 1, 1)
    for k, system in enumerate(systems):
        one = Plant.from_control(system, dt=0.1)
        assert np.array_equal(fleet_plant.A[k], one.A) and np.array_equal(fleet_plant.B[k], one.B)
        assert np.array_equal(fleet_plant.C[k], one.C)
    assert Plant.from_control(systems, dt=0.1, shape=(2, 2)).shape == (2, 2)
    with pytest.raises(ValueError, match="different numbers of states"):
        Plant.from_control([control.tf([1.0], [1.0, 1.0]), control.tf([1.0], [1.0, 1.0, 1.0])], dt=0.1)
    with pytest.raises(ValueError, match=r"shape \(3,\) holds 3 loops, not the 4 systems"):
        Plant.from_control(systems, dt=0.1, shape=3)
    with pytest.raises(TypeError, match="not str"):
        Plant.from_control("sys", dt=0.1)
