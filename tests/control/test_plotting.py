"""The pictures: each plot draws what it says on the axes it is given and returns their figure;
without matplotlib the error names the extra."""

import sys

import numpy as np
import pytest

from tesk.control import PID, Plant, simulate
from tesk.control.tune import fit_fopdt, fit_ipdt, fit_sopdt, robustness

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def fleet():
    pid = PID(kp=[1.0, 2.0, 0.5], ki=0.5, dt=0.1, output_limits=(-1.5, 1.5))
    plant = Plant.fopdt([1.0, 2.0, 0.5], 1.0, 0.3, dt=0.1)
    return pid, plant


def test_simulation_plot_draws_output_setpoint_and_actuator_with_limits():
    pid, plant = fleet()
    result = simulate(pid, plant, 1.0, 80, record=("y", "u", "r"))
    figure = result.plot(loops=[0, 2], limits=pid)
    top, bottom = figure.axes
    assert len(top.lines) == 4  # y and r of two loops
    np.testing.assert_array_equal(top.lines[0].get_ydata(), result.y[:, 0])
    np.testing.assert_array_equal(top.lines[3].get_ydata(), result.r[:, 2])
    limits = sorted({float(line.get_ydata()[0]) for line in bottom.lines[1:] if len(set(line.get_ydata())) == 1})
    assert limits == [-1.5, 1.5]
    # Into given axes: one (the actuator on its twin) or a pair.
    _, ax = plt.subplots()
    assert result.plot(loops=1, ax=ax) is ax.figure
    with pytest.raises(ValueError, match="'y' recorded"):
        simulate(*fleet(), 1.0, 5, record=("u",)).plot()
    with pytest.raises(IndexError, match="out of range"):
        result.plot(loops=7)


def test_robustness_plot_marks_ms_on_the_sensitivity_and_draws_the_circle():
    pid, plant = fleet()
    margins = robustness(pid, plant)
    figure = margins.plot(1)
    left, right = figure.axes
    marker = [line for line in left.lines if line.get_marker() == "o"][0]
    assert marker.get_ydata()[0] == pytest.approx(margins.ms[1])
    assert max(left.lines[0].get_ydata()) == pytest.approx(margins.ms[1], rel=1e-3)
    circle = [line for line in right.lines if line.get_label() == "Ms circle"][0]
    x, y = circle.get_xdata(), circle.get_ydata()
    np.testing.assert_allclose(np.hypot(x + 1, y), 1 / margins.ms[1], rtol=1e-12)


@pytest.mark.parametrize("fitter", [fit_fopdt, fit_sopdt, fit_ipdt])
def test_fit_plot_draws_the_model_through_the_data(fitter):
    t = np.arange(400) * 0.1
    u = np.where(t >= 2, 1.0, 0.0)
    if fitter is fit_ipdt:
        y = 0.3 * np.maximum(t - 2.7, 0)[:, None]
    else:
        y = 2.0 * -np.expm1(-np.maximum(t - 2.7, 0) / 3.0)[:, None]
    fit = fitter(t, u, y)
    figure = fit.plot(t, u, y, 0)
    top = figure.axes[0]
    data, model = top.lines[0].get_ydata(), top.lines[1].get_ydata()
    np.testing.assert_allclose(model, data, atol=1e-3 * np.ptp(data))


def test_without_matplotlib_the_error_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    pid, plant = fleet()
    with pytest.raises(ImportError, match=r"tesk\[plot\]"):
        simulate(pid, plant, 1.0, 5).plot()


def test_the_design_example_draws_its_three_pictures(tmp_path):
    import pathlib
    import subprocess

    script = pathlib.Path(__file__).parents[2] / "examples" / "tune_design.py"
    run = subprocess.run([sys.executable, str(script), "--out", str(tmp_path)], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    assert "reached [ True  True]" in run.stdout
    for name in ("design-fit.png", "design-robustness.png", "design-simulation.png"):
        assert (tmp_path / name).stat().st_size > 10_000
