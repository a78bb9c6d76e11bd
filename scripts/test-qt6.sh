#!/usr/bin/env bash
# Builds the toolkit against Qt 6 into build-qt6/ (or $BUILD_DIR) and runs
# every test there. Extra arguments go to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir=${BUILD_DIR:-build-qt6}
cmake -S . -B "$build_dir" -G Ninja -DFST_QT_MAJOR=6 "$@"
cmake --build "$build_dir"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
