# Sourced by the ports scripts: where they keep things. What does not depend on this clone (the
# sysroots and their apt state, the tools' venv, wine's prefix, NumPy's headers for other
# platforms) lives in a cache outside the tree: the sdist build walks the whole tree, and a
# sysroot is tens of thousands of files. What a build of this clone makes lives in build/ports.
#   TESK_PORTS_CACHE   the cache (default: $XDG_CACHE_HOME/tesk-ports, else ~/.cache/tesk-ports)
cache=${TESK_PORTS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tesk-ports}
root=$PWD/build/ports
mkdir -p "$cache" "$root"
