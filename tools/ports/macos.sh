#!/usr/bin/env bash
# macOS x86-64 and arm64: every native source compiled with `zig c++` (the ziglang package from
# PyPI, which ships macOS's C headers and its own libc++), each with the very flags and
# definitions of this machine's build (read from CMake's compile commands); the two extension
# modules linked as bundles and the C++ tests as programs. NumPy's headers are those of its macOS
# wheels. CPython's are this machine's 3.13: no registry here carries a macOS build of CPython, and its pyconfig.h
# is Linux's (the same type sizes, LP64, as macOS; feature macros may differ). Nothing runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/ports/paths.sh
bin=$(tools/ports/tools-venv.sh ziglang cmake ninja numpy)
python=$bin/python
zig=("$python" -m ziglang)

# This machine's compile commands, from a configure of the whole package.
commands=$root/build-commands
"$bin/cmake" -S . -B "$commands" -G Ninja -DCMAKE_MAKE_PROGRAM="$bin/ninja" -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$python" -DTESK_BUILD_TESTS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
host_numpy=$("$python" -c 'import numpy; print(numpy.get_include())')

status=0
for target in x86_64-macos aarch64-macos; do
    case $target in x86_64-*) wheel_platform=macosx_10_13_x86_64 arch=x86_64;; *) wheel_platform=macosx_11_0_arm64 arch=arm64;; esac
    numpy_dir=$cache/numpy-$arch
    if [ ! -d "$numpy_dir/numpy" ]; then
        "$python" -m pip download --disable-pip-version-check -q --no-deps --only-binary=:all: \
            --platform "$wheel_platform" --python-version 3.13 -d "$numpy_dir/wheel" numpy 2>&1 | grep -v '^WARNING: Location' || true
        "$python" -m zipfile -e "$numpy_dir"/wheel/numpy-*.whl "$numpy_dir"
    fi
    out=$root/build-$target
    rm -rf "$out" && mkdir -p "$out"
    # One compile per entry: the compiler replaced by zig's for the target, NumPy's headers by the
    # wheel's; on arm64 the AVX2 translation units are not part of the build (as CMake decides there).
    "$python" - "$commands/compile_commands.json" "$target" "$host_numpy" "$numpy_dir/numpy/_core/include" "$out" \
        > "$out/commands.sh" <<'PY'
import json, shlex, sys
commands, target, host_numpy, numpy, out = sys.argv[1:]
for n, entry in enumerate(json.load(open(commands))):
    args = shlex.split(entry["command"])[1:]
    if target.startswith("aarch64") and ("-mavx2" in args or any("_avx2_" in a for a in args)):
        continue
    # GCC's own options (CMake gives them to GCC only) and the AVX2 build's definition on arm64.
    args = [a for a in args if a != "-fno-tree-sink"
            and not (target.startswith("aarch64") and a == "-DTESK_HAVE_AVX2")]
    i = args.index("-o")
    args[i + 1] = f"{out}/{n}.o"
    args = [a.replace(host_numpy, numpy) for a in args if not a.startswith(("-MD", "-MT", "-MF"))]
    args = [a for j, a in enumerate(args) if not (j and args[j - 1] in ("-MT", "-MF"))]
    part = entry["output"].split("CMakeFiles/")[-1].split(".dir/")[0]
    print("run", *map(shlex.quote, [part, entry["file"], f"{n}.o", entry["directory"], *args]))
PY
    # The compiles run side by side; each leaves its object or its log's errors.
    run() {
        local part=$1 file=$2 object=$3 directory=$4
        shift 4
        while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
        echo "$part $object ${file#"$PWD"/}" >> "$out/objects.txt"
        (cd "$directory" && "${zig[@]}" c++ -target "$target" "$@") > "$out/$object.log" 2>&1 &
    }
    # shellcheck disable=SC1091
    . "$out/commands.sh"
    wait
    built=0 failed=0
    while read -r part object file; do
        if [ -s "$out/$object" ]; then
            built=$((built + 1))
        else
            failed=$((failed + 1))
            echo "macos $target: FAILED $file" >&2
            grep -m 3 -E 'error' "$out/$object.log" >&2 || head -n 3 "$out/$object.log" >&2
        fi
    done < "$out/objects.txt"
    echo "macos $target: $built sources compiled, $failed failed"
    [ "$failed" -eq 0 ] || { status=1; continue; }

    # The modules as macOS bundles (CPython's symbols are resolved when the interpreter loads
    # them) and the C++ tests as programs: a link, no run.
    objects_of() { awk -v pattern="$1" '$1 ~ pattern {print dir "/" $2}' dir="$out" "$out/objects.txt"; }
    mapfile -t core < <(objects_of '^tesk_core')
    mapfile -t kernel < <(objects_of '^(tesk_loops_|tesk_control_kernel$)')
    linked=()
    link() {
        local name=$1
        shift
        if "${zig[@]}" c++ -target "$target" "$@" -o "$out/$name" > "$out/$name.log" 2>&1; then
            linked+=("$name")
        else
            echo "macos $target: linking $name FAILED" >&2; head -n 5 "$out/$name.log" >&2; status=1
        fi
    }
    bundle=(-shared -Wl,-undefined,dynamic_lookup)
    link servon.so "${bundle[@]}" $(objects_of '^servon$') "${core[@]}"
    link _control.so "${bundle[@]}" $(objects_of '^_control$') "${kernel[@]}" "${core[@]}"
    link test_kernels $(objects_of '^test_kernels$') "${kernel[@]}" "${core[@]}"
    link test_buffer_format $(objects_of '^test_buffer_format$')
    echo "macos $target: linked ${linked[*]}"
done
exit $status
