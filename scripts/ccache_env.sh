# Sourced by the build scripts: the compiler cache keyed on paths relative to the checkout, so a
# fresh clone in another folder (CI) reuses what earlier builds on this machine compiled.
root_for_cache="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$root_for_cache"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
unset root_for_cache
