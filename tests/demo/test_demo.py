"""The demo's command line: arguments, the pictures it writes, the checkpoint check and its exit status."""

import importlib.util
import re
import subprocess
import sys

import pytest

from tesk.demo.sections import SECTIONS

needs_matplotlib = pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None, reason="needs matplotlib")

QUICK = ["load", "noise", "--axes", "2"]  # two short joint sections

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
        (["--axes", "0"], "--axes: must be at least 1, got 0"),
        (["--axes", "many"], "expected a positive integer, got 'many'"),
        (["windup"], "no section 'windup'; the sections are saturation, load,"),
        (["--plot", "x.png", "--no-plot"], "not allowed with argument"),
        (["--plot", "missing/dir/x.png"], "the directory missing/dir does not exist"),
        (["--plot", "."], "give the name of a file, not of a directory"),
        (["--plot", ""], "give the name of a file, not of a directory"),
    ],
)
def test_bad_arguments_are_refused_before_any_simulation(tmp_path, args, message):
    result = run_demo(tmp_path, *args, prelude=WITHOUT_MATPLOTLIB)
    assert_refused_before_running(result, message)
    assert list(tmp_path.iterdir()) == []


def test_help_lists_every_section_and_how_to_run_a_subset(tmp_path):
    result = run_demo(tmp_path, "--help")
    assert result.returncode == 0
    for name, module in SECTIONS.items():
        assert f"  {name}  " in result.stdout and module.CLAIM[:40] in " ".join(result.stdout.split())
    assert "python -m tesk.demo noise dropout" in result.stdout
    assert "--plot" in result.stdout and "--no-plot" in result.stdout and "multi-page PDF" in result.stdout


def test_without_matplotlib_the_hint_names_this_interpreter(tmp_path):
    result = run_demo(tmp_path, *QUICK, prelude=WITHOUT_MATPLOTLIB)
    assert result.returncode == 2
    assert f"{sys.executable} -m pip install matplotlib" in result.stderr
    assert "make demo" in result.stderr and "--no-plot" in result.stderr
    assert result.stdout == "" and list(tmp_path.iterdir()) == []


def test_a_subset_runs_in_the_order_of_the_list_without_matplotlib_and_writes_nothing(tmp_path):
    result = run_demo(tmp_path, "noise", "load", "--axes", "2", "--no-plot", prelude=WITHOUT_MATPLOTLIB)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "sections: load, noise" in out
    assert out.index(SECTIONS["load"].TITLE) < out.index(SECTIONS["noise"].TITLE)
    assert SECTIONS["saturation"].TITLE not in out
    assert "resumed: identical to the whole run (bit for bit)" in out
    assert "pictures" not in out and list(tmp_path.iterdir()) == []


def test_a_resumed_run_that_differs_fails_the_demo(tmp_path):
    # The restored plant is nudged, as a lossy pickle would leave it.
    prelude = (
        "import pickle, tesk.demo.checkpoint\n"
        "def nudged(data):\n"
        "    pid, plant = pickle.loads(data)\n"
        "    plant.x = plant.x + 1e-12\n"
        "    return pid, plant\n"
        "tesk.demo.checkpoint.pickle = type('P', (), {'dumps': staticmethod(pickle.dumps), 'loads': staticmethod(nudged)})"
    )
    result = run_demo(tmp_path, "load", "--axes", "2", "--no-plot", prelude=prelude)
    assert result.returncode == 1
    assert "resumed: DIFFERS from the whole run" in result.stdout


@needs_matplotlib
@pytest.mark.parametrize(
    "args, written, magic",
    [
        ([], ["tesk-demo-load.png", "tesk-demo-noise.png"], b"\x89PNG"),
        (["--plot", "y"], ["y-load.png", "y-noise.png"], b"\x89PNG"),
        (["--plot", "sub/steps.svg"], ["sub/steps-load.svg", "sub/steps-noise.svg"], b"<?xml"),
        (["--plot", "sub/steps.pdf"], ["sub/steps.pdf"], b"%PDF"),
    ],
)
def test_the_pictures_are_written_where_the_demo_says(tmp_path, args, written, magic):
    (tmp_path / "sub").mkdir()
    result = run_demo(tmp_path, *QUICK, *args)
    assert result.returncode == 0, result.stderr
    assert f"\npictures written: {', '.join(written)}\n" in result.stdout
    for name in written:
        assert (tmp_path / name).read_bytes().startswith(magic)
    assert sorted(p.name for p in tmp_path.rglob("*") if p.is_file()) == sorted(n.split("/")[-1] for n in written)


@needs_matplotlib
def test_a_pdf_has_a_page_per_section(tmp_path):
    result = run_demo(tmp_path, *QUICK, "--plot", "all.pdf")
    assert result.returncode == 0, result.stderr
    assert re.search(rb"/Type /Pages /Kids \[[^]]*\] /Count (\d+)", (tmp_path / "all.pdf").read_bytes())[1] == b"2"


@needs_matplotlib
def test_a_format_matplotlib_cannot_write_is_refused_with_the_ones_it_can(tmp_path):
    result = run_demo(tmp_path, *QUICK, "--plot", "steps.xyz")
    assert_refused_before_running(result, "matplotlib writes no '.xyz' files; use one of")
    assert ".pdf" in result.stderr and ".png" in result.stderr and ".svg" in result.stderr
    assert list(tmp_path.iterdir()) == []
