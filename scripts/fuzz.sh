#!/usr/bin/env bash
# Fuzzes the code that parses outside input (version replies, policy.json unsigned and
# signed, the settings store's values, patches) with libFuzzer under ASan and UBSan, each
# target for a bounded time.
# Usage: scripts/fuzz.sh [seconds-per-target]   (default 600)
#   FUZZ_JOBS=2    run two targets at a time (default 1)
#   FUZZ_TARGETS="fuzz_reply fuzz_policy"   a subset
# Each target starts from a fresh copy of its committed seeds in tests/fuzz/corpus, so the
# committed corpus never grows. Crashing inputs land in build-fuzz/artifacts/<target>/;
# keep each one under tests/fuzz/regressions/<target>/ once it is understood.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
build=$root/build-fuzz
jobs=${FUZZ_JOBS:-1}
read -r -a targets <<<"${FUZZ_TARGETS:-fuzz_reply fuzz_policy fuzz_settings fuzz_signed_policy fuzz_patch}"

# libclang-rt-dev holds libFuzzer and the sanitizer runtimes; clang only recommends it.
bash "$root/scripts/install_packages.sh" clang libclang-rt-dev cmake ninja-build qtbase5-dev libzstd-dev pkg-config

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DFUZZ=ON -DBUILD_TESTING=OFF >/dev/null
ninja -C "$build" -j"$(nproc)" "${targets[@]}"

# The targets write the settings files (with an fsync per save) and rebuild a directory tree
# for every input; on a memory file system that costs a fraction of the time.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A leak inside Qt's own JSON parser is suppressed; see the file for why that is narrow.
export LSAN_OPTIONS=suppressions=$root/tests/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}

run_target() {
  local target=$1
  local corpus=$build/corpus/$target artifacts=$build/artifacts/$target log=$build/logs/$target.log
  rm -rf "$corpus" "$artifacts"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  cp "$root/tests/fuzz/corpus/$target/"* "$corpus/"
  local status=0
  "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -dict="$root/tests/fuzz/agent.dict" -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || status=$?
  echo "$status" >"$log.status"
}

start=$(date +%s)
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "fuzzing $target for ${seconds}s (log: build-fuzz/logs/$target.log)"
  run_target "$target" &
done
wait

failed=0
printf '\n%-14s %10s %8s %6s %7s %8s %s\n' target runs exec/s cov ft corpus crashes
for target in "${targets[@]}"; do
  log=$build/logs/$target.log
  status=$(cat "$log.status")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E ' cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+) .*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+) .*/\1/p' <<<"$last")
  corpus=$(sed -nE 's/.* corp: ([0-9]+)\/.*/\1/p' <<<"$last")
  crashes=$(find "$build/artifacts/$target" -type f \
              \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) | wc -l)
  if [ "$status" -ne 0 ] && [ "$crashes" -eq 0 ]; then
    crashes="exit $status"
  fi
  printf '%-14s %10s %8s %6s %7s %8s %s\n' "$target" "${runs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" \
    "${corpus:-?}" "$crashes"
  if [ "$status" -ne 0 ] || [ "$crashes" != 0 ]; then
    failed=1
    grep -m1 -E 'FUZZ CHECK FAILED|ERROR: (AddressSanitizer|libFuzzer|LeakSanitizer)|runtime error' "$log" || true
    find "$build/artifacts/$target" -type f -printf '  artifact: %p\n'
  fi
done
echo "total time: $(( $(date +%s) - start ))s"
exit $failed
