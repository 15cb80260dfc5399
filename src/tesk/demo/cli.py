"""The demo's command line: which sections run, the report, and where the pictures go."""

from __future__ import annotations

import argparse
import os
import shlex
import sys
import time
from collections.abc import Sequence
from pathlib import Path

from tesk.demo import checkpoint
from tesk.demo.plants import GRID, JOINT_DT, ZONE_DT, make_machines, plural
from tesk.demo.sections import SECTIONS

DEFAULT_PICTURE = "tesk-demo.png"


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def section_list() -> str:
    width = max(len(name) for name in SECTIONS)
    return "\n".join(f"  {name:<{width}}  {module.CLAIM}" for name, module in SECTIONS.items())


PICTURE_HELP = (
    f"where the pictures go (default: {DEFAULT_PICTURE} in the working directory). A .pdf PATH gets one "
    "multi-page PDF, a page per section; any other suffix (.png, .svg, .jpg and the others matplotlib writes) "
    "gets one file per section, PATH's name with -SECTION added (tesk-demo-noise.png). "
    "A PATH without a suffix gets .png. Needs matplotlib."
)


def parse_args(argv: Sequence[str] | None) -> tuple[argparse.ArgumentParser, argparse.Namespace]:
    parser = argparse.ArgumentParser(
        prog="python -m tesk.demo",
        description=(
            "Closed loops of tesk.control on robot joints with torque-limited motors (1 kHz) and on heating "
            "zones with dead time and heaters from 0 to full power (1 Hz), simulated with tesk.control.simulate. "
            "Each section compares variants side by side, prints its numbers and draws one page."
        ),
        epilog=f"sections, in the order they run:\n{section_list()}\n\n"
        "Name sections to run only those, e.g. `python -m tesk.demo noise dropout`.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("sections", nargs="*", metavar="SECTION", help="sections to run (default: all; listed below)")
    parser.add_argument("--axes", type=positive_int, default=6, help="number of robot joints (default: 6)")
    parser.add_argument("--seed", type=int, default=7, help="seed of the plants' deviations and the noise (default: 7)")
    picture = parser.add_mutually_exclusive_group()
    picture.add_argument("--plot", metavar="PATH", default=DEFAULT_PICTURE, help=PICTURE_HELP)
    picture.add_argument("--no-plot", action="store_true", help="draw no pictures (no matplotlib needed)")
    return parser, parser.parse_args(argv)


def picture_base(text: str) -> Path | str:
    """The path the pictures are named after (text, with .png added when it has no suffix), or why there is none."""
    if not text or text.endswith(os.sep) or Path(text).is_dir():
        return f"--plot {text!r}: give the name of a file, not of a directory"
    path = Path(text)
    if not path.suffix:
        path = path.with_name(path.name + ".png")
    if not path.parent.exists():
        return f"--plot {text}: the directory {path.parent} does not exist"
    if not path.parent.is_dir():
        return f"--plot {text}: {path.parent} is not a directory"
    return path


def unwritable(paths: Sequence[Path], text: str) -> str | None:
    """Why one of the files cannot be written, checked by opening it for appending (and removing it if new)."""
    for path in paths:
        existed = path.exists()
        try:
            with open(path, "ab"):
                pass
        except OSError as error:
            return f"--plot {text}: cannot write {path} ({error.strerror or error})"
        if not existed:
            path.unlink()
    return None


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
        f"The demo draws its pictures with matplotlib, which this Python ({sys.executable}) does not have.\n"
        f"Install it into this same environment with\n"
        f"    {python} -m pip install matplotlib\n"
        f"or, from a clone of tesk, run the demo with `make demo`, which installs it into .venv.\n"
        f"To run without the pictures, pass --no-plot."
    )


def has_matplotlib() -> bool:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def main(argv: Sequence[str] | None = None) -> int:
    from tesk.demo.picture import picture_paths, write_pictures

    parser, args = parse_args(argv)
    unknown = [name for name in args.sections if name not in SECTIONS]
    if unknown:
        parser.error(f"no section {unknown[0]!r}; the sections are " + ", ".join(SECTIONS))
    chosen = [name for name in SECTIONS if name in args.sections] if args.sections else list(SECTIONS)
    base = None if args.no_plot else picture_base(args.plot)
    if isinstance(base, str):
        parser.error(base)
    if base is not None:
        if not has_matplotlib():
            print(matplotlib_missing(), file=sys.stderr)
            return 2
        problem = format_problem(base) or unwritable(picture_paths(base, chosen), args.plot)
        if problem is not None:
            parser.error(problem)
    started = time.perf_counter()
    machines = make_machines(args.axes, args.seed)
    rows, cols = GRID
    print(f"tesk demo: {plural(args.axes, 'joint')} at {1 / JOINT_DT:.0f} Hz and {rows} x {cols} heating zones at "
          f"{1 / ZONE_DT:.0f} Hz, seed {args.seed}; sections: {', '.join(chosen)}")
    results = []
    for name in chosen:
        section = SECTIONS[name].run(machines)
        print(f"\n{section.title}\n  {SECTIONS[name].CLAIM}")
        print("\n".join(section.lines))
        results.append(section)
    resumed = checkpoint.check(machines)
    print(f"\n{resumed.line()}")
    if base is not None:
        try:
            written = write_pictures(results, base)
        except OSError as error:
            print(f"\ncould not write the pictures to {base}: {error.strerror or error}", file=sys.stderr)
            return 1
        print(f"\npictures written: {', '.join(str(path) for path in written)}")
    print(f"done in {time.perf_counter() - started:.2f} s")
    return 1 if any(section.failed for section in results) or not resumed.identical else 0
