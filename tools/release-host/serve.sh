#!/usr/bin/env bash
# Starts or stops nginx as a release host on 127.0.0.1.
#   serve.sh start <webroot> <port> <state-dir> [knob]...   in the background
#   serve.sh run <webroot> <port> <state-dir> [knob]...     in the foreground, for a parent
#                                                           process that stops it
#   serve.sh stop <state-dir>
# The webroot holds service/<productId>/<branch>/<profile>.json and the published releases.
# Knobs, for hosts that need more than the plain one:
#   log_format=FORMAT            each access log line, in nginx's variables
#   throttle=WHERE RATE [CHUNK]  answers for location WHERE (a path prefix, or ~ and a regular
#                                expression) sent at RATE per second (512k, 2m), in sends of
#                                at most CHUNK; repeatable
#   fail=PREFIX                  every request below PREFIX answered with 500; repeatable
#   tls=PORT CERTIFICATE KEY     the same host over TLS on PORT as well, HTTP/2 offered
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
nginx=${NGINX:-/usr/sbin/nginx}

# configure <webroot> <port> <state-dir> [knob]...: writes <state-dir>/nginx.conf.
configure() {
  root=$(cd "$1" && pwd); port=$2; state=$3
  mkdir -p "$state"
  state=$(cd "$state" && pwd)
  local log_format='$remote_addr "$request" $status $body_bytes_sent range="$http_range"'
  local tls="" locations="" knob value where rate chunk tls_port certificate key
  for knob in "${@:4}"; do
    value=${knob#*=}
    case $knob in
    log_format=*) log_format=$value ;;
    throttle=*)
      read -r where rate chunk <<< "$value"
      locations+="        location $where { limit_rate $rate;${chunk:+ sendfile_max_chunk $chunk;} }"$'\n' ;;
    fail=*) locations+="        location $value { return 500; }"$'\n' ;;
    tls=*)
      read -r tls_port certificate key <<< "$value"
      tls="        listen 127.0.0.1:$tls_port ssl http2;"$'\n'"        ssl_certificate $certificate;"
      tls+=$'\n'"        ssl_certificate_key $key;" ;;
    *) echo "unknown knob: $knob" >&2; exit 2 ;;
    esac
  done
  local conf; conf=$(< "$here/nginx.conf.in")
  conf=${conf//@ROOT@/"$root"}; conf=${conf//@PORT@/"$port"}; conf=${conf//@STATE@/"$state"}
  conf=${conf//@LOG_FORMAT@/"$log_format"}; conf=${conf//@TLS@/"$tls"}; conf=${conf//@LOCATIONS@/"$locations"}
  printf '%s\n' "$conf" > "$state/nginx.conf"
}

case "${1:-}" in
start)
  configure "${@:2}"
  "$nginx" -p "$state" -c "$state/nginx.conf" -e "$state/error.log"
  for _ in $(seq 50); do
    [ -s "$state/nginx.pid" ] && exit 0
    sleep 0.1
  done
  echo "nginx did not start; see $state/error.log" >&2
  exit 1
  ;;
run)
  configure "${@:2}"
  exec "$nginx" -p "$state" -c "$state/nginx.conf" -e "$state/error.log" -g 'daemon off;'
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
  echo "usage: serve.sh start|run <webroot> <port> <state-dir> [knob]... | stop <state-dir>" >&2
  exit 2
  ;;
esac
