#!/usr/bin/env bash
# Installs, builds and runs the whole test suite. SANITIZE=1 builds and runs it under
# AddressSanitizer and UndefinedBehaviorSanitizer in a separate build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${SANITIZE:-0}" = "1" ]; then
  build=$root/build-asan
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
else
  build=$root/build
fi
bash "$root/scripts/setup.sh" "$build"
ctest --test-dir "$build" --output-on-failure -j2 --timeout 900
