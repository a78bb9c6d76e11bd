#!/usr/bin/env bash
# Builds the toolkit with AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer into build-asan/ and runs the whole test suite on
# that build, then the image-making tests on a ThreadSanitizer build in
# build-tsan/. Any sanitizer report fails the run: reports exit with statuses
# the tests never expect (86, 87, 88).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir=${ASAN_BUILD_DIR:-build-asan}
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build "$build_dir"
export ASAN_OPTIONS="detect_leaks=1:exitcode=86:abort_on_error=0:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:exitcode=87:print_stacktrace=1"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"

# image_signer and image_release write, hash and sign images on several threads: run the
# tests that make images once more under ThreadSanitizer.
tsan_dir=${TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -g" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
cmake --build "$tsan_dir"
TSAN_OPTIONS="halt_on_error=1:exitcode=88" \
  ctest --test-dir "$tsan_dir" --output-on-failure -j "$(nproc)" -R 'signer|verifier|token|fail_closed|full_disk|release|ReleaseRun|ChunkRing|KeyFileSigner|ExternalCommand|CommandSigner|Interrupt'
