#!/usr/bin/env bash
# Windows AMD64: the Python-free core, the control kernel and the C++ tests cross-compiled with
# mingw-w64 and run under wine, the kernel hashes of each instruction set beside the native
# build's table (tests/core/kernel_hashes.txt). Then every source of the two extension modules
# compiled for Windows too, with the build's own flags, against NumPy's Windows headers (from its
# win_amd64 wheel) and this machine's CPython 3.13 headers: neither Debian nor PyPI carries
# CPython's Windows pyconfig.h or its import library, so the modules are compiled, not linked,
# and that compile checks the code, not the module's Windows configuration.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/ports/paths.sh
build=$root/build-windows

need=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
command -v wine >/dev/null || need+=(wine64)
[ ${#need[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null
bin=$(tools/ports/tools-venv.sh cmake ninja)
# wine's own prefix, made once and quietly; no display is needed for console programs.
export WINEPREFIX=$cache/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1 || true

echo "windows: building with $(x86_64-w64-mingw32-g++-posix --version | head -n1)"
"$bin/cmake" -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_MAKE_PROGRAM="$bin/ninja" \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/tools/ports/toolchains/x86_64-w64-mingw32.cmake" \
    -DTESK_PYTHON_MODULES=OFF -DTESK_BUILD_TESTS=ON >/dev/null
if ! "$bin/cmake" --build "$build" -- -j"$(nproc)" > "$build/build.log" 2>&1; then
    tail -n 40 "$build/build.log" >&2; exit 1
fi
grep -E "warning" "$build/build.log" || true
echo "windows: built $(cd "$build" && ls *.exe *.a 2>/dev/null | tr '\n' ' ')"

wine "$build/test_buffer_format.exe" | tr -d '\r'
expected=$(grep -v '^#' tests/core/kernel_hashes.txt)
status=0
for isa in generic avx2; do
    hashes=$(TESK_DISPATCH=$isa wine "$build/test_kernels.exe" | tr -d '\r') || { echo "windows: test_kernels failed for $isa" >&2; status=1; continue; }
    echo "$hashes" | sed "s/^/  windows $isa  /"
    if [ "$(grep -v '^target:' <<<"$hashes")" = "$expected" ]; then
        echo "windows: $isa kernel hashes equal the native table"
    else
        echo "windows: $isa kernel hashes DIFFER from tests/core/kernel_hashes.txt" >&2; status=1
    fi
done

# The modules' sources, with the flags of this machine's build (CMake's compile commands).
commands=$root/build-commands
python=$bin/python
"$bin/python" -m pip show -q numpy >/dev/null 2>&1 || "$bin/python" -m pip install -q --disable-pip-version-check numpy
"$bin/cmake" -S . -B "$commands" -G Ninja -DCMAKE_MAKE_PROGRAM="$bin/ninja" -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$python" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
numpy_dir=$cache/numpy-win_amd64
if [ ! -d "$numpy_dir/numpy" ]; then
    "$python" -m pip download --disable-pip-version-check -q --no-deps --only-binary=:all: \
        --platform win_amd64 --python-version 3.13 -d "$numpy_dir/wheel" numpy 2>&1 | grep -v '^WARNING: Location' || true
    "$python" -m zipfile -e "$numpy_dir"/wheel/numpy-*.whl "$numpy_dir"
fi
objects=$build/modules
mkdir -p "$objects"
compiled=0 failed=0
while IFS=$'\t' read -r file command; do
    if (eval "$command") > "$objects/$(basename "$file").log" 2>&1; then
        compiled=$((compiled + 1))
    else
        failed=$((failed + 1)); status=1
        echo "windows: FAILED ${file#"$PWD"/}" >&2; grep -m 3 error "$objects/$(basename "$file").log" >&2 || true
    fi
done < <("$python" - "$commands/compile_commands.json" "$("$python" -c 'import numpy; print(numpy.get_include())')" \
            "$numpy_dir/numpy/_core/include" "$objects" <<'PY'
import json, shlex, sys
commands, host_numpy, numpy, out = sys.argv[1:]
for entry in json.load(open(commands)):
    if "/servon.dir/" not in entry["output"] and "/_control.dir/" not in entry["output"]:
        continue
    args = shlex.split(entry["command"])[1:]
    args = [a.replace(host_numpy, numpy) for a in args if a not in ("-fPIC", "-fno-tree-sink")]
    args[args.index("-o") + 1] = f"{out}/{entry['file'].rsplit('/', 1)[-1]}.o"
    print(entry["file"], "cd " + shlex.quote(entry["directory"]) + " && x86_64-w64-mingw32-g++-posix "
          + " ".join(map(shlex.quote, args)), sep="\t")
PY
)
echo "windows: $compiled sources of the modules compiled, $failed failed (not linked: no CPython import library for Windows here)"
exit $status
