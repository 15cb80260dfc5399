"""The saturation section of the demo: its comparison, its table and its panels."""

import importlib.util

import numpy as np
import pytest

from tesk import demo_saturation


@pytest.fixture(scope="module")
def comparisons():
    return demo_saturation.run_saturation(steps=1500, axes=3)


def test_anti_windup_beats_clipping_in_user_code(comparisons):
    joints, heaters = comparisons
    for c in comparisons:
        clipped = max(m.overshoot for m in c.clipped.metrics)
        limited = max(m.overshoot for m in c.limited.metrics)
        assert limited < clipped / 3, c.loops.title
        assert np.max(np.abs(c.limited.integrals)) < np.max(np.abs(c.clipped.integrals))
    # Both stay within the actuator's range; the heaters never get negative power.
    assert np.all(np.abs(joints.limited.controls) <= demo_saturation.TORQUE_LIMIT)
    assert heaters.clipped.controls.min() >= 0.0 and heaters.limited.controls.min() >= 0.0


def test_table_and_entry_point(comparisons, capsys):
    demo_saturation.print_saturation_table(comparisons)
    text = capsys.readouterr().out
    assert demo_saturation.CLIPPED in text and demo_saturation.LIMITED in text
    assert demo_saturation.main(["--steps", "300", "--axes", "2"]) == 0


@pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None, reason="matplotlib is not installed")
def test_panels_are_drawn_on_given_axes(comparisons, tmp_path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(3, 1)
    demo_saturation.draw_saturation_panels(axes, comparisons[0])
    assert all(len(ax.lines) >= 2 for ax in axes)
    plt.close(figure)
    demo_saturation.write_saturation_plot(comparisons, str(tmp_path / "panels.png"))
    assert (tmp_path / "panels.png").stat().st_size > 10_000
