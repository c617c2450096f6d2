#!/usr/bin/env bash
# Installs what the agent and its tests need (Debian 12), then configures and builds.
# Usage: scripts/setup.sh [build-dir]   (SANITIZE=1 for an ASan+UBSan build;
#   CMAKE_ARGS="-DQT_MAJOR_VERSION=6" for Qt 6, by default in build-qt6)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/qt.sh"
build=${1:-$root/build$build_suffix}

bash "$root/scripts/install_packages.sh" g++ cmake ninja-build "$qt_package" libssl-dev libzstd-dev pkg-config nginx-light openssl curl \
  python3 util-linux ca-certificates strace
# The Debian package starts a system nginx on port 80; ours run on their own ports.

sanitize=OFF
[ "${SANITIZE:-0}" = "1" ] && sanitize=ON
cmake -S "$root" -B "$build" -G Ninja -DSANITIZE=$sanitize ${CMAKE_ARGS:-} >/dev/null
ninja -C "$build" -j"$(nproc)"
