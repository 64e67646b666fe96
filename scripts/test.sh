#!/usr/bin/env bash
# The whole test suite: C++ tests under AddressSanitizer and UBSan, the parallel session and stream
# tests under ThreadSanitizer, then the Python tests.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/ccache_env.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh test

jobs=$(nproc)
echo "== C++ tests (ASan + UBSan)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOREL_SANITIZE=ON \
  -DVOREL_BUILD_TESTS=ON -DVOREL_BUILD_PYTHON=OFF >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== parallel session and stream tests (ThreadSanitizer)"
bash scripts/tsan.sh

if [ -d tests/ta_oracle ]; then
  echo "== indicator oracle shim"
  cmake -S . -B build/ta-shim -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOREL_BUILD_PYTHON=OFF \
    -DVOREL_BUILD_TA_SHIM=ON >/dev/null
  cmake --build build/ta-shim --target vorel_ta_shim -j "$jobs"
  export VOREL_TA_SHIM="$root/build/ta-shim/libvorel_ta_shim.so"
fi

echo "== C API against newer CPython headers"
bash scripts/check_capi.sh

echo "== wheel: build, install into a fresh venv, run with system TBB/fmt/compiler hidden"
bash scripts/test_wheel.sh

echo "== Python tests"
# Run from outside the checkout so the installed package is what gets imported. One worker
# process per core (pytest-xdist), tests spread one by one, except those sharing a costly
# module-wide fixture (tests/python/conftest.py groups them). The package was built once, by
# setup.sh; the wheel check above reuses that build folder.
cd /tmp && python3 -m pytest -q -n "$jobs" --dist loadgroup "$root/tests/python"
