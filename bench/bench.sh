#!/usr/bin/env bash
# Benchmarks the agent against two peers, each followed by md5sum: curl, and aria2c (which
# keeps a resume file, as the agent does), one file at a time, on the same files from the
# same nginx on 127.0.0.1. Prints a table: median wall time of 3 runs, the ratio of agent to
# each peer, and the peak RSS of each.
#   (a) one file of 1 GiB   (b) 2000 files of 64 KiB   (c) 200 files of 5 MiB
#   (a signed) the files of (a) with a signed policy that lists SHA-256 and size beside the
#   MD5, for an agent with a release key. The policies of (a), (b) and (c) list MD5 alone.
#   (d) an update from 1.0 to 1.1 of a 300-file release, through nginx at 20 MiB/s, where only
#   a few files changed (bench/workload_d.py, which prints a table of its own).
# BENCH_SCALE=small runs tiny sizes, to check that the script works. BENCH_ONLY="b" (letters
# a, b, c, s, d) runs only those workloads; BENCH_TARGET_DIR=<dir> puts the agent's install
# directory and the peers' downloads there, on another file system for instance (see
# bench/slowdisk.sh); BENCH_RUNS=<n> takes the median of n runs; BENCH_ARIA2=0 leaves aria2c
# out (its columns show 0).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/qt.sh"
build=$root/build$qt_build_suffix
bash "$root/scripts/setup.sh" "$build"
bash "$root/scripts/install_packages.sh" time bc aria2

work=$(mktemp -d /tmp/agent-bench.XXXXXX)
port=${BENCH_PORT:-18180}
host=http://127.0.0.1:$port
runs=${BENCH_RUNS:-3}
target=${BENCH_TARGET_DIR:-$work}
trap '"$root/tools/release-host/serve.sh" stop "$work/nginx" >/dev/null 2>&1 || true; rm -rf "$work" "$target/install" "$target/peer"' EXIT

if [ "${BENCH_SCALE:-full}" = small ]; then
  sizes=("1 4M" "20 64K" "4 1M")
else
  sizes=("1 1G" "2000 64K" "200 5M")
fi
names=("a: 1 x 1 GiB" "b: 2000 x 64 KiB" "c: 200 x 5 MiB" "a signed, sha256")

# A publisher's key, and a copy of the agent that trusts it, for the signed workload.
openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null
mkdir -p "$work/signed-bin"
cp "$build/software_upgrade" "$work/signed-bin/"
"$build/publish_release" --public-key "$work/key.pem" > "$work/signed-bin/release-keys.txt"

# publish <product> <source> [options]: the release of product <product>'s one software item,
# and the version service's answer that offers it.
publish() {
  local product=$1 src=$2
  shift 2
  "$build/publish_release" "$@" --software-id 1 --version 1.0 "$src" "$work/www/releases/$product/1.0" \
    --service-answer "$work/www/service/$product/main/prod.json" --release-id 1 --product-id "$product" \
    --policy-url "$host/releases/$product/1.0/policy.json" \
    --service-url "$host/release-version/product" --callback-url "$host/release-version/callback" 2>/dev/null
}

# What the peers fetch and check of a product: curl's configuration, aria2c's input file and
# md5sum's list, all relative to the directory they fetch into.
peer_lists() {
  local product=$1 src=$2
  for f in "$src"/*; do
    printf 'url = "%s/releases/%s/1.0/%s"\noutput = "%s"\n' "$host" "$product" "${f##*/}" "${f##*/}"
  done > "$work/peer-$product.curl"
  for f in "$src"/*; do
    printf '%s/releases/%s/1.0/%s\n  out=%s\n' "$host" "$product" "${f##*/}" "${f##*/}"
  done > "$work/peer-$product.aria2"
  (cd "$src" && md5sum -- *) > "$work/peer-$product.md5"
}

# Products 1 to 3 each have one software item whose release holds the files, with a policy of
# MD5 alone; product 4 offers the files of product 1 with a signed policy.
wanted() { [[ "${BENCH_ONLY:-abcsd}" == *"$1"* ]]; }
for i in 0 1 2; do
  case $i in 0) wanted a || wanted s ;; 1) wanted b ;; 2) wanted c ;; esac || continue
  read -r count size <<< "${sizes[$i]}"
  product=$((i + 1))
  src=$work/src/$product
  mkdir -p "$src"
  for n in $(seq "$count"); do
    head -c "$size" /dev/urandom > "$src/f$n.bin"
  done
  publish "$product" "$src" --md5-only
  peer_lists "$product" "$src"
done
if wanted s; then
  publish 4 "$work/src/1" --key "$work/key.pem"
  peer_lists 4 "$work/src/1"
fi
mkdir -p "$work/www"
"$root/tools/release-host/serve.sh" start "$work/www" "$port" "$work/nginx"

now() { date +%s.%N; }
# Every run starts with nothing left to write back from the runs before it: the agent syncs
# what it records to disk, and each sync would otherwise also wait for the gigabytes an
# earlier run left in the page cache.
settle() { sync; }
rss_of() { awk '/Maximum resident set size/ {print $6}' "$1"; }

# One agent run into a fresh install directory, until its status word. Prints "seconds rssKiB".
agent_run() {
  local product=$1 install=$target/install agent=$build/software_upgrade
  [ "$product" = 4 ] && agent=$work/signed-bin/software_upgrade
  rm -rf "$install"; mkdir -p "$install"
  printf '[URL]\nurl=%s/release-version/product\n' "$host" > "$install/versionConfig.ini"
  mkfifo "$work/out"
  settle
  local start; start=$(now)
  /usr/bin/time -v -o "$work/time.txt" "$agent" main "$product" "$install" prod \
    > "$work/out" 2> /dev/null < /dev/null &
  local tpid=$!
  head -c 5 "$work/out" > /dev/null   # "force" (first install) or the start of "Update_Success"
  local end; end=$(now)
  pkill -TERM -P "$tpid" || true
  wait "$tpid" 2>/dev/null || true
  rm -f "$work/out"
  echo "$(echo "$end - $start" | bc -l) $(rss_of "$work/time.txt")"
}

# A peer fetching the same files in one process, one at a time, then md5sum checking them:
# curl over one connection, or aria2c.
peer_run() {
  local tool=$1 product=$2 dest=$target/peer
  rm -rf "$dest"; mkdir -p "$dest"
  settle
  local start; start=$(now)
  if [ "$tool" = curl ]; then
    (cd "$dest" && /usr/bin/time -v -o "$work/time-peer.txt" curl -sS --fail --config "$work/peer-$product.curl")
  else
    /usr/bin/time -v -o "$work/time-peer.txt" aria2c -q -j1 --file-allocation=none -d "$dest" \
      -i "$work/peer-$product.aria2"
  fi
  (cd "$dest" && /usr/bin/time -v -o "$work/time-md5.txt" md5sum --quiet -c "$work/peer-$product.md5")
  local end; end=$(now)
  local r1 r2; r1=$(rss_of "$work/time-peer.txt"); r2=$(rss_of "$work/time-md5.txt")
  echo "$(echo "$end - $start" | bc -l) $(( r1 > r2 ? r1 : r2 ))"
}

median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
max() { printf '%s\n' "$@" | sort -g | tail -1; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n%-18s %8s %8s %6s %8s %6s %10s %10s %10s\n' workload "agent s" "curl s" ratio "aria2 s" ratio \
  "agent MiB" "curl MiB" "aria2 MiB"
mib() { echo "$(max "$@") / 1024" | bc -l; }
letters=(a b c s)
for i in 0 1 2 3; do
  wanted "${letters[$i]}" || continue
  product=$((i + 1))
  at=(); ar=(); ct=(); cr=(); xt=(); xr=()
  for _ in $(seq $runs); do
    read -r t r < <(agent_run "$product"); at+=("$t"); ar+=("$r")
    read -r t r < <(peer_run curl "$product"); ct+=("$t"); cr+=("$r")
    if [ "${BENCH_ARIA2:-1}" = 1 ]; then
      read -r t r < <(peer_run aria2c "$product"); xt+=("$t"); xr+=("$r")
    else
      xt+=(0); xr+=(0)
    fi
  done
  a=$(median "${at[@]}"); c=$(median "${ct[@]}"); x=$(median "${xt[@]}")
  printf '%-18s %8.2f %8.2f %6.2f %8.2f %6.2f %10.1f %10.1f %10.1f\n' "${names[$i]}" "$a" "$c" \
    "$(echo "$a / $c" | bc -l)" "$x" "$(echo "if ($x > 0) $a / $x else 0" | bc -l)" "$(mib "${ar[@]}")" "$(mib "${cr[@]}")" \
    "$(mib "${xr[@]}")"
done
if wanted d; then
  small=(); [ "${BENCH_SCALE:-full}" = small ] && small=(--small)
  python3 "$root/bench/workload_d.py" "$build" "${small[@]}" --port $((port + 10))
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

