"""The closed-loop demo: its command line, the picture, the checkpoint check and the step metrics."""

import importlib.util
import math
import subprocess
import sys

import numpy as np
import pytest

from tesk.demo import metrics, plants, sections

needs_matplotlib = pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None, reason="needs matplotlib")

STEPS = ["--steps", "30"]

# Runs the demo's main() with its arguments; the prelude can replace what the demo imports.
RUN_MAIN = "import sys\n{prelude}\nfrom tesk.demo.cli import main\nsys.exit(main(sys.argv[1:]))\n"
WITHOUT_MATPLOTLIB = "sys.modules['matplotlib'] = None"


def run_demo(cwd, *args, prelude=""):
    return subprocess.run(
        [sys.executable, "-c", RUN_MAIN.format(prelude=prelude), *args],
        cwd=cwd, capture_output=True, text=True, timeout=120,
    )


def assert_refused_before_running(result, message):
    assert result.returncode == 2, result.stderr
    assert message in result.stderr
    assert "tesk demo:" not in result.stdout  # no simulation ran


@pytest.mark.parametrize(
    "args, message",
    [
        (["--steps", "0"], "--steps: must be at least 1, got 0"),
        (["--axes", "-1"], "--axes: must be at least 1, got -1"),
        (["--steps", "many"], "expected a positive integer, got 'many'"),
        (["--plot", "x.png", "--no-plot"], "not allowed with argument"),
        (["--plot", "missing/dir/x.png"], "the directory missing/dir does not exist"),
        (["--plot", "."], "give the name of a file, not of a directory"),
        (["--plot", "sub/"], "give the name of a file, not of a directory"),
        (["--plot", ""], "give the name of a file, not of a directory"),
    ],
)
def test_bad_arguments_are_refused_before_any_simulation(tmp_path, args, message):
    result = run_demo(tmp_path, *STEPS, *args, prelude=WITHOUT_MATPLOTLIB)
    assert_refused_before_running(result, message)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "path, message",
    [
        ("taken/x.png", "taken is not a directory"),
        ("/proc/tesk-demo.png", "cannot write /proc/tesk-demo.png"),  # even root cannot create files there
    ],
)
def test_unwritable_picture_path_is_refused_before_any_simulation(tmp_path, path, message):
    (tmp_path / "taken").write_text("a file, not a directory")
    result = run_demo(tmp_path, *STEPS, "--plot", path, prelude=WITHOUT_MATPLOTLIB)
    assert_refused_before_running(result, message)


def test_without_matplotlib_the_hint_names_this_interpreter(tmp_path):
    result = run_demo(tmp_path, *STEPS, prelude=WITHOUT_MATPLOTLIB)
    assert result.returncode == 2
    assert f"{sys.executable} -m pip install matplotlib" in result.stderr
    assert "make demo" in result.stderr and "--no-plot" in result.stderr
    assert result.stdout == "" and list(tmp_path.iterdir()) == []


def test_no_plot_runs_every_section_without_matplotlib_and_writes_nothing(tmp_path):
    result = run_demo(tmp_path, *STEPS, "--axes", "2", "--no-plot", prelude=WITHOUT_MATPLOTLIB)
    assert result.returncode == 0, result.stderr
    for title in [
        "2 joints, PIDController",
        "2 joints, AdaptiveController",
        "4 x 6 heating zones, PIDControllerXd",
        "Actuator saturation: clipped in user code against tesk.control.PID's anti-windup",
    ]:
        assert f"\n{title}\n" in result.stdout
    assert "\n  2 joints, torque limited to ±30 N·m\n" in result.stdout
    assert "\n  4 x 6 heating zones, heater power limited to 0..100 W\n" in result.stdout
    assert "checkpoint at step 15: resumed trajectory identical to the uninterrupted one" in result.stdout
    assert "picture" not in result.stdout
    assert list(tmp_path.iterdir()) == []


def test_a_resumed_run_that_differs_fails_the_demo(tmp_path):
    # The restored plant is nudged, as a lossy pickle would leave it.
    prelude = (
        "import pickle, tesk.demo.simulation\n"
        "def nudged(data):\n"
        "    controller, plant, setpoint_filter = pickle.loads(data)\n"
        "    plant.position = plant.position + 1e-12\n"
        "    return controller, plant, setpoint_filter\n"
        "tesk.demo.simulation.pickle = type('P', (), {'dumps': staticmethod(pickle.dumps), 'loads': staticmethod(nudged)})"
    )
    result = run_demo(tmp_path, *STEPS, "--no-plot", prelude=prelude)
    assert result.returncode == 1
    assert "resumed trajectory DIFFERS from the uninterrupted one" in result.stdout


@needs_matplotlib
@pytest.mark.parametrize(
    "args, written, magic",
    [
        ([], "tesk-demo.png", b"\x89PNG"),
        (["--plot", "y"], "y.png", b"\x89PNG"),
        (["--plot", "sub/steps.pdf"], "sub/steps.pdf", b"%PDF"),
    ],
)
def test_the_picture_is_written_where_the_demo_says(tmp_path, args, written, magic):
    (tmp_path / "sub").mkdir()
    result = run_demo(tmp_path, *STEPS, *args)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(f"\npicture written to {written}\n")
    assert (tmp_path / written).read_bytes().startswith(magic)
    assert sorted(p.name for p in tmp_path.rglob("*") if p.is_file()) == [written.split("/")[-1]]


@needs_matplotlib
def test_a_format_matplotlib_cannot_write_is_refused_with_the_ones_it_can(tmp_path):
    result = run_demo(tmp_path, *STEPS, "--plot", "steps.xyz")
    assert_refused_before_running(result, "matplotlib writes no '.xyz' files; use one of")
    assert ".pdf" in result.stderr and ".png" in result.stderr and ".svg" in result.stderr
    assert list(tmp_path.iterdir()) == []


def test_panel_titles_count_the_axes_they_leave_out():
    joints = plants.make_joints(8, np.random.default_rng(1))
    titles = [panel.title for panel in sections.pid_joints_section(joints, 20).panels]
    assert titles and all(title.endswith("(6 of 8 joints shown)") for title in titles)
    few = plants.make_joints(3, np.random.default_rng(1))
    assert not any("shown" in panel.title for panel in sections.adaptive_joints_section(few, 20).panels)


# --- step metrics ---------------------------------------------------------------------------

TAU = 0.05  # [s]
TIME = plants.DT * np.arange(1, 1001)
FIRST_ORDER = 1.0 - np.exp(-TIME / TAU)
ZETA, OMEGA = 0.5, 30.0  # damping ratio, natural frequency [rad/s]
DAMPED = OMEGA * math.sqrt(1 - ZETA**2)
SECOND_ORDER = 1.0 - np.exp(-ZETA * OMEGA * TIME) * (
    np.cos(DAMPED * TIME) + ZETA / math.sqrt(1 - ZETA**2) * np.sin(DAMPED * TIME)
)


@pytest.mark.parametrize(
    "y, expected",
    [
        # rise 10-90 % of a first-order lag is τ·ln 9, settling into 2 % takes τ·ln 50
        (FIRST_ORDER, (TAU * math.log(9), 0.0, TAU * math.log(50))),
        # an underdamped pair overshoots by exp(-πζ/√(1-ζ²))
        (SECOND_ORDER, (None, 100 * math.exp(-math.pi * ZETA / math.sqrt(1 - ZETA**2)), None)),
        # never at 90 % while the set-point was held: no rise, nothing to overshoot, not settled
        (0.5 * FIRST_ORDER, (math.inf, math.nan, math.inf)),
    ],
    ids=["first-order", "overshoot", "not risen"],
)
def test_step_metrics(y, expected):
    rise, overshoot, settling = metrics.step_metrics(y, 0.0, 1.0)
    for value, want in zip((rise, overshoot, settling), expected):
        if want is None:
            continue
        if math.isnan(want):
            assert math.isnan(value)
        else:
            assert value == pytest.approx(want, abs=plants.DT, rel=0.02)


def test_a_step_is_measured_from_the_previous_set_point_not_from_where_the_loop_was():
    # Too short a hold: the loop is still on its way up to 1.0 (at 0.34) when the set-point drops
    # to 0.35, and its momentum carries it on to 0.42. Measured from 0.34, that step of 0.01 would
    # read as 700 % overshoot; from the previous set-point it is a step of -0.65 without any.
    outputs = np.concatenate([np.linspace(0.0, 0.34, 100), np.linspace(0.42, 0.35, 100), np.zeros(100)])
    result = metrics.axis_metrics(outputs, outputs, np.array([1.0, 0.35, 0.0]), 0.0)
    assert result.overshoot == 0.0
    assert result.rise == math.inf and result.settling == math.inf  # the first step never got there
