#!/usr/bin/env bash
# Installs what the agent and its tests need (Debian 12), then configures and builds.
# Usage: scripts/setup.sh [build-dir]   (SANITIZE=1 for an ASan+UBSan build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

packages=(g++ cmake ninja-build qtbase5-dev nginx-light openssl curl python3 util-linux)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The Debian package starts a system nginx on port 80; ours run on their own ports.

sanitize=OFF
[ "${SANITIZE:-0}" = "1" ] && sanitize=ON
cmake -S "$root" -B "$build" -G Ninja -DSANITIZE=$sanitize ${CMAKE_ARGS:-} >/dev/null
ninja -C "$build" -j"$(nproc)"
