#!/usr/bin/env bash
# The agent's main job end to end on this machine, with its built-in defaults: publish a
# sample product signed with a fresh key, serve it with nginx on the built-in release server
# address (127.0.0.1:8080), install it into a fresh directory with a copy of the agent that
# trusts that key, then publish an update, with patches from the release it replaces, and
# install that through the example client, which draws the agent's progress bar and holds
# the update to a rate cap, showing the bytes the patches saved. Everything it starts is
# stopped at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/qt.sh"
build=$root/build$build_suffix
bash "$root/scripts/setup.sh" "$build"

port=8080
host=http://127.0.0.1:$port
work=$(mktemp -d /tmp/agent-demo.XXXXXX)
install=$work/install
agent_pid=""

cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  "$root/tools/release-host/serve.sh" stop "$work/nginx" || true
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

# The publisher's key, and a copy of the agent with release-keys.txt beside it naming it.
key=$work/release-key.pem
openssl genpkey -algorithm ed25519 -out "$key"
mkdir -p "$work/bin"
cp "$build/software_upgrade" "$work/bin/"
"$build/publish_release" --public-key "$key" > "$work/bin/release-keys.txt"

# release <softwareId> <version> [<previous version> [<bytes of new assets>]]: a few files,
# one in a subdirectory, published for the host, signed, and offered in the version service's
# answer for product 1, branch main, profile prod (in place of the item's earlier release, if
# any). After a previous version its program is that one's with a few bytes changed, and
# patches from it are published too.
release() {
  local src=$work/src/$1/$2 previous=()
  mkdir -p "$src/data"
  printf 'software %s version %s\n' "$1" "$2" > "$src/README.txt"
  if [ -n "${3:-}" ]; then
    cp "$work/src/$1/$3/program.bin" "$src/program.bin"
    printf 'version %s' "$2" | dd of="$src/program.bin" bs=1 seek=150000 conv=notrunc status=none
    previous=(--previous "$work/www/releases/$1/$3")
  else
    head -c 300000 /dev/urandom > "$src/program.bin"
  fi
  printf 'id,value\n1,%s\n' "$2" > "$src/data/table.csv"
  if [ -n "${4:-}" ]; then
    head -c "$4" /dev/urandom > "$src/data/assets.bin"
  fi
  "$build/publish_release" --key "$key" --software-id "$1" --version "$2" "${previous[@]}" \
    "$src" "$work/www/releases/$1/$2" \
    --service-answer "$work/www/service/1/main/prod.json" --release-id "$1${2//./}" --software-tag "tag-$1" \
    --policy-url "$host/releases/$1/$2/policy.json" --product-id 1 \
    --service-url "$host/release-version/product" --callback-url "$host/release-version/callback"
}

# run_agent <word>: start the agent as its parent would and wait for the status word.
run_agent() {
  : > "$work/agent.out"
  "$work/bin/software_upgrade" main 1 "$install" prod > "$work/agent.out" 2>> "$work/agent.log" < /dev/null &
  agent_pid=$!
  for _ in $(seq 600); do
    if grep -q "$1" "$work/agent.out"; then
      echo "agent said: $(cat "$work/agent.out")"
      kill "$agent_pid"; wait "$agent_pid" 2>/dev/null || true; agent_pid=""
      return 0
    fi
    sleep 0.1
  done
  echo "no '$1' from the agent within 60 s; its log is $work/agent.log" >&2
  return 1
}

step "publish a sample product, signed: software 101 and 202"
release 101 1.0.0
release 202 2.3.0

step "serve it with nginx on $host"
"$root/tools/release-host/serve.sh" start "$work/www" "$port" "$work/nginx"

step "first install into $install (a first run sets the force flag)"
run_agent force

step "the client restarts and clears the force flag; 202 2.4.0 is published, with patches from 2.3.0 and 12 MiB of new assets"
sed -i 's/^force=true$/force=false/' "$install/versionConfig.ini"
release 202 2.4.0 2.3.0 12582912

step "update through the example client, capped at 2 MiB/s"
# On a terminal, p pauses and resumes; without one (CI, a script) the client pauses by itself
# at 40 % for two seconds, so the pause is shown either way.
pause=()
if ! [ -t 0 ] || ! [ -t 1 ]; then
  pause=(--pause-at 40 --pause-for 2)
fi
timeout --foreground 300 "$build/examples/client/example_client" --cap 2097152 --agent-log "$work/agent.log" \
  --quit-after-word "${pause[@]}" "$work/bin/software_upgrade" main 1 "$install" prod
[ ! -e "$install/202/2.3.0" ] && echo "202/2.3.0 is gone"

step "what the update cost: the bytes the agent received for 2.4.0, beside its files' size"
grep -o 'release 202/2.4.0: .*' "$work/agent.log" || true
files=$(find "$work/src/202/2.4.0" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
received=$(sed -n 's/.*"bytesFetched": \([0-9]*\).*/\1/p' "$install/software_upgrade.progress.json")
sent=$(awk '$3 ~ "^/releases/202/2.4.0/" { s += $6 } END { print s + 0 }' "$work/nginx/access.log")
echo "files of 2.4.0: $files bytes; received by the agent for it (policy, signature, patch, new files):" \
  "$received bytes; saved: $((files - received)) bytes"
echo "nginx put $sent bytes into its sockets: under the cap the socket buffers between the two fill up," \
  "and what they held at the pause was dropped and asked for again with Range"

step "installed files"
(cd "$install" && find . -type f -not -name 'software_upgrade.*' | sort | xargs md5sum)

step "what the client reads: software_upgrade.progress.json, and its own software_upgrade.control.ini"
cat "$install/software_upgrade.progress.json"
cat "$install/software_upgrade.control.ini"

step "versionConfig.ini"
cat "$install/versionConfig.ini"

step "signatures: the agent's word at start, and what it fetched of policies"
grep -o -m1 -E '(policies must be signed|no release keys).*' "$work/agent.log"
grep -c 'policy.json.sig' "$work/nginx/access.log" | sed 's/$/ signatures fetched/'

step "installation reports received by the host"
grep callback "$work/nginx/access.log" || true
echo
echo "demo files are in $work"
