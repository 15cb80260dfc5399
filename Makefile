# The README's commands. Each one sets up everything it needs on a fresh clone.
#   make demo   build the module into .venv and run the closed-loop demo
#   make test   build the module into .venv and run the whole test suite
#   make bench  build the module into .venv and time compute_control against plain NumPy

VENV := .venv
VENV_PYTHON := $(VENV)/bin/python
STAMP := $(VENV)/.tesk-installed
SOURCES := $(wildcard src/tesk/*.cpp src/tesk/*.hpp src/tesk/*.py src/tesk/*.pyi src/tesk/py.typed) \
           pyproject.toml CMakeLists.txt

# A working Python 3.13: an explicit PYTHON= wins; otherwise the pyenv builds, then the system's.
# (The pyenv shim named python3.13 fails unless PYENV_VERSION names a 3.13, so it is not trusted.)
find_python = $(firstword $(foreach candidate, \
    $(sort $(wildcard $(HOME)/.pyenv/versions/3.13.*/bin/python3.13 \
                      $(shell pyenv root 2>/dev/null)/versions/3.13.*/bin/python3.13)) \
    /usr/bin/python3.13 /usr/local/bin/python3.13, \
    $(shell "$(candidate)" -c 'import sys, venv; assert sys.version_info[:2] == (3, 13)' \
        >/dev/null 2>&1 && echo "$(candidate)")))
PYTHON ?= $(call find_python)

.PHONY: demo test bench clean

$(VENV_PYTHON):
	@test -n "$(PYTHON)" || { echo "No working Python 3.13 found; pass PYTHON=/path/to/python3.13" >&2; exit 1; }
	"$(PYTHON)" -m venv $(VENV)

$(STAMP): $(VENV_PYTHON) $(SOURCES)
	$(VENV_PYTHON) -m pip install --disable-pip-version-check -q ".[test]"
	@touch $@

demo: $(STAMP)
	$(VENV_PYTHON) -m tesk.demo $(ARGS)

test: $(STAMP)
	$(VENV_PYTHON) -m pytest $(ARGS)

bench: $(STAMP)
	$(VENV_PYTHON) benchmarks/bench_compute.py $(ARGS)

clean:
	rm -rf $(VENV) build
