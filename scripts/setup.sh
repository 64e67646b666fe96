#!/usr/bin/env bash
# Installs what building needs on a fresh Debian machine, then the package itself, into the
# active Python (a virtual environment when one is active).
#
#   bash scripts/setup.sh test   # (default) and everything the test suite needs: GoogleTest,
#                                # Google Benchmark, chromium, the package's `test` extra
#   bash scripts/setup.sh run    # only the build tools and the package with its run-time
#                                # dependencies (pyarrow, numpy)
#   bash scripts/setup.sh EXTRA  # the build tools and the package with that extra (bench, plot)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/ccache_env.sh"
cd "$(dirname "$0")/.."
mode="${1:-test}"

need_apt=()
packages=(libtbb-dev libfmt-dev ninja-build cmake g++ ccache)
[ "$mode" = test ] && packages+=(libgtest-dev libbenchmark-dev)
for pkg in "${packages[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
done
# The tear-sheet test opens the HTML report in a headless browser.
if [ "$mode" = test ] && ! command -v chromium >/dev/null 2>&1; then
  need_apt+=(chromium)
fi
if [ ${#need_apt[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

python3 -m pip install -q --disable-pip-version-check scikit-build-core ninja "cmake>=3.24"
target="."
[ "$mode" = run ] || target=".[$mode]"
python3 -m pip install -q --disable-pip-version-check --no-build-isolation "$target"
