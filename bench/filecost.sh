#!/usr/bin/env bash
# Splits what one small file costs the agent into its parts, on workload (b) of bench.sh:
# 2000 files of 64 KiB from nginx on 127.0.0.1. Prints
#   - each part measured alone (bench_filecost): the two resume-record saves, Qt's HTTP
#     exchange, creating and writing the file, hashing it;
#   - the agent's own time per file, its system calls per file (strace -c) and where its
#     CPU time goes (perf, by library).
# BENCH_SCALE=small runs 20 files, to check that the script works.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/qt.sh"
build=$root/build$build_suffix
bash "$root/scripts/setup.sh" "$build"
bash "$root/scripts/install_packages.sh" bc strace linux-perf

work=$(mktemp -d /tmp/agent-filecost.XXXXXX)
port=${BENCH_PORT:-18181}
host=http://127.0.0.1:$port
trap '"$root/tools/release-host/serve.sh" stop "$work/nginx" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
count=2000
[ "${BENCH_SCALE:-full}" = small ] && count=20

mkdir -p "$work/src"
for n in $(seq "$count"); do head -c 64K /dev/urandom > "$work/src/f$n.bin"; done
"$build/publish_release" "$work/src" "$work/www/releases/2/1.0" --service-answer "$work/www/service/2/main/prod.json" \
  --software-id 1 --version 1.0 --release-id 1 --policy-url "$host/releases/2/1.0/policy.json" --product-id 2 \
  --service-url "$host/release-version/product" --callback-url "$host/release-version/callback" 2>/dev/null
"$root/tools/release-host/serve.sh" start "$work/www" "$port" "$work/nginx"

# One agent run into a fresh install directory until its status word, started through the
# command given, if any. Prints its wall time in seconds.
agent_run() {
  local install=$work/install start end pid
  rm -rf "$install"; mkdir -p "$install"
  printf '[URL]\nurl=%s/release-version/product\n' "$host" > "$install/versionConfig.ini"
  mkfifo "$work/out"
  start=$(date +%s.%N)
  "$@" "$build/software_upgrade" main 2 "$install" prod > "$work/out" 2> /dev/null < /dev/null &
  pid=$!
  head -c 5 "$work/out" > /dev/null
  end=$(date +%s.%N)
  # Through a tracer, the agent is its child: ending it lets the tracer write its report.
  kill -TERM $(pgrep -P "$pid" || echo "$pid") 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  rm -f "$work/out"
  echo "$end - $start" | bc -l
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "each part alone:"
"$build/bench_filecost" "$work/www/releases/2/1.0/policy.json" "$host/releases/2/1.0/" "$work/parts"
printf 'the agent: %.3f ms per file, start-up included\n' "$(echo "$(agent_run) * 1000 / $count" | bc -l)"
agent_run strace -f -c -o "$work/strace.txt" > /dev/null
echo "system calls per file (strace -c; all threads):"
awk -v n="$count" '$NF ~ /^[a-z0-9_]+$/ && $NF != "total" && $4 >= n / 2 {printf "  %-12s %7.1f\n", $NF, $4 / n}' \
  "$work/strace.txt" | sort -k2 -nr
agent_run perf record -q -e cpu-clock -F 1000 -o "$work/perf.data" > /dev/null
echo "CPU time by library (perf):"
perf report -i "$work/perf.data" --stdio --sort dso 2> /dev/null | grep '%' | head -8
