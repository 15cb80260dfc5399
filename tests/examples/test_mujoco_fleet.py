"""The MuJoCo fleet example: tracking on the real physics, the fleet's layout and its command line."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "mujoco_fleet.py"

# `make test` installs the mujoco extra and stops if it cannot; elsewhere (the sanitizer's
# environment, a bare pip install) the package may simply not be there.
needs_mujoco = pytest.mark.skipif(importlib.util.find_spec("mujoco") is None,
                                  reason="mujoco is not installed here: pip install 'tesk[mujoco]' (make test does)")
needs_matplotlib = pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None, reason="needs matplotlib")


@pytest.fixture(scope="module")
def fleet_module():
    spec = importlib.util.spec_from_file_location("mujoco_fleet", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    # Its dataclasses look their module up by name while the class is built.
    sys.modules[spec.name] = module
    try:
        spec.loader.exec_module(module)
        yield module
    finally:
        del sys.modules[spec.name]


def run_example(cwd, *args, prelude=""):
    code = (f"import runpy, sys\n{prelude}\nsys.argv = [{str(EXAMPLE)!r}, *sys.argv[1:]]\n"
            f"runpy.run_path({str(EXAMPLE)!r}, run_name='__main__')\n")
    return subprocess.run([sys.executable, "-c", code, *args], cwd=cwd, capture_output=True, text=True, timeout=300)


@needs_mujoco
def test_a_short_run_tracks_its_trajectories(fleet_module):
    run = fleet_module.run_fleet(4, 1.0, seed=1)
    assert run.steps == 1000 and not run.saturated.any()
    # The joints follow moves of up to 2.8 rad in half a second to within a few milliradians.
    assert np.all(run.max_error < 5e-3), run.max_error
    assert np.all(run.rms_error < 1e-3), run.rms_error
    assert np.all(run.rms_speed_error < 0.05), run.rms_speed_error
    assert run.controller_seconds > 0 and run.physics_seconds > 0


@needs_mujoco
def test_the_model_based_feed_forward_is_what_makes_the_tracking_tight(fleet_module):
    # A wrong sign or a misplaced joint in the feed-forward would leave the feedback alone to carry
    # the arms (or fight it): the error would be no smaller than without any feed-forward.
    errors = {mode: fleet_module.run_fleet(4, 1.0, seed=1, feedforward=mode).max_error
              for mode in ("dynamics", "bias", "none")}
    assert np.all(errors["dynamics"] * 10 < errors["none"]), errors
    assert np.all(errors["dynamics"] * 10 < errors["bias"]), errors


@needs_mujoco
@pytest.mark.parametrize("arms", [1, 5, 26])
def test_every_arm_gets_its_joints_and_motors_in_order(fleet_module, arms):
    # 26 arms make 5 rows of 5 and a last row of 1, whose copy and motors carry their own names.
    fleet = fleet_module.load_fleet(arms)
    assert fleet.model.nu == fleet.model.nq == 2 * arms
    assert fleet.qpos.shape == fleet.ctrl.shape == (arms, 2)
    assert np.array_equal(fleet.lower, np.broadcast_to([-30.0, -10.0], (arms, 2)))
    assert np.array_equal(fleet.upper, np.broadcast_to([30.0, 10.0], (arms, 2)))
    # The views are MuJoCo's own buffers: what the controller writes is what the motors get.
    fleet.ctrl[-1, 1] = 1.5
    assert fleet.data.ctrl[-1] == 1.5


SHOULDER_MOTOR = '<motor name="shoulder" joint="shoulder" gear="1" ctrlrange="-30 30"/>'
ELBOW_MOTOR = '<motor name="elbow" joint="elbow" gear="1" ctrlrange="-10 10"/>'


@pytest.fixture
def edit_model(fleet_module, tmp_path, monkeypatch):
    """Points the example at a copy of the model with the given replacements made."""

    def edit(*replacements):
        text = fleet_module.MODEL_PATH.read_text()
        for old, new in replacements:
            assert old in text
            text = text.replace(old, new)
        edited = tmp_path / "arm_fleet.xml"
        edited.write_text(text)
        monkeypatch.setattr(fleet_module, "MODEL_PATH", edited)

    return edit


@needs_mujoco
@pytest.mark.parametrize("replacements", [
    [(SHOULDER_MOTOR, "@"), (ELBOW_MOTOR, SHOULDER_MOTOR), ("@", ELBOW_MOTOR)],   # motors swapped
    [('gear="1" ctrlrange="-10 10"', 'gear="2" ctrlrange="-10 10"')],             # a geared elbow
    [('<joint name="elbow"/>', '<joint name="elbow" type="slide"/>')],             # a sliding forearm
])
def test_a_model_the_views_would_misread_is_refused(fleet_module, edit_model, replacements):
    edit_model(*replacements)
    with pytest.raises(ValueError, match="does not give one unit-gear motor per hinge joint"):
        fleet_module.load_fleet(3)


@needs_mujoco
def test_a_motor_without_a_control_range_gets_no_output_limit(fleet_module, edit_model):
    edit_model((ELBOW_MOTOR, ELBOW_MOTOR.replace(' ctrlrange="-10 10"', "")))
    fleet = fleet_module.load_fleet(2)
    assert np.array_equal(fleet.lower, [[-30.0, -np.inf]] * 2)
    assert np.array_equal(fleet.upper, [[30.0, np.inf]] * 2)


@needs_mujoco
@needs_matplotlib
def test_the_command_line_reports_and_draws(tmp_path):
    result = run_example(tmp_path, "--arms", "3", "--seconds", "0.3", "--plot", "fleet")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "MuJoCo fleet: 3 two-link arms, 0.3 s at 1000 Hz (300 physics steps)" in out
    for line in ("shoulder", "elbow", "wall time per step: controller", "controller share of controller + physics"):
        assert line in out
    picture = tmp_path / "fleet.png"
    assert f"picture written to {Path('fleet.png')}" in out
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    "args, message",
    [
        (["--arms", "0"], "--arms: must be finite and > 0, got 0"),
        (["--arms", "2.5"], "--arms: invalid int value: '2.5'"),
        (["--seconds", "nan"], "--seconds: must be finite and > 0, got nan"),
        (["--seconds", "0.0001"], "--seconds: must be at least one physics step (0.001 s)"),
        (["--feedforward", "gravity"], "invalid choice: 'gravity'"),
        (["--plot", "missing/dir/x.png"], "the directory missing/dir does not exist"),
        (["--plot", "."], "give the name of a file, not of a directory"),
        (["--plot", "x.png", "--no-plot"], "not allowed with argument"),
    ],
)
def test_bad_arguments_are_refused_before_any_simulation(tmp_path, args, message):
    result = run_example(tmp_path, *args)
    assert result.returncode == 2, result.stderr
    assert message in result.stderr
    assert "MuJoCo fleet:" not in result.stdout
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "missing, args, hint",
    [("mujoco", ["--no-plot"], "needs mujoco: pip install 'tesk[mujoco]'"),
     ("matplotlib", [], "the picture needs matplotlib: pip install 'tesk[plot]'")],
)
def test_a_missing_extra_is_named_with_its_install_command(tmp_path, missing, args, hint):
    result = run_example(tmp_path, "--arms", "1", "--seconds", "0.01", *args,
                         prelude=f"sys.modules[{missing!r}] = None")
    assert result.returncode == 2
    assert hint in result.stderr
    assert "MuJoCo fleet:" not in result.stdout
