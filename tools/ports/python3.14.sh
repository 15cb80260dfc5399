#!/usr/bin/env bash
# CPython 3.14 beside this machine's 3.13: Debian testing's amd64 packages of python3.14, its venv
# support and libpython3.14-dev, unpacked with their C library into the ports cache (tools/ports/paths.sh).
# The interpreter is pointed at the sysroot's own dynamic loader and libraries (patchelf), so it
# runs here although its C library is newer than this machine's; what it builds and the programs
# it starts (cmake, the compiler) are this machine's own. Then
#   make test PYTHON=<that python3.14> VENV=.venv-3.14    (make ports-python3.14 does this)
# The last line printed is the interpreter's path. Idempotent: each step is skipped when its
# result is already there.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/ports/paths.sh
sysroot=$cache/sysroot-py314
python=$sysroot/usr/bin/python3.14

tools/ports/sysroot.sh testing amd64 "$sysroot" python3.14 python3.14-venv libpython3.14-dev >&2
patchelf=$(tools/ports/tools-venv.sh patchelf)/patchelf

libdir=$sysroot/usr/lib/x86_64-linux-gnu
loader=$(readlink -f "$libdir/ld-linux-x86-64.so.2")
if [ "$("$patchelf" --print-interpreter "$python")" != "$loader" ]; then
    # DT_RPATH, not RUNPATH: it also applies to the libraries the extension modules pull in.
    "$patchelf" --set-interpreter "$loader" --force-rpath --set-rpath "$libdir:$sysroot/usr/lib" "$python"
fi
# Paths the packages' maintainer scripts and Debian's build configuration hard-code under /usr:
# ensurepip's wheels, and the multiarch pyconfig.h that a plain -I cannot reach.
for data in "$sysroot"/usr/lib/python3.14/_sysconfigdata_*.py; do
    sed -i "s|'WHEEL_PKG_DIR': '[^']*'|'WHEEL_PKG_DIR': '$sysroot/usr/share/python-wheels/'|" "$data"
done
include=$sysroot/usr/include/python3.14
if ! grep -q SIZEOF_LONG "$include/pyconfig.h"; then   # the multiarch selector of pyconfig.h
    cp "$sysroot/usr/include/x86_64-linux-gnu/python3.14/pyconfig.h" "$include/pyconfig.h"
fi
"$python" -c 'import sys, ssl, venv, ensurepip; print("python3.14:", sys.version.split()[0], "pip", ensurepip.version())' >&2
echo "$python"
