"""Shared fixtures: the module, a guard for its namespace, a reference-count checker and a mypy run."""

import gc
import subprocess
import sys

import numpy as np
import pytest

pytest.register_assert_rewrite("helpers")

import tesk.servon as servon_module

from .leaks import block_growth


@pytest.fixture
def servon():
    return servon_module


@pytest.fixture
def restore_namespace():
    """Lets a test rebind or delete module globals (np, reconstruction functions); restores them."""
    saved = dict(vars(servon_module))
    yield vars(servon_module)
    namespace = vars(servon_module)
    for name in list(namespace):
        if name not in saved:
            del namespace[name]
    namespace.update(saved)


def assert_flat(call, *watched, rounds=200):
    """Runs `call` many times; the reference counts of `watched` and the allocated blocks stay flat.

    `call` may raise: failing paths must not leak either. A warm-up round lets caches settle.
    """

    def run(n):
        for _ in range(n):
            try:
                call()
            except Exception:
                pass

    run(20)
    gc.collect()
    counts = [sys.getrefcount(obj) for obj in watched]
    # A little slack for interpreter-internal caches (freelists, interned strings).
    growth = block_growth(lambda: run(rounds), rounds // 4)
    assert [sys.getrefcount(obj) for obj in watched] == counts
    assert growth[-1] <= rounds // 4, f"allocated blocks grown by each round of {rounds} calls: {growth}"


@pytest.fixture
def flat():
    return assert_flat


@pytest.fixture
def vec():
    """Builds a fresh 1-D float64 array."""
    return lambda *values: np.array(values, dtype=np.float64)


@pytest.fixture
def mypy_strict():
    """Runs mypy --strict on a source text in tmp_path, so that it sees the installed package, not a source tree."""

    def check(tmp_path, source):
        (tmp_path / "usage.py").write_text(source)
        result = subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "usage.py"],
            cwd=tmp_path, capture_output=True, text=True, timeout=600,
        )
        assert result.returncode == 0, result.stdout + result.stderr

    return check
