#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine, then the package itself.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/ccache_env.sh"
cd "$(dirname "$0")/.."

need_apt=()
for pkg in libtbb-dev libfmt-dev libgtest-dev libbenchmark-dev ninja-build cmake g++ ccache; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
done
# The tear-sheet test opens the HTML report in a headless browser.
if [ "${1:-test}" = test ] && ! command -v chromium >/dev/null 2>&1; then
  need_apt+=(chromium)
fi
if [ ${#need_apt[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

python3 -m pip install -q --disable-pip-version-check scikit-build-core ninja "cmake>=3.24"
python3 -m pip install -q --disable-pip-version-check --no-build-isolation ".[${1:-test}]"
