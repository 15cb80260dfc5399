"""The documentation's pages: every python block of a page runs, in order, in one namespace (a
page's later blocks may use what its earlier ones made), and the README links to pages that exist."""

import os
import pathlib
import re

import matplotlib
import pytest

ROOT = pathlib.Path(__file__).parents[2]
DOCS = ROOT / "docs"
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
# The sanitizer build leaves Dask out (its worker processes would not carry the preloaded runtime):
# there a block that imports it is passed over, as tests/control/test_dask.py is skipped.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
DASK_IMPORT = re.compile(r"^\s*(from|import) dask\b", re.M)
PAGES = sorted(path for path in DOCS.rglob("*.md") if "_build" not in path.parts and BLOCK.search(path.read_text()))


def blocks(path):
    return BLOCK.findall(path.read_text())


@pytest.mark.parametrize("page", PAGES, ids=lambda path: str(path.relative_to(DOCS)))
def test_every_python_block_of_the_page_runs(page, tmp_path, monkeypatch):
    matplotlib.use("Agg")
    monkeypatch.chdir(tmp_path)  # a block that writes a file writes it here
    namespace = {"__name__": "__docs__"}
    for number, source in enumerate(blocks(page), 1):
        if SANITIZED and DASK_IMPORT.search(source):
            continue
        exec(compile(source, f"{page.relative_to(ROOT)} block {number}", "exec"), namespace)


def test_the_readme_links_to_pages_that_exist():
    links = re.findall(r"\]\((docs/[^)#]+)", (ROOT / "README.md").read_text())
    assert links
    assert [link for link in links if not (ROOT / link).is_file()] == []
