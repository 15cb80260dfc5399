#!/usr/bin/env bash
# Linux aarch64: the package cross-compiled with Debian's g++-aarch64-linux-gnu against Debian
# stable's arm64 CPython 3.13 and NumPy (unpacked into the ports cache, tools/ports/paths.sh), its C++ tests
# and then the servon and control test suites run under qemu-aarch64 with that interpreter.
#   tools/ports/aarch64.sh                     the servon and control suites, one pytest per file
#   tools/ports/aarch64.sh --files FILE...     those test files alike
#   tools/ports/aarch64.sh PYTEST ARGS...      one pytest with those arguments
# The kernel hashes are printed beside the native build's table (tests/core/kernel_hashes.txt).
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/ports/paths.sh
sysroot=$cache/sysroot-arm64
build=$root/build-aarch64
site=$root/aarch64-site     # the built package
tools=$cache/aarch64-tools  # pytest and hypothesis: pure Python, any architecture

need=()
command -v aarch64-linux-gnu-g++ >/dev/null || need+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64 >/dev/null || need+=(qemu-user)
[ ${#need[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null

tools/ports/sysroot.sh trixie arm64 "$sysroot" python3.13 libpython3.13-dev python3-numpy python3-scipy
include=$sysroot/usr/include/python3.13
if ! grep -q SIZEOF_LONG "$include/pyconfig.h"; then   # the multiarch selector of pyconfig.h
    cp "$sysroot/usr/include/aarch64-linux-gnu/python3.13/pyconfig.h" "$include/pyconfig.h"
fi
bin=$(tools/ports/tools-venv.sh cmake ninja)
host_python=$bin/python
# Debian compiles the byte code when it installs; a program under qemu cannot write it into the
# sysroot (qemu maps only paths that exist there), so it is compiled here, by a 3.13 as well.
if [ ! -e "$sysroot/.compiled" ]; then
    "$host_python" -m compileall -q -j 0 -s "$sysroot" -p / "$sysroot/usr/lib/python3.13" \
        "$sysroot/usr/lib/python3/dist-packages" "$sysroot/usr/lib/aarch64-linux-gnu/python3-numpy" >/dev/null || true
    touch "$sysroot/.compiled"
fi
if [ ! -d "$tools/control" ]; then
    target=(--disable-pip-version-check -q --target "$tools" --only-binary=:all:
            --platform manylinux2014_aarch64 --python-version 3.13)
    "$host_python" -m pip install "${target[@]}" pytest hypothesis 2>&1 | grep -v "^WARNING: Location" || true
    # Extras the tests use that are pure Python; NumPy and SciPy are the sysroot's own.
    "$host_python" -m pip install "${target[@]}" --upgrade --no-deps tqdm control 2>&1 | grep -v "^WARNING: Location" || true
fi

# The target interpreter, for the tests (CMake runs it through the toolchain's emulator). qemu
# hands it this wrapper as its argv[0], so that sys.executable is the wrapper and a test's
# subprocess interpreter runs under qemu too (this machine registers no binfmt handler).
python=$cache/aarch64-python3.13
printf '#!/bin/sh\nexec qemu-aarch64 -L "%s" -0 "$0" "%s/usr/bin/python3.13" "$@"\n' "$sysroot" "$sysroot" > "$python"
chmod +x "$python"
numpy_include=$sysroot$("$python" -c 'import numpy; print(numpy.get_include())')

echo "aarch64: building with $(aarch64-linux-gnu-g++ --version | head -n1)"
"$bin/cmake" -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/tools/ports/toolchains/aarch64-linux-gnu.cmake" -DTESK_SYSROOT="$sysroot" \
    -DCMAKE_POLICY_DEFAULT_CMP0190=NEW \
    -DCMAKE_MAKE_PROGRAM="$bin/ninja" -DTESK_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$sysroot/usr/bin/python3.13" -DPython_INCLUDE_DIR="$include" -DPython_NumPy_INCLUDE_DIR="$numpy_include" >/dev/null
if ! "$bin/cmake" --build "$build" -- -j"$(nproc)" > "$build/build.log" 2>&1; then
    tail -n 40 "$build/build.log" >&2; exit 1
fi
grep -E "warning" "$build/build.log" || true
rm -rf "$site" && mkdir -p "$site"
cp -r src/tesk "$site/"
"$bin/cmake" --install "$build" --prefix "$site" >/dev/null
echo "aarch64: built $(cd "$site" && ls tesk/*.so | tr '\n' ' ')"

echo "aarch64: C++ tests under qemu-aarch64"
qemu-aarch64 -L "$sysroot" "$build/test_buffer_format"
hashes=$(qemu-aarch64 -L "$sysroot" "$build/test_kernels")
echo "$hashes" | sed 's/^/  aarch64  /'
expected=$(grep -v '^#' tests/core/kernel_hashes.txt)
if [ "$hashes" = "$expected" ]; then
    echo "aarch64: kernel hashes equal the native table"
else
    echo "aarch64: kernel hashes DIFFER from tests/core/kernel_hashes.txt:" >&2
    diff <(echo "$expected") <(echo "$hashes") >&2 || true
    exit 1
fi

# The suites. Extras without arm64 packages in the sysroot (scipy, python-control, Dask, ...) are
# skipped by the tests that need them.
export PYTHONPATH="$site:$tools" PYTHONDONTWRITEBYTECODE=1
echo "aarch64: under qemu-aarch64, $("$python" -c 'import sys, numpy; print("Python", sys.version.split()[0], "NumPy", numpy.__version__)')"
if [ "${1:-}" = "--files" ]; then
    shift
    files=("$@")
elif [ $# -gt 0 ]; then
    exec "$python" -m pytest "$@"
else
    files=(tests/servon/test_*.py tests/control/test_*.py)
fi
# One pytest per test file, several at a time (pytest-xdist's workers would be subprocesses too).
logs=$root/aarch64-logs
rm -rf "$logs" && mkdir -p "$logs"
printf '%s\n' "${files[@]}" \
    | xargs -P "${TESK_PORTS_JOBS:-6}" -I{} sh -c \
        '"$1" -m pytest -q -p no:cacheprovider -rfE "$2" > "$3/$(echo "$2" | tr / _).log" 2>&1; true' _ "$python" {} "$logs"
failed=0
for log in "$logs"/*.log; do
    name=$(basename "$log" .log | sed 's|_|/|; s|_|/|')
    summary=$(grep -E '^(=+ )?[0-9]+ (passed|failed|skipped|error)|^(=+ )?no tests ran|[0-9]+ (passed|failed|errors?)' "$log" | tail -n1 | sed 's/=//g; s/^ *//')
    printf '  %-44s %s\n' "$name" "${summary:-no summary (see $log)}"
    grep -q -E '[0-9]+ (failed|errors?)' <<<"$summary" && failed=1
done
grep -h '^FAILED\|^ERROR' "$logs"/*.log | sed 's/^/  /' > "$logs/failures.txt" || true
echo "aarch64: $(wc -l < "$logs/failures.txt") failing tests, listed in $logs/failures.txt"
exit $failed
