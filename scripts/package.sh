#!/usr/bin/env bash
# Builds the Debian package firmware-signing-toolkit_<version>_<arch>.deb in
# build/packages/ (the build folder is $BUILD_DIR, default build/) and checks
# it with lintian: any error or warning fails the script. Extra arguments go
# to CMake's configure step, e.g. -DFST_PACKAGE_MAINTAINER="Name <address>".
#
#   sudo apt-get install ./build/packages/firmware-signing-toolkit_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja "$@"
cmake --build "$build_dir"
rm -f "$build_dir"/packages/*.deb
(cd "$build_dir" && cpack -G DEB -B "$PWD/packages")
deb=$(ls "$build_dir"/packages/*.deb)
lintian --fail-on error,warning "$deb"
echo "$deb"
