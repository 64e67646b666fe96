#!/usr/bin/env bash
# The main job: install the package, then compute a handful of classic factors on a generated
# sample panel.
#
# It installs into the active virtual environment; with none active it makes one in .venv
# (reused on the next run), so nothing goes into the system's Python. Only the build tools and
# the package's run-time dependencies are installed, not the test suite's.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
if [ -z "${VIRTUAL_ENV:-}" ]; then
  if [ ! -x .venv/bin/python3 ]; then
    if ! python3 -m venv .venv 2>/dev/null; then
      # Debian ships the venv module separately.
      if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi
      $SUDO apt-get update -qq
      DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq python3-venv >/dev/null
      rm -rf .venv
      python3 -m venv .venv
    fi
  fi
  source .venv/bin/activate
  echo "using the virtual environment $root/.venv"
fi
bash scripts/setup.sh run
cd /tmp && python3 -m vorel_factor.demo "$@"
