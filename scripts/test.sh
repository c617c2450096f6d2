#!/usr/bin/env bash
# Installs, builds and runs the whole test suite. SANITIZE=1 builds and runs it under
# AddressSanitizer and UndefinedBehaviorSanitizer in a separate build directory;
# CMAKE_ARGS="-DQT_MAJOR_VERSION=6" does the same with Qt 6 (build-qt6, build-qt6-asan), and
# CMAKE_ARGS="-DSOFTWARE_UPGRADE_PORTABLE=ON" with the portable code paths (build-portable).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/qt.sh"
build=$root/build$build_suffix
if [ "${SANITIZE:-0}" = "1" ]; then
  build=$build-asan
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
bash "$root/scripts/setup.sh" "$build"
ctest --test-dir "$build" --output-on-failure -j2 --timeout 900
