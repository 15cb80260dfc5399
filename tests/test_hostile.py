"""Hostile Python code in the same process: every case once crashed the interpreter or locked it out.

Each case runs in a fresh interpreter, so a crash shows up as a return code instead of ending the suite.
"""

import subprocess
import sys
import textwrap

import pytest

PICKLE_REFUSAL = "cannot import name PickleError"


def run_hostile(code, *args):
    """Runs `code` in a fresh interpreter with warnings as errors; returns its output lines."""
    done = subprocess.run(
        [sys.executable, "-W", "error", "-c", textwrap.dedent(code), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


# --- objects that Python code replaces and the module formats into messages -------------------


@pytest.mark.parametrize("name", ['b"\\x01" * 64', "10**5000", "1.5", "None"])
def test_pickle_module_name_of_any_type_gives_import_error(name):
    lines = run_hostile(
        f"""
        import sys, types
        import tesk.servon as servon
        fake = types.ModuleType("pickle")
        fake.__name__ = {name}
        sys.modules["pickle"] = fake
        try:
            servon.__pyx_unpickle_PIDController(servon.PIDController, 1, None)
        except ImportError as exc:
            print(exc)
        """
    )
    assert lines == [PICKLE_REFUSAL]
