"""The distribution: `make wheel`'s sdist and manylinux wheel, and the wheel installed with no compiler.

The fixture runs `make wheel`, which rebuilds dist/ only when a source has changed since the last
build, so a suite run after an unchanged one reuses it.
"""

import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

from .quick_start import quick_start_blocks

ROOT = Path(__file__).resolve().parents[2]
QUICK_START = Path(__file__).with_name("quick_start.py")
COMPILERS = ("gcc", "g++", "cc", "c++", "clang", "clang++", "cmake", "ninja")
# The sanitizer run preloads its runtime into every process; a build or a fresh interpreter must
# not inherit it, nor the outer make's job server (whose descriptors do not survive into ours).
INHERITED_ONLY_BY_US = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC",
                        "MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PYTHONPATH", "CC", "CXX")


def clean_environment(**overrides):
    env = {key: value for key, value in os.environ.items() if key not in INHERITED_ONLY_BY_US}
    env.update(overrides)
    return env


@pytest.fixture(scope="module")
def dist():
    """The sdist and the repaired wheel of this tree, built by `make wheel` when out of date."""
    if shutil.which("make") is None:
        pytest.fail("make wheel needs make on the PATH")
    # The interpreter this suite runs on made the venv that make wheel builds in: passing it keeps
    # make from finding another and remaking that venv under the running suite.
    # The venv running the suite builds it too (its wheel tools go there), whichever the interpreter.
    venv = [f"VENV={sys.prefix}"] if sys.prefix != sys.base_prefix else []
    result = subprocess.run(["make", "wheel", f"PYTHON={sys._base_executable}", *venv], cwd=ROOT,
                            env=clean_environment(), capture_output=True, text=True, timeout=1800)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-4000:]
    wheels = sorted((ROOT / "dist").glob("tesk-*.whl"))
    sdists = sorted((ROOT / "dist").glob("tesk-*.tar.gz"))
    assert len(wheels) == 1 and len(sdists) == 1, (wheels, sdists)
    return wheels[0], sdists[0]


def test_the_wheel_is_tagged_manylinux_and_carries_both_modules_and_their_stubs(dist):
    wheel, _ = dist
    version = "%d%d" % sys.version_info[:2]   # the interpreter running the suite built it
    assert re.fullmatch(rf"tesk-[\w.]+-cp{version}-cp{version}-manylinux_2_\d+_x86_64\.whl", wheel.name), wheel.name
    names = set(zipfile.ZipFile(wheel).namelist())
    for module in ("servon", "_control"):
        assert f"tesk/{module}.cpython-{version}-x86_64-linux-gnu.so" in names
    for stub in ("tesk/py.typed", "tesk/servon.pyi", "tesk/_control.pyi", "tesk/control/__init__.py"):
        assert stub in names
    # auditwheel grafts no library: the extensions need only what every manylinux system has.
    assert not any(".libs/" in name for name in names), sorted(names)


def test_the_sdist_holds_every_tracked_source_and_nothing_built(dist):
    _, sdist = dist
    with tarfile.open(sdist) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    tracked = subprocess.run(["git", "ls-files", "native", "src", "CMakeLists.txt", "pyproject.toml", "README.md"],
                             cwd=ROOT, capture_output=True, text=True, check=True).stdout.split()
    assert any(name.startswith("native/") for name in tracked)   # git did list the sources
    assert set(tracked) <= names, sorted(set(tracked) - names)
    built = [name for name in names
             if re.match(r"(\.venv|\.venv-[\w.]+|build|dist)(/|$)", name) or name.endswith(".so")
             or "__pycache__" in name]
    assert built == []


def test_the_wheel_installs_without_a_compiler_and_runs_the_quick_start(dist, tmp_path):
    wheel, _ = dist
    venv = tmp_path / "venv"
    subprocess.run([sys._base_executable, "-m", "venv", str(venv)], check=True, env=clean_environment(),
                   capture_output=True, timeout=300)
    python = venv / "bin" / "python"
    # Nothing but the fresh venv's own bin on the PATH: no compiler, no CMake, no Ninja.
    env = clean_environment(PATH=str(venv / "bin"))
    assert [tool for tool in COMPILERS if shutil.which(tool, path=env["PATH"])] == []
    # --only-binary: NumPy too must come as a wheel; nothing may be built from source.
    install = subprocess.run([str(python), "-m", "pip", "install", "--disable-pip-version-check",
                              "--only-binary=:all:", str(wheel)],
                             cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert install.returncode == 0, install.stdout[-4000:] + install.stderr[-4000:]
    # Run from an empty directory, so that `tesk` can only come from the installed wheel.
    work = tmp_path / "work"
    work.mkdir()
    result = subprocess.run([str(python), str(QUICK_START), str(ROOT / "README.md")],
                            cwd=work, env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    location = re.search(r"^tesk from (.*)$", result.stdout, re.M)[1]
    assert Path(location).is_relative_to(venv), location
    assert re.search(r"^all [1-9]\d* blocks ran$", result.stdout, re.M), result.stdout


def test_the_quick_start_blocks_are_found_in_the_section_and_its_subsections():
    readme = ("# t\n\n## Install\n\n```python\nskipped()\n```\n\n## Quick start\n\n```python\nfirst()\n```\n"
              "\n```sh\nnot python\n```\n\n### Deeper\n\n- item:\n\n  ```python\n  if x:\n      nested()\n  ```\n"
              "\n## Next\n\n```python\nafter()\n```\n")
    assert quick_start_blocks(readme) == ["first()\n", "if x:\n    nested()\n"]
    with pytest.raises(ValueError, match="no '## Quick start' section"):
        quick_start_blocks("# t\n## Install\n")
