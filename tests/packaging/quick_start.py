"""Runs the code blocks of the README's Quick start section, each in a fresh interpreter.

    python tests/packaging/quick_start.py README.md

The blocks run with the interpreter that runs this script, one subprocess per block, as a reader
pasting them one at a time would; the script stops at the first block that fails. It first prints
where `tesk` was imported from, so that a caller can tell an installed package from a source tree.
It needs nothing beyond the standard library, so it runs in any environment tesk is installed in.
"""

import re
import subprocess
import sys
import textwrap
from pathlib import Path

SECTION = "Quick start"
# A fenced python block, at any indentation (blocks inside list items are indented).
BLOCK = re.compile(r"^(?P<indent>[ \t]*)```python[ \t]*\n(?P<body>.*?)^(?P=indent)```[ \t]*$", re.M | re.S)


def quick_start_blocks(readme_text: str) -> list[str]:
    """The python blocks of the Quick start section, its subsections included, dedented."""
    heading = re.search(rf"^## {re.escape(SECTION)}[ \t]*$", readme_text, re.M)
    if heading is None:
        raise ValueError(f"the README has no '## {SECTION}' section")
    following = re.compile(r"^## ", re.M).search(readme_text, heading.end())
    section = readme_text[heading.end():following.start() if following else len(readme_text)]
    return [textwrap.dedent(match["body"]) for match in BLOCK.finditer(section)]


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        print("usage: quick_start.py README.md", file=sys.stderr)
        return 2
    blocks = quick_start_blocks(Path(argv[0]).read_text(encoding="utf-8"))
    if not blocks:
        print(f"the README's {SECTION} section has no python blocks", file=sys.stderr)
        return 1
    location = subprocess.run([sys.executable, "-c", "import tesk; print(tesk.__file__)"],
                              capture_output=True, text=True)
    if location.returncode != 0:
        print(location.stderr, file=sys.stderr, end="")
        return 1
    print(f"tesk from {location.stdout.strip()}")
    for number, block in enumerate(blocks, 1):
        print(f"--- block {number} of {len(blocks)}", flush=True)
        if subprocess.run([sys.executable, "-c", block]).returncode != 0:
            print(f"block {number} failed:\n{block}", file=sys.stderr)
            return 1
    print(f"all {len(blocks)} blocks ran")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
