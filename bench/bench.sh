#!/usr/bin/env bash
# Benchmarks the agent against curl followed by md5sum, on the same files from the same
# nginx on 127.0.0.1, and prints a table: median wall time of 3 runs, the ratio of agent to
# peer, and the peak RSS of each.
#   (a) one file of 1 GiB   (b) 2000 files of 64 KiB   (c) 200 files of 5 MiB
#   (a signed) the files of (a) with a signed policy that lists SHA-256 and size beside the
#   MD5, for an agent with a release key. The policies of (a), (b) and (c) list MD5 alone.
# BENCH_SCALE=small runs tiny sizes, to check that the script works.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/qt.sh"
build=$root/build$qt_build_suffix
bash "$root/scripts/setup.sh" "$build"
bash "$root/scripts/install_packages.sh" time bc

work=$(mktemp -d /tmp/agent-bench.XXXXXX)
port=${BENCH_PORT:-18180}
host=http://127.0.0.1:$port
runs=3
trap '"$root/tools/release-host/serve.sh" stop "$work/nginx" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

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

# What the peer fetches and checks of a product: curl's configuration and md5sum's list,
# both relative to the directory it fetches into.
peer_lists() {
  local product=$1 src=$2
  for f in "$src"/*; do
    printf 'url = "%s/releases/%s/1.0/%s"\noutput = "%s"\n' "$host" "$product" "${f##*/}" "${f##*/}"
  done > "$work/peer-$product.curl"
  (cd "$src" && md5sum -- *) > "$work/peer-$product.md5"
}

# Products 1 to 3 each have one software item whose release holds the files, with a policy of
# MD5 alone; product 4 offers the files of product 1 with a signed policy.
for i in 0 1 2; do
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
publish 4 "$work/src/1" --key "$work/key.pem"
peer_lists 4 "$work/src/1"
"$root/tools/release-host/serve.sh" start "$work/www" "$port" "$work/nginx"

now() { date +%s.%N; }
# Every run starts with nothing left to write back from the runs before it: the agent syncs
# its resume record to disk twice per file, and each sync would otherwise also wait for the
# gigabytes an earlier run left in the page cache.
settle() { sync; }
rss_of() { awk '/Maximum resident set size/ {print $6}' "$1"; }

# One agent run into a fresh install directory, until its status word. Prints "seconds rssKiB".
agent_run() {
  local product=$1 install=$work/install agent=$build/software_upgrade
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

# curl fetching the same files in one process (one connection), then md5sum checking them.
peer_run() {
  local product=$1 dest=$work/peer
  rm -rf "$dest"; mkdir -p "$dest"
  settle
  local start; start=$(now)
  (cd "$dest" && /usr/bin/time -v -o "$work/time-curl.txt" curl -sS --fail --config "$work/peer-$product.curl")
  (cd "$dest" && /usr/bin/time -v -o "$work/time-md5.txt" md5sum --quiet -c "$work/peer-$product.md5")
  local end; end=$(now)
  local r1 r2; r1=$(rss_of "$work/time-curl.txt"); r2=$(rss_of "$work/time-md5.txt")
  echo "$(echo "$end - $start" | bc -l) $(( r1 > r2 ? r1 : r2 ))"
}

median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
max() { printf '%s\n' "$@" | sort -g | tail -1; }

printf '\n%-18s %12s %12s %8s %14s %14s\n' workload "agent s" "curl+md5 s" ratio "agent RSS MiB" "peer RSS MiB"
for i in 0 1 2 3; do
  product=$((i + 1))
  at=(); ar=(); pt=(); pr=()
  for _ in $(seq $runs); do
    read -r t r < <(agent_run "$product"); at+=("$t"); ar+=("$r")
    read -r t r < <(peer_run "$product"); pt+=("$t"); pr+=("$r")
  done
  a=$(median "${at[@]}"); p=$(median "${pt[@]}")
  printf '%-18s %12.2f %12.2f %8.2f %14.1f %14.1f\n' "${names[$i]}" "$a" "$p" "$(echo "$a / $p" | bc -l)" \
    "$(echo "$(max "${ar[@]}") / 1024" | bc -l)" "$(echo "$(max "${pr[@]}") / 1024" | bc -l)"
done
