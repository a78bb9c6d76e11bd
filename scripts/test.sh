#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, end-to-end,
# interactive and token tests) under ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
build_dir=${BUILD_DIR:-build}
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
