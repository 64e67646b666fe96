#!/usr/bin/env bash
# Checks that the extension module's C API code builds against newer CPython headers without
# deprecated calls. Only 3.11 runs here, so the 3.13 headers come from Debian's libpython3.13-dev
# package, unpacked into a temporary folder (nothing is installed).
#
#   bash scripts/check_capi.sh [include_dir]   # a folder holding python3.X/Python.h
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# Calls that 3.12+ deprecate without a compiler attribute ("soft" deprecations).
soft='PyErr_Fetch|PyErr_Restore|PyErr_NormalizeException|PyErr_GetExcInfo|PyErr_SetExcInfo|PyEval_CallObject|PyObject_CallObject|PyImport_ImportModuleNoBlock|PyEval_InitThreads|Py_UNICODE|PyUnicode_AS_UNICODE'
if grep -nE "\b($soft)\b" src/python/*.cpp src/python/*.h | grep -v "PY_VERSION_HEX" > /tmp/capi_hits.$$; then
  # A hit is fine only inside a branch for older versions: look for the guard just above.
  bad=0
  while IFS=: read -r file line _; do
    if ! sed -n "$((line > 8 ? line - 8 : 1)),${line}p" "$file" | grep -q "#else"; then
      echo "deprecated call outside a version check: $file:$line"; bad=1
    fi
  done < /tmp/capi_hits.$$
  rm -f /tmp/capi_hits.$$
  [ "$bad" = 0 ] || exit 1
fi
rm -f /tmp/capi_hits.$$

include="${1:-}"
if [ -z "$include" ]; then
  apt_root="$(mktemp -d)"
  trap 'rm -rf "$apt_root"' EXIT
  mkdir -p "$apt_root"/{lists/partial,cache/archives/partial}
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main" \
    > "$apt_root/sources.list"
  touch "$apt_root/status"
  opts=(-o "Dir::Etc::SourceList=$apt_root/sources.list" -o Dir::Etc::SourceParts=/dev/null
        -o "Dir::State::Lists=$apt_root/lists" -o "Dir::Cache=$apt_root/cache"
        -o "Dir::State::status=$apt_root/status" -o APT::Sandbox::User=root)
  if ! (cd "$apt_root" && apt-get -qq "${opts[@]}" update && apt-get -qq "${opts[@]}" download libpython3.13-dev) >/dev/null 2>&1; then
    echo "C API check: could not fetch the 3.13 headers; skipped the compile"
    exit 0
  fi
  dpkg-deb -x "$apt_root"/libpython3.13-dev_*.deb "$apt_root/root"
  include="$apt_root/root/usr/include"
fi
py_dir="$(ls -d "$include"/python3.* | head -1)"
for f in src/python/*.cpp; do
  g++ -std=c++23 -fsyntax-only -Wall -Wextra -Wno-unused-parameter -Werror \
    -Isrc -I"$include" -I"$py_dir" "$f"
done
echo "C API check: src/python compiles against $(basename "$py_dir") headers without deprecated calls"
