#!/usr/bin/env bash
# Windows AMD64: the Python-free core, the control kernel and the C++ tests cross-compiled with
# mingw-w64 and run under wine, the kernel hashes of each instruction set beside the native
# build's table (tests/core/kernel_hashes.txt). The extension modules need CPython's Windows
# headers and import library, which neither Debian nor PyPI carries: they are not built here.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD/build/ports
build=$root/build-windows

need=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
command -v wine >/dev/null || need+=(wine64)
[ ${#need[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null
bin=$(tools/ports/tools-venv.sh cmake ninja)
# wine's own prefix, made once and quietly; no display is needed for console programs.
export WINEPREFIX=$root/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1 || true

echo "windows: building with $(x86_64-w64-mingw32-g++-posix --version | head -n1)"
"$bin/cmake" -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_MAKE_PROGRAM="$bin/ninja" \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/tools/ports/toolchains/x86_64-w64-mingw32.cmake" \
    -DTESK_PYTHON_MODULES=OFF -DTESK_BUILD_TESTS=ON >/dev/null
"$bin/cmake" --build "$build" -- -j"$(nproc)" | grep -E "warning|error" || true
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
exit $status
