#!/usr/bin/env bash
# The parallel tests under ThreadSanitizer: the session's (oneTBB's pool, nested cross-section
# caches, cancellation from another thread) and the stream's (carried kernels stepped per
# instrument on the pool). Debian's TBB is not instrumented: its own synchronisation
# is invisible to TSan, so races reported inside libtbb are suppressed (tests/tsan.supp).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/ccache_env.sh"
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-g -O1" \
  -DVOREL_TSAN=ON -DVOREL_BUILD_TESTS=ON -DVOREL_BUILD_PYTHON=OFF >/dev/null
cmake --build build/tsan --target test_session test_stream -j "$(nproc)"
for test in test_session test_stream; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
    "build/tsan/$test"
done
