#!/usr/bin/env bash
# Benchmarks the agent against curl and aria2c, each followed by md5sum, on workloads a, b, c,
# a signed (s) and d, and when named in BENCH_ONLY growth (g, bench/scale.py) and a distant link
# (w, bench/wan.py); prints a table. The workloads and their knobs (BENCH_SCALE=small,
# BENCH_ONLY, BENCH_TARGET_DIR, BENCH_RUNS, BENCH_ARIA2=0, BENCH_PORT) are described in
# bench/workloads.py, which runs them on the build made here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/qt.sh"
build=$root/build$build_suffix
bash "$root/scripts/setup.sh" "$build"
bash "$root/scripts/install_packages.sh" time aria2 gnuplot-nox
exec python3 "$root/bench/workloads.py" "$build"
