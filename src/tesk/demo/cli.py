"""The demo's command line."""

from __future__ import annotations

import argparse
import os
import shlex
import sys
from collections.abc import Sequence
from pathlib import Path

import numpy as np
from numpy.typing import NDArray

from tesk.demo.picture import write_picture
from tesk.demo.plants import DEFAULT_PICTURE, DT, GRID, plural
from tesk.demo.sections import sections

Array = NDArray[np.float64]

# --- command line ---------------------------------------------------------------------------


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


PICTURE_HELP = (
    f"write the picture to PATH (default: {DEFAULT_PICTURE} in the working directory). The suffix picks "
    "the format: .png, .pdf, .svg, .eps, .ps, .jpg, .tif, .webp and the others matplotlib writes; "
    "a PATH without a suffix gets .png. Needs matplotlib."
)


def parse_args(argv: Sequence[str] | None) -> tuple[argparse.ArgumentParser, argparse.Namespace]:
    parser = argparse.ArgumentParser(
        prog="python -m tesk.demo",
        description="Closed-loop simulation of robot joints and heating zones with the tesk controllers at 1 kHz.",
    )
    parser.add_argument("--steps", type=positive_int, default=3000, help="control periods per run (default: 3000, 3 s)")
    parser.add_argument("--axes", type=positive_int, default=6, help="number of joints (default: 6)")
    parser.add_argument("--seed", type=int, default=7, help="seed of plant parameters and set-points (default: 7)")
    picture = parser.add_mutually_exclusive_group()
    picture.add_argument("--plot", metavar="PATH", default=DEFAULT_PICTURE, help=PICTURE_HELP)
    picture.add_argument("--no-plot", action="store_true", help="do not draw the picture (no matplotlib needed)")
    return parser, parser.parse_args(argv)


def picture_path(text: str) -> Path | str:
    """The file the picture goes to (text, with .png added when it has no suffix), or why there is none.

    Checked before any simulation runs, by opening the file for appending and removing it again
    if it was not there before.
    """
    if not text or text.endswith(os.sep) or Path(text).is_dir():
        return f"--plot {text!r}: give the name of a file, not of a directory"
    path = Path(text)
    if not path.suffix:
        path = path.with_name(path.name + ".png")
    if not path.parent.exists():
        return f"--plot {text}: the directory {path.parent} does not exist"
    if not path.parent.is_dir():
        return f"--plot {text}: {path.parent} is not a directory"
    existed = path.exists()
    try:
        with open(path, "ab"):
            pass
    except OSError as error:
        return f"--plot {text}: cannot write {path} ({error.strerror or error})"
    if not existed:
        path.unlink()
    return path


def format_problem(path: Path) -> str | None:
    """Whether matplotlib can write the format that path's suffix names (matplotlib must import)."""
    from matplotlib.figure import Figure

    formats = Figure().canvas.get_supported_filetypes()
    if path.suffix[1:].lower() in formats:
        return None
    return f"--plot {str(path)}: matplotlib writes no {path.suffix!r} files; use one of " + ", ".join(
        f".{name}" for name in sorted(formats)
    )


def matplotlib_missing() -> str:
    python = shlex.quote(sys.executable)
    return (
        f"The demo draws its picture with matplotlib, which this Python ({sys.executable}) does not have.\n"
        f"Install it into this same environment with\n"
        f"    {python} -m pip install matplotlib\n"
        f"or, from a clone of tesk, run the demo with `make demo`, which installs it into .venv.\n"
        f"To run without the picture, pass --no-plot."
    )


def has_matplotlib() -> bool:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def main(argv: Sequence[str] | None = None) -> int:
    parser, args = parse_args(argv)
    picture = None if args.no_plot else picture_path(args.plot)
    if isinstance(picture, str):
        parser.error(picture)
    if picture is not None:
        if not has_matplotlib():
            print(matplotlib_missing(), file=sys.stderr)
            return 2
        problem = format_problem(picture)
        if problem is not None:
            parser.error(problem)
    print(
        f"tesk demo: {plural(args.axes, 'joint')} and {GRID[0]} x {GRID[1]} heating zones, "
        f"{args.steps} steps at {1 / DT:.0f} Hz ({args.steps * DT:g} s), seed {args.seed}"
    )
    print("Per axis, worst over the set-point steps: rise time (10-90 %), overshoot, settling time (2 % band).")
    print("u is the range of the control signal over the run.")
    results = []
    for run in sections(args):
        section = run(args.steps)
        print(f"\n{section.title}")
        print("\n".join(section.lines))
        results.append(section)
    if picture is not None:
        try:
            write_picture(results, args.steps, picture)
        except OSError as error:
            print(f"\ncould not write the picture to {picture}: {error.strerror or error}", file=sys.stderr)
            return 1
        print(f"\npicture written to {picture}")
    return 1 if any(section.failed for section in results) else 0

