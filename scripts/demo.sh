#!/usr/bin/env bash
# The main job: install, then compute a handful of classic factors on a generated sample panel.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
cd /tmp && python3 -m vorel_factor.demo "$@"
