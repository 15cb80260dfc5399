#!/usr/bin/env bash
# Unpacks Debian packages of another release or architecture into a directory (a sysroot), with
# their dependencies, without installing anything on this machine: a private apt state under the
# sysroot's parent resolves and downloads them, and dpkg -x unpacks each one.
#   tools/ports/sysroot.sh SUITE ARCH DEST PACKAGE...
# Idempotent: packages already unpacked (by file name and version) are not fetched again.
set -euo pipefail
suite=$1 arch=$2
mkdir -p "$3" && dest=$(cd "$3" && pwd)
shift 3
[ $# -gt 0 ] || { echo "usage: $0 SUITE ARCH DEST PACKAGE..." >&2; exit 2; }

# shellcheck source=tools/ports/private-apt.sh
. "$(dirname "$0")/private-apt.sh"
state="$(dirname "$dest")/apt-$suite-$arch"
private_apt "$suite" "$arch" "$state"

# The dependency closure, without recommendations, virtual names resolved by apt to real ones.
mapfile -t closure < <(apt-cache "${apt_opts[@]}" depends --recurse --no-recommends --no-suggests \
        --no-conflicts --no-breaks --no-replaces --no-enhances "$@" 2>/dev/null \
    | grep -v '^ ' | grep -v '^<' | sed "s/:$arch\$//" | sort -u)
echo "sysroot: $suite/$arch, ${#closure[@]} packages for: $*"

cd "$state/archives"
missing=()
while read -r package version; do
    compgen -G "${package}_${version//:/%3a}_*.deb" >/dev/null || missing+=("$package")
done < <(apt-cache "${apt_opts[@]}" show --no-all-versions "${closure[@]}" 2>/dev/null \
    | awk '/^Package: /{p=$2} /^Version: /{print p, $2}')
if [ ${#missing[@]} -gt 0 ]; then
    echo "sysroot: downloading ${#missing[@]} packages"
    apt-get "${apt_opts[@]}" -q download "${missing[@]}" >/dev/null
fi
stamp="$dest/.unpacked"
touch "$stamp.list"
for deb in *.deb; do
    grep -qxF "$deb" "$stamp.list" && continue
    dpkg -x "$deb" "$dest"
    echo "$deb" >> "$stamp.list"
done
# What dpkg's maintainer scripts would do, where a program needs it: the merged-/usr links and the
# alternatives of the BLAS and LAPACK libraries (the reference ones).
for top in bin sbin lib lib64; do
    [ -e "$dest/$top" ] || [ ! -d "$dest/usr/$top" ] || ln -s "usr/$top" "$dest/$top"
done
for libdir in "$dest"/usr/lib/*-linux-gnu*; do
    for kind in blas lapack; do
        [ -e "$libdir/$kind/lib$kind.so.3" ] && [ ! -e "$libdir/lib$kind.so.3" ] \
            && ln -s "$kind/lib$kind.so.3" "$libdir/lib$kind.so.3"
    done
done
echo "sysroot: $dest ready"
