# The README's commands. Each one sets up everything it needs on a fresh clone.
#   make demo   build the module into .venv and run the closed-loop demo
#   make test   build the module into .venv and run the whole test suite
#   make bench  build the module into .venv, time compute_control against plain NumPy and
#               report resident memory over a million calls of each type
#   make sanitize  build with AddressSanitizer and UBSan into .venv-sanitize and run the whole
#                  suite and the C++ parser test under them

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

# The sanitizer build: its own virtual environment and build directories.
SAN_VENV := .venv-sanitize
SAN_PYTHON := $(SAN_VENV)/bin/python
SAN_STAMP := $(SAN_VENV)/.tesk-installed
SAN_CTEST_DIR := build/ctest-sanitize
# The interpreter itself is not instrumented, so the ASan runtime must be loaded first; object
# use-after-free is only visible with the plain malloc allocator; the interpreter leaks at exit.
SAN_ENV := LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so):$$($(CXX) -print-file-name=libubsan.so)" \
           ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 \
           UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
           PYTHONMALLOC=malloc

.PHONY: demo test bench sanitize clean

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
	$(VENV_PYTHON) benchmarks/bench_control.py $(ARGS)
	$(VENV_PYTHON) benchmarks/stress_memory.py $(STRESS_ARGS)

$(SAN_PYTHON):
	@test -n "$(PYTHON)" || { echo "No working Python 3.13 found; pass PYTHON=/path/to/python3.13" >&2; exit 1; }
	"$(PYTHON)" -m venv $(SAN_VENV)

$(SAN_STAMP): $(SAN_PYTHON) $(SOURCES)
	$(SAN_PYTHON) -m pip install --disable-pip-version-check -q cmake ninja
	$(SAN_PYTHON) -m pip install --disable-pip-version-check -q ".[test]" \
	    -Cbuild-dir=build/sanitize/{wheel_tag} -Ccmake.build-type=RelWithDebInfo \
	    -Ccmake.define.TESK_SANITIZE=ON
	@touch $@

sanitize: $(SAN_STAMP)
	$(SAN_VENV)/bin/cmake -S . -B $(SAN_CTEST_DIR) -G Ninja -DPython_EXECUTABLE="$(abspath $(SAN_PYTHON))" \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESK_SANITIZE=ON -DTESK_BUILD_TESTS=ON
	$(SAN_VENV)/bin/cmake --build $(SAN_CTEST_DIR)
	cd $(SAN_CTEST_DIR) && ASAN_OPTIONS=halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	    "$(abspath $(SAN_VENV))/bin/ctest" --output-on-failure
	$(SAN_ENV) $(SAN_PYTHON) -m pytest $(ARGS)

clean:
	rm -rf $(VENV) $(SAN_VENV) build
