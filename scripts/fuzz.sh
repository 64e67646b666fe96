#!/usr/bin/env bash
# Coverage-guided fuzzing (not part of the test command):
#
#   bash scripts/fuzz.sh formula [SECONDS]  libFuzzer over the formula front end (alias
#                                           expansion, tokenizer, parser, resolver, compiler) and
#                                           evaluation of what compiles, under ASan + UBSan, built
#                                           with Debian's clang
#   bash scripts/fuzz.sh compute [SECONDS]  atheris over the module's entry points: compute, IC
#                                           analysis, alias templates, ts_norm and the weight
#                                           builders, with random formulas over small random
#                                           tables (installs atheris from PyPI)
#
# SECONDS defaults to 3600. Runs at the lowest priority. The growing corpus lives in
# build/fuzz/corpus-<target>, findings in build/fuzz/findings-<target>; keep each finding as a
# regression input once it is fixed, with the corpus's smallest inputs: formula inputs under
# tests/fuzz/regressions/formula/ (replayed by test_parser), compute inputs under
# tests/fuzz/regressions/entries/ (replayed by tests/python/test_fuzz_regressions.py).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
target="${1:?usage: fuzz.sh formula|compute [seconds]}"
seconds="${2:-3600}"
out="$root/build/fuzz"
mkdir -p "$out/corpus-$target" "$out/findings-$target"

case "$target" in
  formula)
    clang=clang++-19
    if ! command -v "$clang" >/dev/null || ! dpkg -s libclang-rt-19-dev >/dev/null 2>&1; then
      if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi
      $SUDO apt-get update -qq
      DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang-19 libclang-rt-19-dev \
        >/dev/null
    fi
    cmake -S . -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$clang" \
      -DCMAKE_CXX_FLAGS="-g" -DVOREL_SANITIZE=ON -DVOREL_BUILD_FUZZ=ON -DVOREL_BUILD_PYTHON=OFF \
      >/dev/null
    nice -n 19 cmake --build "$out/build" --target formula_fuzzer -j "$(nproc)"
    ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      nice -n 19 "$out/build/formula_fuzzer" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len=1024 -print_final_stats=1 \
      -dict=tests/fuzz/formula.dict -artifact_prefix="$out/findings-$target/" \
      "$out/corpus-$target" tests/fuzz/seeds $(ls -d tests/fuzz/regressions/formula 2>/dev/null)
    ;;
  compute)
    python3 -c "import atheris" 2>/dev/null || python3 -m pip install -q atheris
    nice -n 19 python3 tests/fuzz/compute_fuzz.py -max_total_time="$seconds" -timeout=60 \
      -rss_limit_mb=3072 -max_len=512 -print_final_stats=1 \
      -artifact_prefix="$out/findings-$target/" "$out/corpus-$target" \
      $(ls -d tests/fuzz/regressions/entries 2>/dev/null)
    ;;
  *)
    echo "unknown target '$target': formula or compute" >&2
    exit 2
    ;;
esac
