"""The relay experiment: both estimates of the ultimate point against the plants' exact ones across
Åström and Hägglund's batch, with hysteresis and noise; time-outs, pickling mid-way, bad arguments."""

import copy
import pickle

import numpy as np
import pytest

from tesk.control.tune import Fopdt, RelayExperiment, rule, ultimate_of

from .tune_plants import Plant

TAU = np.linspace(0.1, 0.9, 9)  # L/(L + T), with L + T = 1
K, T, L = np.full(9, 2.0), 1 - TAU, TAU
H = 0.005
EXACT = ultimate_of(Fopdt(K, T, L))


def run(hysteresis=0.0, noise=0.0, bias=None, plant=None, steps=None, **options):
    plant = plant or Plant.fopdt(K, T, L, H, y0=1.0, u0=0.0 if bias is None else bias)
    experiment = RelayExperiment(1.0 + 0.0 * K, 0.5, hysteresis=hysteresis, bias=bias, dt=H, **options)
    rng = np.random.default_rng(7)
    while not experiment.done.all() and (steps is None or experiment.steps < steps):
        plant.advance(experiment.step(plant.output() + noise * rng.standard_normal(plant.shape)))
    return experiment


def errors(result):
    return {"df_ku": result.describing_function.ku / EXACT.ku - 1, "df_tu": result.describing_function.tu / EXACT.tu - 1,
            "model_ku": result.ultimate.ku / EXACT.ku - 1, "model_tu": result.ultimate.tu / EXACT.tu - 1}


@pytest.fixture(scope="module")
def ideal():
    return run()


def test_model_estimate_is_exact_where_the_describing_function_is_biased(ideal):
    assert ideal.done.all() and not ideal.failed.any() and (ideal.cycles_used == 4).all()
    e = errors(ideal.result())
    assert np.max(np.abs(e["model_ku"])) < 1e-6 and np.max(np.abs(e["model_tu"])) < 1e-6
    # The describing function's known bias on these plants: Ku 18 % low at 0.1, 11 % low at 0.5 and
    # 21 % high at 0.9, Tu within 4 %. The sampled relay switches up to a sample late, which adds to
    # the shortest dead time (0.1) a few per cent: hence the tolerance of 2.5 points.
    np.testing.assert_allclose(e["df_ku"][[0, 4, 8]], [-0.18, -0.11, 0.21], atol=0.025)
    assert np.max(np.abs(e["df_tu"])) < 0.045
    fitted = ideal.result().model
    np.testing.assert_allclose(fitted.K, K, rtol=1e-6)
    np.testing.assert_allclose(fitted.L, L, rtol=1e-6)


# With hysteresis (switching at ±0.05 around the set-point) the model estimate stays exact: the fit
# reads the recorded switching instants, not a describing function. With noise (σ = 0.01, against
# a response of K·d = 1), measured errors are below 1 % for Ku and 0.3 % for Tu; the bounds are 3 %/1 %.
@pytest.mark.parametrize("hysteresis, noise, ku_bound, tu_bound", [(0.05, 0.0, 1e-6, 1e-6),
                                                                   (0.05, 0.01, 0.03, 0.01)])
def test_model_estimate_with_hysteresis_and_noise(hysteresis, noise, ku_bound, tu_bound):
    experiment = run(hysteresis=hysteresis, noise=noise)
    result = experiment.result()
    e = errors(result)
    assert (result.flags == 0).all()
    assert np.max(np.abs(e["model_ku"])) < ku_bound and np.max(np.abs(e["model_tu"])) < tu_bound
    assert np.all(np.isfinite(result.describing_function.ku))


def test_a_biased_relay_and_the_rules_on_either_estimate():
    experiment = run(bias=0.3)
    result = experiment.result()
    np.testing.assert_allclose(result.model.K, K, rtol=1e-6)
    from_model = rule("ziegler_nichols", result, controller="PID")
    np.testing.assert_allclose(from_model.standard["kc"], 0.6 * EXACT.ku, rtol=1e-6)
    from_df = rule("ziegler_nichols", result, controller="PID", estimate="describing_function")
    np.testing.assert_allclose(from_df.standard["kc"], 0.6 * result.describing_function.ku, rtol=1e-12)
    assert np.all(np.isfinite(rule("simc", result).parallel["kp"]))
    with pytest.raises(ValueError, match="needs a process model"):
        rule("simc", result, estimate="describing_function")


def test_a_loop_that_never_oscillates_times_out_and_is_flagged():
    dead = Plant.fopdt(np.array([2.0, 0.0]), np.ones(2), np.full(2, 0.2), H, y0=1.0)
    experiment = RelayExperiment(1.0, 0.5, dt=H, shape=2, timeout=10.0)
    while not experiment.done.all():
        dead.advance(experiment.step(dead.output()))
    assert experiment.failed.tolist() == [False, True]
    assert experiment.steps * H == pytest.approx(10.0, abs=H)
    result = experiment.result()
    assert np.isfinite(result.ultimate.ku[0]) and np.isnan(result.ultimate.ku[1]) and result.flags[1] != 0
    # Finished loops hold the bias.
    assert experiment.step([1.0, 1.0]).tolist() == [0.0, 0.0]


def test_pickled_mid_experiment_it_resumes_exactly():
    plant = Plant.fopdt(K, T, L, H, y0=1.0)
    first = run(plant=plant, steps=1500)
    twin_plant = copy.deepcopy(plant)
    second = pickle.loads(pickle.dumps(first))
    assert type(second) is RelayExperiment and second.steps == first.steps
    for experiment, p in ((first, plant), (second, twin_plant)):
        while not experiment.done.all():
            p.advance(experiment.step(p.output()))
    a, b = first.result(), second.result()
    np.testing.assert_array_equal(a.ultimate.ku, b.ultimate.ku)
    np.testing.assert_array_equal(a.describing_function.tu, b.describing_function.tu)
    # A constructor argument array is copied, not kept.
    setpoint = np.ones(3)
    experiment = RelayExperiment(setpoint, 1.0, dt=0.1)
    setpoint[:] = 5.0
    assert experiment.step(np.zeros(3)).tolist() == [1.0, 1.0, 1.0]


@pytest.mark.parametrize("arguments, message", [
    (dict(amplitude=0.0), "amplitude must be > 0"),
    (dict(amplitude=-1.0), "amplitude must be > 0"),
    (dict(hysteresis=-0.1), "hysteresis must be >= 0"),
    (dict(dt=0.0), "dt must be a finite number > 0"),
    (dict(dt=np.ones(3)), "dt must be a finite number > 0"),
    (dict(cycles=0), "cycles must be an int >= 1"),
    (dict(cycles=2.5), "cycles must be an int >= 1"),
    (dict(timeout=-1.0), "timeout must be None or a finite number > 0"),
    (dict(amplitude=np.ones(4)), "do not broadcast together: setpoint (3,), amplitude (4,)"),
    (dict(setpoint=np.nan), "setpoint must be finite"),
    (dict(shape=(1,)), "shape is (1,), but the arguments broadcast to (3,)"),
])
def test_bad_arguments_are_refused_by_name(arguments, message):
    options = dict(setpoint=np.ones(3), amplitude=1.0, dt=0.1) | arguments
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        RelayExperiment(options.pop("setpoint"), options.pop("amplitude"), **options)


def test_bad_measurements_and_pickles_are_refused_without_a_change():
    experiment = RelayExperiment(np.ones(3), 1.0, dt=0.1)
    experiment.step(np.zeros(3))
    with pytest.raises(ValueError, match="measurement has shape"):
        experiment.step(np.zeros(4))
    with pytest.raises(ValueError, match="measurement must be finite"):
        experiment.step([0.0, np.nan, 0.0])
    assert experiment.steps == 1
    reconstruct, (cls, version, state) = experiment.__reduce__()
    with pytest.raises(ValueError, match="pickle version"):
        reconstruct(cls, 2, state)
    with pytest.raises(ValueError, match="block_sums has shape"):
        reconstruct(cls, version, state | {"block_sums": np.zeros((5, 3))})
    with pytest.raises(ValueError, match="state must be a dict of its fields"):
        reconstruct(cls, version, {"steps": 1})


# An experiment pickled by the build before its state became a dataclass: RelayExperiment([1, 2],
# 0.5, hysteresis=0.01, dt=0.1, cycles=1) after 30 steps on y ← 0.8·y + 0.4·u from y = 0.
EARLIER_PICKLE = (
    "eNq11X1MG2UcB/C2tEALzKHbjInMqKjzn5LtD1NhTRmDNWkNMhJNZpbUo/eMu/V6d9yLWOqEOLbBOKpxDzoImy5jRM3EZC7EyZRN"
    "xdlkwHzZcEgGnQyyjQ7iErPIjN5d1+dxEYddsuePfpLn7tvn9/R5aYO5rdRm0JvyoATEgN3PsZLAMXZJZoFdAAwRgkq2TwBqvygJ"
    "sl+CeyBlUO6r1B6VvcoDgQ4CVuv1GrfBVYpFpAgeQK9pB1RMpATdrmPtWutQ0v0hPwNE9T0lQ1JDnCzBcvV9CfBq50rFUsVw/oD2"
    "OFMEEs/R6rcqK1g5yIfsPj8nAHtQZiSaEISFalIs+ptQyWDJxCtqRYYdcL2xCu6ClXCV16jVROUqFlIKqRWqEdMWB2xuSjxNU4xr"
    "YXl5uecvtekfXoMEq5rXL038PHOuhIZiqHYrViLIM7QkkwBSS6kHtJGo5f8cJw8lJ1xJ9aSNCqlTFoBIi3eIhpf1uGN1ja6ketRc"
    "RRPiouPhpocsiUVcLJWc31xiqEyxlpb8FBBTDWb5KYKtBj5tWRfIpntNO/X0y4Z73G6vhq4D/6MavFT3pJoM7bRwZMpLmMEQouST"
    "+UVzN+qTJmbPC+AVmpPFu8hmCzLL0my1j6KrqTuEPzjccKby+qwraWLgZJjhalOd7BJ0snwiAGyqdZtJjgWpjpm+haAZQKYay9LX"
    "Rb3HePUqS/EasOpZkqtNeYZWbUX+63zdnnQWJ00caoaovqsf1aZfzT5RDi60d1feOkUlE8Z/b/wO/faPupJmjRzknbYRpPXwwy+R"
    "RePIrRdqdkcmLyKbvJGiQ9svIQuthwoaO6eR9p8qNqV5LiN/GxPdnQeuIDd7frdsO3oV6ckcMJNvzSDZH8+kVRTHkV+WjA5nD2L3"
    "UuHzB53XkBvibe7ed7H7d+emD4xjjxStC2x9aBa5OTr4QpMbOxmsyQ0y2N78k6NzzdgbvYPh1gNYODBSUHMUW/r9eH/r19j9o/Xt"
    "XcPYqZ7TdRXnsTufsBXkxLCOjUX9zmnstzlRsHoG+8PI+41PzWEXPN85t/ZDjUwIIOUt8Zr+n9blSrr94qm9fe+cQDpbLnzYEB5C"
    "ftM/3mF8/hwykvfJ5On4GLJ3mHtzPhBDrujLClTc/BW55vXux4eenkKefTL8h3JzGtm56XhrYf1lZMfZk+77v7iCbD83nR89cRU5"
    "X9933QpnkMdNLbYyVxyZ1/LYmp4oNhKr9VU+ew3ZsrEhx7EHy66TP33jF+yy/LVlbctnkeDSn8dWl2Lprs5TkMbuM3/3cesubLzM"
    "seHt97CfCY7Ph49gY22R5xxfYT3zQndkCPvMo48s4X7GFo7FYy9OYLtLIt0fTWG1LSFrK2//G7Ko1nU="
)


def test_pickles_of_the_earlier_build_load_and_resume():
    import base64
    import zlib

    experiment = pickle.loads(zlib.decompress(base64.b64decode(EARLIER_PICKLE)))
    assert experiment.steps == 30 and experiment.shape == (2,)
    # The earlier build's next output for the state it saved.
    assert experiment.step([0.9987620599607148] * 2).tolist() == [0.5, 0.5] and experiment.steps == 31


def midway(n=3, steps=25):
    experiment = RelayExperiment(np.ones(n), 0.5, hysteresis=0.01, dt=0.1, cycles=2)
    y = np.zeros(n)
    for _ in range(steps):
        y = 0.8 * y + 0.4 * experiment.step(y)
    return experiment, y


def state_of(experiment):
    return experiment.__reduce__()[1][2]


def assert_same_state(a, b):
    assert a.keys() == b.keys()
    for key in a:
        same = np.array_equal(a[key], b[key], equal_nan=True) if isinstance(a[key], np.ndarray) else a[key] == b[key]
        assert same, key


@pytest.mark.parametrize(("field", "value"), [
    ("switches", -100.0), ("switches", np.nan), ("switches", 1e9), ("switches", 0.5),
    ("relay", 0.5), ("periods", -1.0), ("periods", 3.0), ("done", 2.0), ("failed", np.nan),
    ("last_up", 1e6), ("last_up", -3.0), ("high_step", np.inf), ("change_step", np.nan),
    ("change_size", np.inf), ("last_output", np.nan), ("running_high", np.nan), ("lag_seen", -1.0),
    ("block_sums", np.nan), ("block_squares", -1.0),
])
def test_pickled_values_no_run_can_leave_are_refused(field, value):
    experiment, _ = midway()
    reconstruct, (cls, version, state) = experiment.__reduce__()
    bad = state[field].copy()
    bad.flat[0] = value
    with pytest.raises(ValueError, match=f"RelayExperiment state: {field} holds values"):
        reconstruct(cls, version, state | {field: bad})


def test_pickled_blocks_beyond_the_bound_are_refused():
    experiment, _ = midway()
    reconstruct, (cls, version, state) = experiment.__reduce__()
    steps = 65
    rows = np.zeros((steps, 3))
    with pytest.raises(ValueError, match="65 blocks, more than the 64 an experiment keeps"):
        reconstruct(cls, version, state | {"steps": steps, "block": 1, "block_sums": rows, "block_squares": rows})


def test_a_step_that_raises_changes_nothing(monkeypatch):
    experiment, y = midway()
    twin = copy.deepcopy(experiment)
    before = state_of(experiment)

    def failing(*args):
        raise MemoryError("no room")

    with monkeypatch.context() as patch:
        patch.setattr(RelayExperiment, "_change", staticmethod(failing))
        with pytest.raises(MemoryError):
            experiment.step(y)
    assert experiment.steps == twin.steps
    assert_same_state(state_of(experiment), before)
    # The retry counts the sample once, as the twin that never failed does.
    for _ in range(40):
        out = experiment.step(y)
        assert np.array_equal(out, twin.step(y))
        y = 0.8 * y + 0.4 * out
    assert_same_state(state_of(experiment), state_of(twin))
