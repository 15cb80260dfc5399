"""tesk.control.PID: the fused loop against the NumPy transcription of its equations, its options and
state, its errors, and the cross-check with tesk.servon's PIDController."""

import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from .reference import ReferencePID
from tesk.control import PID
from tesk.servon import PIDController

INTEGRATORS = ["forward", "backward", "trapezoidal"]
ANTI_WINDUPS = ["back_calculation", "clamping", "none"]
FIRST_DERIVATIVES = ["skip", "from_zero"]


def same(a, b):
    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


def assert_state_matches(pid, ref):
    for name in ("integral", "derivative", "last_setpoint", "last_measurement", "last_output"):
        assert same(getattr(pid, name), getattr(ref, name)), name


# --- bit for bit against the reference -----------------------------------------------------------

shapes = st.sampled_from([(), (1,), (3,), (2, 3), (0,), (4, 1)])


def sub_shapes(shape):
    """Shapes that broadcast to `shape`: scalar, the shape itself, or a trailing part with ones."""
    options = [(), shape]
    if shape:
        options.append(shape[1:])
        options.append((1,) * len(shape))
    return st.sampled_from(options)


def values(shape, low, high, *, allow_nan=False):
    finite = st.floats(low, high, allow_nan=False, allow_infinity=False, width=64)
    element = st.one_of(finite, st.just(math.nan)) if allow_nan else finite
    return sub_shapes(shape).flatmap(
        lambda sub: element if sub == () else st.lists(element, min_size=math.prod(sub), max_size=math.prod(sub))
        .map(lambda xs, sub=sub: np.array(xs, dtype=np.float64).reshape(sub)))


@st.composite
def limits(draw, shape, spread):
    low = draw(values(shape, -spread, 0.0))
    width = draw(values(shape, 0.0, 2 * spread))
    high = np.asarray(low) + np.asarray(width)
    return low, (float(high) if high.ndim == 0 else high)


@st.composite
def scenarios(draw):
    shape = draw(shapes)
    options = {
        "kp": draw(values(shape, -5, 20)),
        "ki": draw(st.one_of(st.just(0.0), values(shape, -5, 50))),
        "kd": draw(st.one_of(st.just(0.0), values(shape, 0, 2))),
        "setpoint_weight": draw(values(shape, 0, 1)),
        "derivative_weight": draw(values(shape, 0, 1)),
        "derivative_filter": draw(st.one_of(st.just(0.0), values(shape, 0, 0.5))),
        "tracking_time": draw(st.one_of(st.none(), values(shape, 1e-3, 5))),
        "output_limits": draw(st.one_of(st.just((-math.inf, math.inf)), limits(shape, 5.0))),
        "integral_limits": draw(st.one_of(st.none(), limits(shape, 3.0))),
        "integrator": draw(st.sampled_from(INTEGRATORS)),
        "anti_windup": draw(st.sampled_from(ANTI_WINDUPS)),
        "first_derivative": draw(st.sampled_from(FIRST_DERIVATIVES)),
        "bumpless": draw(st.booleans()),
    }
    if draw(st.booleans()):  # the features of the extended loop
        options.update({
            "output_rate_limit": draw(st.one_of(st.none(), values(shape, 1.0, 200.0))),
            "setpoint_rate_limit": draw(st.one_of(st.none(), values(shape, 1.0, 200.0))),
            "deadband": draw(st.one_of(st.just(0.0), values(shape, 0.0, 0.5))),
            "on_invalid": draw(st.sampled_from(["nan", "hold"])),
        })
    masks = sub_shapes(shape).flatmap(lambda sub: st.lists(st.booleans(), min_size=math.prod(sub),
                                                           max_size=math.prod(sub))
                                      .map(lambda xs, sub=sub: np.array(xs, dtype=bool).reshape(sub)))
    modes = {
        "action": st.sampled_from(["reverse", "direct"]),
        "form": st.sampled_from(["position", "velocity"]),
        "manual": st.one_of(st.booleans(), masks),
        "manual_output": st.one_of(st.none(), values(shape, -4, 4, allow_nan=True)),
    }
    if draw(st.booleans()):
        options.update({name: draw(strategy) for name, strategy in modes.items()})
    actions = []
    for _ in range(draw(st.integers(1, 8))):
        kind = draw(st.sampled_from(["step", "step", "step", "step", "gains", "modes", "reset"]))
        if kind == "step":
            sample = {
                "setpoint": draw(values(shape, -3, 3, allow_nan=True)),
                "measurement": draw(values(shape, -3, 3, allow_nan=True)),
                "dt": draw(values(shape, 1e-4, 0.1)),
                "feedforward": draw(st.one_of(st.none(), values(shape, -1, 1))),
                "track": draw(st.one_of(st.none(), values(shape, -4, 4))),
            }
            if draw(st.booleans()):
                sample["where"] = draw(masks)
            actions.append(("step", sample))
        elif kind == "gains":
            names = draw(st.lists(st.sampled_from(["kp", "ki", "kd", "setpoint_weight", "derivative_weight"]),
                                  min_size=1, max_size=3))
            actions.append(("gains", {name: draw(values(shape, -5, 20)) for name in names}))
        elif kind == "modes":
            names = draw(st.lists(st.sampled_from(sorted(modes)), min_size=1, max_size=2, unique=True))
            actions.append(("gains", {name: draw(modes[name]) for name in names}))
        else:
            reset = {"output": draw(st.one_of(st.none(), values(shape, -5, 5)))}
            if draw(st.booleans()):
                reset["setpoint"] = draw(values(shape, -3, 3, allow_nan=True))
                reset["measurement"] = draw(values(shape, -3, 3, allow_nan=True))
            if reset["output"] is not None and draw(st.booleans()):
                reset["feedforward"] = draw(values(shape, -1, 1))
            if draw(st.booleans()):
                reset["where"] = draw(masks)
            actions.append(("reset", reset))
    return shape, options, actions


@settings(max_examples=300, deadline=None)
@given(scenarios())
def test_fused_loop_matches_the_equations_bit_for_bit(scenario):
    shape, options, actions = scenario
    pid = PID(shape=shape, **options)
    ref = ReferencePID(shape, **options)
    for kind, argument in actions:
        if kind == "step":
            given_out = np.full(shape, 7.0) if "where" in argument and np.asarray(argument["where"]).sum() % 2 else None
            expected = ref.step(**argument, out=None if given_out is None else given_out.copy())
            u = pid.step(**argument, out=given_out)
            assert u.shape == shape and same(u, expected)
            p, i, d = pid.terms
            assert same(p, ref.last_proportional()) and same(i, ref.integral) and same(d, ref.derivative)
        elif kind == "gains":
            for name, value in argument.items():
                setattr(pid, name, value)
                ref.set(name, value)
        else:
            pid.reset(**argument)
            ref.reset(**argument)
        assert_state_matches(pid, ref)


@pytest.mark.parametrize("n", [1, 100, 20_000])  # 20_000 runs with the interpreter's lock released
def test_per_loop_options_and_uniform_options_agree(n):
    rng = np.random.default_rng(n)
    kp, ki, kd = 3.0, 20.0, 0.05
    options = dict(derivative_filter=0.01, output_limits=(-1.0, 2.0), integral_limits=(-1.5, 1.5))
    uniform = PID(kp, ki, kd, dt=1e-3, shape=(n,), **options)
    per_loop = PID(np.full(n, kp), np.full(n, ki), np.full(n, kd), dt=np.full(n, 1e-3), **options)
    for _ in range(50):
        r, y = rng.uniform(-2, 2, n), rng.uniform(-2, 2, n)
        assert same(uniform.step(r, y), per_loop.step(r, y))
    assert same(uniform.integral, per_loop.integral)


@pytest.mark.parametrize("per_loop_gains", [False, True])
@pytest.mark.parametrize("per_loop_settings", [False, True])
@pytest.mark.parametrize("scalar_setpoint", [False, True])
def test_every_loop_layout_matches_the_equations_across_chunks(per_loop_gains, per_loop_settings, scalar_setpoint):
    """Uniform options are held apart from per-loop ones; a uniform value in a per-loop group and a
    scalar sample are spread over chunks of loops. 300 loops cross chunk and vector boundaries."""
    n = 300
    rng = np.random.default_rng([per_loop_gains, per_loop_settings, scalar_setpoint])

    def option(value, per_loop, spread=0.1):
        return value * (1 + spread * rng.uniform(-1, 1, n)) if per_loop else value

    for integrator in INTEGRATORS:
        for anti_windup in ANTI_WINDUPS:
            options = dict(
                kp=option(2.0, per_loop_gains), ki=option(15.0, per_loop_gains), kd=0.05,  # kd uniform
                setpoint_weight=option(0.8, per_loop_settings), derivative_weight=0.5,
                derivative_filter=option(0.01, per_loop_settings),
                output_limits=(option(-1.0, per_loop_settings), 1.5), integral_limits=(-1.2, 1.2),
                integrator=integrator, anti_windup=anti_windup, first_derivative="from_zero")
            pid = PID(shape=(n,), **options)
            ref = ReferencePID((n,), **options)
            for _ in range(6):
                r = 1.0 if scalar_setpoint else rng.uniform(-2, 2, n)
                y = rng.uniform(-2, 2, n)
                y[rng.integers(0, n, 5)] = np.nan
                sample = dict(setpoint=r, measurement=y, dt=option(1e-2, per_loop_settings),
                              feedforward=rng.uniform(-0.2, 0.2, n), track=rng.uniform(-1, 1, n))
                if anti_windup == "clamping":
                    del sample["track"]
                assert same(pid.step(**sample), ref.step(**sample)), (integrator, anti_windup)
            assert_state_matches(pid, ref)


# --- the plain law of tesk.servon ---------------------------------------------------------------

STEPS = 10_000
EPS = np.finfo(np.float64).eps


def test_reduces_to_servon_law_over_a_long_run():
    """The integral in output units sums ki·h·e where servon forms ki·Σ(e·h): each sum rounds at every
    step, so after N steps the two differ by up to about N·eps of the largest integral term the run
    has seen (not of the current one, which may pass through zero); the derivative's kd·(Δ/h)
    against (kd/h)·Δ and the final sums differ by a few eps of the terms."""
    rng = np.random.default_rng(11)
    n, h = 64, 1e-3
    kp, ki, kd = rng.uniform(0.5, 5, n), rng.uniform(0.1, 20, n), rng.uniform(0, 0.1, n)
    servon = PIDController(kp.copy(), ki.copy(), kd.copy())
    pid = PID(kp, ki, kd, dt=h, setpoint_weight=1.0, derivative_weight=1.0, anti_windup="none",
              integrator="backward", first_derivative="from_zero")
    worst, peak = 0.0, np.zeros(n)
    for k in range(STEPS):
        r = np.sin(k * 1e-3 + np.arange(n)) * 2.0
        y = r + rng.normal(0, 0.1, n)
        expected = servon.compute_control(r, y, h)
        got = pid.step(r, y)
        p, i, d = pid.terms
        peak = np.maximum(peak, np.abs(i))
        scale = STEPS * EPS * peak + 8 * EPS * (np.abs(p) + np.abs(d) + np.abs(i))
        assert np.all(np.abs(got - expected) <= scale), k
        worst = max(worst, float(np.max(np.abs(got - expected))))
    assert worst > 0.0  # two independent roundings: equal bits throughout would mean one code path
    relative = worst / float(np.max(peak))
    assert relative < 1e-12, relative


# --- options -------------------------------------------------------------------------------------


def test_defaults_and_repr():
    pid = PID(2.0)
    assert (pid.kp, pid.ki, pid.kd, pid.shape, pid.dt) == (2.0, 0.0, 0.0, (), None)
    assert pid.output_limits == (-math.inf, math.inf) and pid.integral_limits is None
    assert (pid.anti_windup, pid.integrator, pid.first_derivative) == ("back_calculation", "forward", "skip")
    assert (pid.setpoint_weight, pid.derivative_weight, pid.derivative_filter, pid.tracking_time) == (1.0, 0.0, 0.0, None)
    text = repr(PID(np.ones(3), 0.5, dt=0.01, output_limits=(0, 10), integrator="trapezoidal"))
    assert text.startswith("PID(kp=<per-loop array>, ki=0.5, kd=0.0, dt=0.01, output_limits=(0.0, 10.0)")
    assert "integrator='trapezoidal'" in text and text.endswith("shape=(3,))")

    class Tuned(PID):
        pass

    assert repr(Tuned(1.0)).startswith("Tuned(kp=1.0")


def test_shape_is_the_broadcast_of_the_options():
    assert PID(np.ones((2, 1)), np.ones(3)).shape == (2, 3)
    assert PID(1.0, output_limits=(np.zeros(4), None)).shape == (4,)
    assert PID(1.0, shape=(2, 2)).step(1.0, 0.0, 0.1).shape == (2, 2)
    assert PID(np.ones(3), shape=(2, 3)).integral.shape == (2, 3)


def test_getters_return_copies_and_setters_validate_atomically():
    pid = PID(np.array([1.0, 2.0]), 1.0, dt=0.1)
    pid.kp[0] = 99.0
    pid.integral[:] = 99.0
    assert pid.kp[0] == 1.0 and not pid.integral.any()
    with pytest.raises(ValueError, match="kp must be finite"):
        pid.kp = [1.0, math.nan]
    with pytest.raises(ValueError, match="output_limits: lower limit exceeds upper limit"):
        pid.output_limits = ([0.0, 0.0], [1.0, -1.0])
    assert list(pid.kp) == [1.0, 2.0] and pid.output_limits == (-math.inf, math.inf)
    pid.kp = 3.0
    pid.integral = [0.5, -0.5]
    pid.last_measurement = math.nan
    assert pid.kp == 3.0 and list(pid.integral) == [0.5, -0.5]
    with pytest.raises(ValueError, match="integral must be finite"):
        pid.integral = math.inf
    with pytest.raises(ValueError, match="last_setpoint must not be infinite"):
        pid.last_setpoint = [0.0, -math.inf]
    with pytest.raises(AttributeError):
        pid.shape = (3,)
    with pytest.raises(AttributeError, match="cannot delete kp"):
        del pid.kp
    source = np.array([1.0, 2.0])
    held = PID(source)
    source[0] = 50.0
    assert held.kp[0] == 1.0  # gains are copied in


def test_choices_and_optional_options_can_be_changed():
    pid = PID(1.0, 1.0, dt=0.1)
    pid.integrator, pid.anti_windup, pid.first_derivative = "trapezoidal", "clamping", "from_zero"
    pid.tracking_time, pid.integral_limits, pid.dt = 0.5, (-1, 1), 0.2
    assert (pid.integrator, pid.anti_windup, pid.first_derivative) == ("trapezoidal", "clamping", "from_zero")
    assert (pid.tracking_time, pid.integral_limits, pid.dt) == (0.5, (-1.0, 1.0), 0.2)
    pid.tracking_time, pid.integral_limits, pid.dt = None, None, None
    assert (pid.tracking_time, pid.integral_limits, pid.dt) == (None, None, None)


# --- errors: every check happens before any state is written ---------------------------------------

CONSTRUCTION_ERRORS = [
    (dict(kp=math.nan), ValueError, "kp must be finite"),
    (dict(kp=1.0, ki=[1.0, math.inf]), ValueError, "ki must be finite"),
    (dict(kp=1.0, dt=0.0), ValueError, "dt must be finite and > 0"),
    (dict(kp=1.0, dt=math.nan), ValueError, "dt must be finite and > 0"),
    (dict(kp=1.0, output_limits=(1, 0)), ValueError, "output_limits: lower limit exceeds upper limit"),
    (dict(kp=1.0, output_limits=(math.nan, 1)), ValueError, "output_limits: lower limit must not be NaN"),
    (dict(kp=1.0, output_limits=(math.inf, math.inf)), ValueError, "output_limits: the lower limit must be below"),
    (dict(kp=1.0, output_limits=(1, 2, 3)), ValueError, "output_limits must be a pair"),
    (dict(kp=1.0, output_limits=5.0), TypeError, "output_limits must be a pair"),
    (dict(kp=1.0, integral_limits=(2, -2)), ValueError, "integral_limits: lower limit exceeds upper limit"),
    (dict(kp=1.0, derivative_filter=-0.1), ValueError, "derivative_filter must be finite and >= 0"),
    (dict(kp=1.0, tracking_time=0.0), ValueError, r"tracking_time must be > 0"),
    (dict(kp=1.0, anti_windup="sometimes"), ValueError, "anti_windup must be 'back_calculation', 'clamping' or 'none'"),
    (dict(kp=1.0, integrator=1), TypeError, "integrator must be a str"),
    (dict(kp=1.0, first_derivative="kick"), ValueError, "first_derivative must be 'skip' or 'from_zero'"),
    (dict(kp=np.ones(3), ki=np.ones(4)), ValueError, r"ki has shape \(4,\), which does not broadcast"),
    (dict(kp=np.ones(3), shape=(4,)), ValueError, r"kp has shape \(3,\), which does not broadcast to the controller's shape \(4,\)"),
    (dict(kp="fast"), TypeError, "kp must be a real number"),
    (dict(kp=1 + 2j), TypeError, "kp must be a real number"),
    (dict(kp=None), TypeError, "kp must be a real number"),
    (dict(kp=1.0, shape=(-1,)), ValueError, "negative"),
    (dict(kp=1.0, shape="3"), TypeError, "shape must be a tuple of ints"),
    (dict(kp=[[1.0], [1.0, 2.0]]), ValueError, "kp is not a valid array of real numbers"),
]


@pytest.mark.parametrize("kwargs, error, message", CONSTRUCTION_ERRORS)
def test_construction_errors_name_the_argument(kwargs, error, message):
    with pytest.raises(error, match=message):
        PID(**kwargs)


def stepped_controller():
    pid = PID(np.array([1.0, 2.0, 3.0]), 1.0, 0.1, dt=0.01, output_limits=(-5, 5))
    pid.step([1.0, 2.0, 3.0], 0.5)
    return pid


STEP_ERRORS = [
    (((np.ones(4), 0.0), {}), ValueError, r"setpoint has shape \(4,\), which does not broadcast to the controller's shape \(3,\)"),
    (((1.0, np.ones((2, 3))), {}), ValueError, "measurement has shape"),
    (((1.0, 0.0), {"dt": 0.0}), ValueError, "dt must be finite and > 0"),
    (((1.0, 0.0), {"dt": [0.1, -0.1, 0.1]}), ValueError, "dt must be finite and > 0"),
    (((1.0, 0.0), {"dt": math.inf}), ValueError, "dt must be finite and > 0"),
    (((1.0, "0"), {}), TypeError, "measurement must be a real number"),
    (((1.0, 0.0), {"feedforward": np.ones(2)}), ValueError, "feedforward has shape"),
    (((1.0, 0.0), {"track": object()}), TypeError, "track must be a real number"),
    (((1.0, 0.0), {"out": np.zeros(3, np.float32)}), TypeError, "out must be a C-contiguous"),
    (((1.0, 0.0), {"out": np.zeros(4)}), ValueError, r"out has shape \(4,\)"),
    (((1.0, 0.0), {"out": np.zeros(6)[::2]}), TypeError, "out must be a C-contiguous"),
    (((1.0, 0.0), {"out": [0.0, 0.0, 0.0]}), TypeError, "out must be a C-contiguous"),
    (((1.0,), {}), TypeError, "missing required argument 'measurement'"),
    (((1.0, 0.0, 0.1, 4.0), {}), TypeError, "at most 3 positional arguments"),
    (((1.0, 0.0), {"gain": 1.0}), TypeError, "unexpected keyword argument 'gain'"),
    (((1.0, 0.0), {"setpoint": 1.0}), TypeError, "multiple values for argument 'setpoint'"),
]


@pytest.mark.parametrize("args, error, message", STEP_ERRORS)
def test_step_errors_change_nothing(args, error, message):
    pid = stepped_controller()
    before = pid.__reduce__()[1][2]
    positional, keywords = args
    with pytest.raises(error, match=message):
        pid.step(*positional, **keywords)
    after = pid.__reduce__()[1][2]
    assert before.keys() == after.keys()
    assert all(same(before[k], after[k]) if isinstance(before[k], np.ndarray) else before[k] == after[k] for k in before)


class Name(str):
    pass


def test_keywords_bind_by_their_characters_whatever_string_object_carries_them():
    """Keywords written at a call site are interned strings; ones built at run time or of a str
    subclass are other objects with the same characters and must bind the same way."""
    def run(make_name):
        pid = PID(2.0, 1.0, dt=0.1, output_limits=(-1.0, 1.0), shape=(2,))
        kwargs = {make_name(name): value for name, value in
                  [("setpoint", [1.0, 2.0]), ("measurement", 0.5), ("feedforward", 0.25), ("track", 0.0)]}
        return [pid.step(**kwargs), pid.step(**kwargs)], pid.integral

    literal = run(lambda name: name)
    for make_name in (lambda name: "".join(list(name)), Name):
        outputs, integral = run(make_name)
        assert all(same(a, b) for a, b in zip(outputs, literal[0])) and same(integral, literal[1])
    pid = PID(1.0, dt=0.1)
    for wrong in ("".join(["feed", "forwards"]), Name("trac"), "dt\x00", ""):
        with pytest.raises(TypeError, match="unexpected keyword argument"):
            pid.step(1.0, 0.0, **{wrong: 0.1})


def test_step_needs_a_dt_and_refuses_an_out_that_overlaps_an_input():
    with pytest.raises(TypeError, match="step\\(\\) needs dt"):
        PID(1.0).step(1.0, 0.0)
    pid = PID(1.0, shape=(3,), dt=0.1)
    measurement = np.zeros(3)
    with pytest.raises(ValueError, match="out overlaps measurement"):
        pid.step(1.0, measurement, out=measurement)
    readonly = np.zeros(3)
    readonly.flags.writeable = False
    with pytest.raises(ValueError, match="out is read-only"):
        pid.step(1.0, 0.0, out=readonly)
    assert np.isnan(pid.last_measurement).all()


# --- the sample -----------------------------------------------------------------------------------


def test_out_is_written_and_returned():
    pid = PID(np.array([1.0, 2.0]), dt=0.1)
    out = np.empty(2)
    assert pid.step(1.0, [0.0, 0.5], out=out) is out
    assert list(out) == [1.0, 1.0]


def test_inputs_broadcast_and_convert_once():
    pid = PID(1.0, 1.0, shape=(2, 3), dt=0.1)
    ref = PID(1.0, 1.0, shape=(2, 3), dt=0.1)
    row = [1.0, 2.0, 3.0]
    assert same(pid.step(row, np.int64(0)), ref.step(np.tile(row, (2, 1)), 0.0))
    assert same(pid.step([[1.0], [2.0]], True), ref.step(np.array([[1.0] * 3, [2.0] * 3]), 1.0))
    assert same(pid.step(np.ones((2, 3), np.float32), 0, dt=[0.1, 0.1, 0.1]), ref.step(1.0, 0.0))


def test_a_bad_sample_is_skipped_and_the_loop_recovers():
    pid = PID(2.0, 10.0, 0.5, dt=0.01, shape=(3,), derivative_filter=0.05)
    clean = PID(2.0, 10.0, 0.5, dt=0.01, shape=(3,), derivative_filter=0.05)
    for _ in range(5):
        pid.step(1.0, 0.2)
        clean.step(1.0, 0.2)
    u = pid.step([1.0, 1.0, math.nan], [0.3, math.inf, 0.3])
    assert np.isnan(u[1:]).all() and np.isfinite(u[0])
    clean.step([1.0, 1.0, 1.0], [0.3, 0.3, 0.3])
    # The skipped loops kept their state; the next clean sample continues them from there.
    assert np.isfinite(pid.integral).all() and np.isfinite(pid.derivative).all()
    after = pid.step(1.0, 0.35)
    assert np.isfinite(after).all()
    assert after[0] == clean.step(1.0, 0.35)[0]
    nan_ff = pid.step(1.0, 0.35, feedforward=[0.0, math.nan, 0.0])
    assert np.isnan(nan_ff[1]) and np.isfinite(nan_ff[[0, 2]]).all()


def test_derivative_on_measurement_has_no_kick_and_first_sample_options():
    assert PID(0.0, 0.0, 1.0, dt=0.01).step(1.0, 0.0) == 0.0  # first sample: no derivative
    kick = PID(0.0, 0.0, 1.0, dt=0.01, first_derivative="from_zero", derivative_weight=1.0)
    assert kick.step(1.0, 0.0) == pytest.approx(100.0)
    on_measurement = PID(0.0, 0.0, 1.0, dt=0.01)
    on_measurement.step(0.0, 0.0)
    assert on_measurement.step(1.0, 0.0) == 0.0  # a set-point step, c = 0: no kick
    on_error = PID(0.0, 0.0, 1.0, dt=0.01, derivative_weight=1.0)
    on_error.step(0.0, 0.0)
    assert on_error.step(1.0, 0.0) == pytest.approx(100.0)


def test_reset_clears_and_presets_the_integral():
    pid = PID(2.0, 5.0, 0.1, dt=0.01, shape=(2,))
    for _ in range(10):
        pid.step(1.0, 0.25)
    pid.reset()
    assert not pid.integral.any() and not pid.derivative.any() and np.isnan(pid.last_setpoint).all()
    for _ in range(10):
        pid.step(1.0, 0.25)
    pid.reset(output=[3.0, -1.0])
    # The last proportional term was 2·(1 − 0.25) = 1.5: the integral takes the rest.
    assert list(pid.integral) == [1.5, -2.5]
    assert list(pid.step(1.0, 0.25)) == [3.0, -1.0]  # forward integrator, no derivative on the first sample
    with pytest.raises(ValueError, match="output must be finite"):
        pid.reset(output=math.nan)
    with pytest.raises(TypeError, match="takes at most 0 positional"):
        pid.reset(1.0)
    with pytest.raises(TypeError, match="setpoint and measurement together"):
        pid.reset(output=1.0, setpoint=1.0)
    pid.reset(output=2.0, setpoint=1.0, measurement=[0.5, 0.75])
    assert list(pid.integral) == [1.0, 1.5] and list(pid.last_measurement) == [0.5, 0.75]
    assert list(pid.step(1.0, [0.5, 0.75])) == [2.0, 2.0]


@pytest.mark.parametrize("call, message", [
    (lambda: PID(), r"^PID\(\) missing required argument 'kp'$"),
    (lambda: PID(1.0, 2.0, 3.0, 0.1), r"^PID\(\) takes at most 3 positional arguments \(4 given\)$"),
    (lambda: PID(1.0, gain=2.0), r"^PID\(\) got an unexpected keyword argument 'gain'$"),
    (lambda: PID(1.0, 2.0, ki=3.0), r"^PID\(\) got multiple values for argument 'ki'$"),
    (lambda: PID(1.0).reset(1.0), r"^reset\(\) takes at most 0 positional arguments \(1 given\)$"),
    (lambda: PID(1.0).reset(gain=1.0), r"^reset\(\) got an unexpected keyword argument 'gain'$"),
])
def test_every_entry_point_binds_its_arguments_one_way(call, message):
    with pytest.raises(TypeError, match=message):
        call()
