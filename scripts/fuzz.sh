#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each one
# for a bounded time (FUZZ_SECONDS, default 60) from the committed seed
# corpus, in a scratch folder, as many at once as there are cores to use. A crash fails the run and leaves the input in
# build-fuzz/artifacts/: keep it as a seed under tests/ once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
targets=()
mapfile -t targets < <(ninja -C "$build_dir" -t targets all | sed -n 's/^\(fuzz_[a-z_]*\): .*/\1/p' | sort -u)
cmake --build "$build_dir" --target "${targets[@]}"

root=$PWD
artifacts=$root/$build_dir/artifacts
mkdir -p "$artifacts"
# Leaks are failures; Qt's own are suppressed by name, which needs the slow
# unwinder to see through Qt's frames (it has no frame pointers).
export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0"
export LSAN_OPTIONS="suppressions=$root/tests/fuzz/lsan.supp"

# One target per core CI may use, each in a scratch folder of its own.
fuzz_one() {
  local target=$1 work=$2 name seeds
  name=${target#fuzz_}
  seeds=$root/tests/fuzz/corpus/$name
  [ -d "$seeds" ] || seeds=$root/tests/fuzz_args/corpus/${name%_args}
  # A manifest is up to 1 MiB, and some faults (a key deep enough to exhaust
  # the stack) need hundreds of KB: the default of 4096 bytes cannot reach them.
  local options=()
  [ "$target" = fuzz_manifest ] && options=(-max_len=1048576)
  mkdir "$work/corpus" "$work/scratch"
  echo "== $target for ${seconds}s (seeds: ${seeds#$root/})" >"$work/head"
  (cd "$work/scratch" && "$root/$build_dir/bin/$target" -max_total_time="$seconds" "${options[@]}" \
      -artifact_prefix="$artifacts/$target-" -print_final_stats=1 "$work/corpus" "$seeds" >"$work/log" 2>&1)
}
jobs_at_once=$(nproc)
works=()
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_at_once" ]; do
    wait -n || true
  done
  work=$(mktemp -d)
  works+=("$work")
  (if fuzz_one "$target" "$work"; then echo 0; else echo 1; fi >"$work/status") &
done
wait

status=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  work=${works[$i]}
  cat "$work/head"
  if [ "$(cat "$work/status")" = 0 ]; then
    grep -E '^stat::number_of_executed_units|^Done ' "$work/log" || true
  else
    status=1
    tail -n 60 "$work/log"
    echo "FAILED: $target (artifacts in $artifacts)"
  fi
  rm -rf "$work"
done
exit $status
