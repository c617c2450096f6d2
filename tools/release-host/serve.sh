#!/usr/bin/env bash
# Starts or stops nginx as a release host on 127.0.0.1.
#   serve.sh start <webroot> <port> <state-dir>
#   serve.sh stop <state-dir>
# The webroot holds service/<productId>/<branch>/<profile>.json and the published releases.
# RELEASE_HOST_TEMPLATE names another configuration template with the same @ROOT@, @PORT@
# and @STATE@ markers, for hosts that need more than the plain one (throttling, richer logs).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
nginx=${NGINX:-/usr/sbin/nginx}

case "${1:-}" in
start)
  root=$(cd "$2" && pwd); port=$3; state=$4
  mkdir -p "$state"
  state=$(cd "$state" && pwd)
  sed -e "s|@ROOT@|$root|g" -e "s|@PORT@|$port|g" -e "s|@STATE@|$state|g" \
    "${RELEASE_HOST_TEMPLATE:-$here/nginx.conf.in}" > "$state/nginx.conf"
  "$nginx" -p "$state" -c "$state/nginx.conf" -e "$state/error.log"
  for _ in $(seq 50); do
    [ -s "$state/nginx.pid" ] && exit 0
    sleep 0.1
  done
  echo "nginx did not start; see $state/error.log" >&2
  exit 1
  ;;
stop)
  state=$2
  if [ -s "$state/nginx.pid" ]; then
    pid=$(cat "$state/nginx.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    rm -f "$state/nginx.pid"
  fi
  ;;
*)
  echo "usage: serve.sh start <webroot> <port> <state-dir> | stop <state-dir>" >&2
  exit 2
  ;;
esac
