#!/usr/bin/env bash
# Crash soak: the agent installs a multi-release update while it is killed with SIGKILL at
# random moments and started again each time. Afterwards the install directory must hold
# exactly what was published, each release recorded once, and every restart must have
# continued its file from the offset in the resume record, never more than one progress
# chunk behind the bytes that were on disk at the kill.
#
#   scripts/crash_soak.sh            20 kills, one file of 256 MiB among the small ones
#   scripts/crash_soak.sh --short    6 kills, a 24 MiB file; well under a minute
#
# Environment:
#   BUILD_DIR    build to take the agent and publish_release from (default: build ./build
#                with scripts/setup.sh)
#   SOAK_SEED    seed of the kill delays; every run prints its own, to replay it
#   SOAK_KEEP=1  keep the work directory (it is always kept when a check fails)
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)

form=full
case "${1:-}" in
"") ;;
--short) form=short ;;
*) echo "usage: crash_soak.sh [--short]" >&2; exit 2 ;;
esac

# The large file is throttled so that the sum of all kill delays can never cover its whole
# transfer (20 x 2.0 s x 4 MiB/s = 160 MiB < 256 MiB; 6 x 1.5 s x 2 MiB/s = 18 MiB < 24 MiB):
# every planned kill lands before the update is done, most of them mid-file.
if [ "$form" = full ]; then
  kills=20; large_mib=256; rate_kib=4096; delay_min=0.05; delay_max=2.0
  limit=900; final_limit=400
else
  kills=6; large_mib=24; rate_kib=2048; delay_min=0.05; delay_max=1.5
  limit=170; final_limit=120
fi
chunk=$((4 * 1024 * 1024))   # downloadhttp::ProgressChunk
seed=${SOAK_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}

if [ -n "${BUILD_DIR:-}" ]; then
  build=$(cd "$BUILD_DIR" && pwd)
  if [ ! -x "$build/software_upgrade" ] || [ ! -x "$build/publish_release" ]; then
    cmake --build "$build" --target software_upgrade publish_release >&2
  fi
else
  build=$root/build
  bash "$root/scripts/setup.sh" "$build" >&2
fi

began=$EPOCHREALTIME
work=$(mktemp -d /tmp/crash-soak.XXXXXX)
install=$work/install
www=$work/www
agent_pid=""
watchdog=""
failed=1

stop_agent() {
  if [ -n "$agent_pid" ]; then
    kill -KILL "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
    agent_pid=""
  fi
}

cleanup() {
  stop_agent
  [ -n "$watchdog" ] && kill "$watchdog" 2>/dev/null || true
  "$root/tools/release-host/serve.sh" stop "$work/nginx" >/dev/null 2>&1 || true
  if [ "$failed" = 0 ] && [ "${SOAK_KEEP:-0}" != 1 ]; then
    rm -rf "$work"
  else
    echo "crash soak: work directory kept: $work (agent log: $work/agent.log)" >&2
  fi
}
trap cleanup EXIT
trap 'echo "crash soak: FAILED: stopped by SIGTERM (the global time-out is $limit s)" >&2; exit 124' TERM
trap 'exit 130' INT

# One process that ends the whole soak if anything hangs; killed by its id on exit.
python3 -c 'import os, signal, sys, time; time.sleep(float(sys.argv[1])); os.kill(int(sys.argv[2]), signal.SIGTERM)' \
  "$limit" $$ &
watchdog=$!

elapsed() { python3 -c 'import sys; print("%.1f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$1" "$EPOCHREALTIME"; }

cat > "$work/soak.py" <<'PY'
# Helpers of the crash soak: reads the agent's INI files the way the settings store writes
# them, records the state at each kill, and runs the final checks.
import hashlib, json, os, random, re, sys

def unescape_ini_value(raw):
    # QSettings' INI value syntax: double quotes around parts, C-style escapes (\xHHHH,
    # octal), "," between list items, ";" starting a comment outside quotes.
    items, cur, quoted_item = [], [], False
    simple = {'a': '\a', 'b': '\b', 'f': '\f', 'n': '\n', 'r': '\r', 't': '\t', 'v': '\v',
              '"': '"', '?': '?', "'": "'", '\\': '\\', ';': ';', ',': ',', '=': '='}
    in_quotes, i, n = False, 0, len(raw)
    while i < n:
        c = raw[i]
        if c == '"':
            in_quotes = not in_quotes
            quoted_item = True
            i += 1
        elif c == '\\' and i + 1 < n:
            d = raw[i + 1]
            if d in simple:
                cur.append(simple[d]); i += 2
            elif d == 'x':
                m = re.match(r'[0-9a-fA-F]{1,4}', raw[i + 2:])
                if m:
                    cur.append(chr(int(m.group(0), 16))); i += 2 + len(m.group(0))
                else:
                    i += 2
            elif d in '01234567':
                m = re.match(r'[0-7]{1,3}', raw[i + 1:])
                cur.append(chr(int(m.group(0), 8))); i += 1 + len(m.group(0))
            else:
                i += 2
        elif c == ',' and not in_quotes:
            items.append(''.join(cur) if quoted_item else ''.join(cur).strip())
            cur, quoted_item = [], False
            i += 1
        elif c == ';' and not in_quotes:
            break
        else:
            cur.append(c); i += 1
    items.append(''.join(cur) if quoted_item else ''.join(cur).strip())
    value = items[0] if len(items) == 1 else items
    if isinstance(value, str) and value.startswith('@@'):
        value = value[1:]
    return value

def read_ini(path):
    values, group = {}, ''
    try:
        lines = open(path, encoding='utf-8').read().splitlines()
    except OSError:
        return values
    for line in lines:
        s = line.strip()
        if not s or s.startswith(';'):
            continue
        if s.startswith('[') and s.endswith(']'):
            group = re.sub(r'%([0-9A-Fa-f]{2})', lambda m: chr(int(m.group(1), 16)), s[1:-1])
            group = '' if group == 'General' else group
            continue
        if '=' not in s:
            continue
        key, raw = s.split('=', 1)
        key = re.sub(r'%([0-9A-Fa-f]{2})', lambda m: chr(int(m.group(1), 16)), key.strip())
        values[(group + '/' if group else '') + key] = unescape_ini_value(raw)
    return values

def md5_of(path):
    h = hashlib.md5()
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(1 << 20), b''):
            h.update(block)
    return h.hexdigest()

def policy_of(www, sid, ver):
    with open(os.path.join(www, 'releases', str(sid), ver, 'policy.json')) as f:
        return {e['path']: e['md5'] for e in json.load(f)['files']}

def cmd_delays(seed, count, lo, hi):
    rng = random.Random(int(seed))
    print(' '.join('%.3f' % rng.uniform(float(lo), float(hi)) for _ in range(int(count))))

def cmd_status(install):
    print(read_ini(os.path.join(install, 'versionConfig.ini')).get('UpdateStatus/status', ''))

def cmd_record(install, www, out, number, delay, kill_time):
    # What a restart has to go by: the resume record and the named file as the kill left it.
    down = read_ini(os.path.join(install, 'breakconfig.ini'))
    rec = {'kill': int(number), 'delay': float(delay), 'time': float(kill_time),
           'state': down.get('down/state', ''), 'file': down.get('down/fileName', ''),
           'startpos': int(down.get('down/startpos', '0') or 0),
           'softwareId': int(down.get('down/softwareId', '0') or 0),
           'version': down.get('down/version', ''), 'size': -1, 'complete': False}
    if rec['file']:
        path = os.path.join(install, str(rec['softwareId']), rec['version'], rec['file'])
        if os.path.isfile(path):
            rec['size'] = os.path.getsize(path)
            try:
                expected = policy_of(www, rec['softwareId'], rec['version']).get(rec['file'])
            except (OSError, ValueError, KeyError):
                expected = None
            rec['complete'] = expected is not None and md5_of(path) == expected
    with open(out, 'a') as f:
        f.write(json.dumps(rec) + '\n')
    print('%(state)s file=%(file)s startpos=%(startpos)d size=%(size)d' % rec)

LOG_LINE = re.compile(r'^\S+ "(\S+) (\S+)[^"]*" (\d+) (\d+) range="([^"]*)" msec=([\d.]+) rt=([\d.]+)')

def read_access_log(path):
    hits = []
    for line in open(path, encoding='utf-8', errors='replace'):
        m = LOG_LINE.match(line)
        if m:
            start = float(m.group(6)) - float(m.group(7))
            hits.append({'path': m.group(2), 'status': int(m.group(3)), 'bytes': int(m.group(4)),
                         'range': m.group(5), 'start': start})
    hits.sort(key=lambda h: h['start'])
    return hits

def cmd_check(install, www, access_log, kills_file, runs_file, chunk, releases_arg, stats_out):
    chunk = int(chunk)
    releases = [tuple(r.split(':', 1)) for r in releases_arg.split(',')]
    releases = [(int(s), v) for s, v in releases]
    failures = []

    # Every published file in place with its digest; nothing else in a release directory.
    allowed_files, allowed_dirs = set(), {''}
    for sid, ver in releases:
        for path, md5 in policy_of(www, sid, ver).items():
            rel = '%d/%s/%s' % (sid, ver, path)
            allowed_files.add(rel)
            parts = rel.split('/')
            for k in range(1, len(parts)):
                allowed_dirs.add('/'.join(parts[:k]))
            full = os.path.join(install, rel)
            if not os.path.isfile(full):
                failures.append('missing file %s' % rel)
            elif md5_of(full) != md5:
                failures.append('digest of %s differs from the policy' % rel)

    # Outside the release directories: the policy, the version file, the agent's own lock
    # (held until the process ends, so a kill leaves it) and what the settings store leaves
    # behind when killed (lock files, QSaveFile temporaries).
    settings_leftover = re.compile(r'^(versionConfig|breakconfig)\.ini(\.lock|\.[A-Za-z0-9]{6})$')
    leftovers = 0
    for dirpath, dirnames, filenames in os.walk(install):
        reldir = os.path.relpath(dirpath, install)
        reldir = '' if reldir == '.' else reldir
        for d in dirnames:
            rel = os.path.join(reldir, d)
            if rel not in allowed_dirs:
                failures.append('stray directory %s' % rel)
        for name in filenames:
            rel = os.path.join(reldir, name)
            if rel in allowed_files:
                continue
            if reldir == '' and name in ('policy.json', 'versionConfig.ini', 'software_upgrade.lock'):
                continue
            if reldir == '' and settings_leftover.match(name):
                leftovers += 1
                continue
            failures.append('stray file %s' % rel)

    # Each release recorded exactly once, nothing else recorded, the cycle closed.
    settings = read_ini(os.path.join(install, 'versionConfig.ini'))
    if settings.get('UpdateStatus/status') != 'success':
        failures.append('update status is %r, not "success"' % settings.get('UpdateStatus/status'))
    try:
        installed = json.loads(settings.get('versionManager/version', ''))
    except ValueError as e:
        installed = {}
        failures.append('versionManager/version is not JSON: %s' % e)
    recorded = [(r.get('softwareId'), r.get('version')) for r in installed.get('versions', [])]
    for release in releases:
        if recorded.count(release) != 1:
            failures.append('release %d %s recorded %d times' % (release + (recorded.count(release),)))
    for release in recorded:
        if release not in releases:
            failures.append('unexpected record %r' % (release,))

    # Each restart: the stored offset at most one chunk behind the file at the kill and
    # never ahead of it, and the first request for that file after the restart asks for
    # exactly the stored offset (or the file's size, had it been shorter).
    kills = [json.loads(l) for l in open(kills_file)]
    runs = [float(l.split()[1]) for l in open(runs_file)]
    hits = read_access_log(access_log)
    max_lag, resumed, from_zero, complete, idle = 0, 0, 0, 0, 0
    for k in kills:
        n = k['kill']
        if not k['file']:
            idle += 1
            continue
        size = max(k['size'], 0)
        lag = size - k['startpos']
        if lag < 0:
            failures.append('kill %d: stored offset %d is ahead of the %d bytes of %s on disk'
                            % (n, k['startpos'], size, k['file']))
        elif lag > chunk:
            failures.append('kill %d: stored offset %d lags %d bytes behind %s (more than %d)'
                            % (n, k['startpos'], lag, k['file'], chunk))
        max_lag = max(max_lag, lag)
        if 'progressing' not in k['state'] and 'NetworkError' not in k['state']:
            idle += 1
            continue
        if k['complete']:
            # All bytes were there: the restart finds the file present and asks for nothing.
            complete += 1
            continue
        if n >= len(runs):
            failures.append('kill %d: no restart recorded' % n)
            continue
        url = '/releases/%d/%s/%s' % (k['softwareId'], k['version'], k['file'])
        after = [h for h in hits if h['path'] == url and h['start'] >= runs[n]]
        expected = 'bytes=%d-' % min(k['startpos'], size)
        if not after:
            failures.append('kill %d: %s was never requested again after the restart' % (n, url))
        elif after[0]['range'] != expected:
            failures.append('kill %d: first request for %s after the restart asked for %r, '
                            'the resume record held %r' % (n, url, after[0]['range'], expected))
        elif min(k['startpos'], size) > 0:
            resumed += 1
        else:
            from_zero += 1

    stats = {'kills': len(kills), 'resumed': resumed, 'from_zero': from_zero,
             'complete_at_kill': complete, 'between_files': idle, 'max_lag': max_lag,
             'settings_leftovers': leftovers}
    with open(stats_out, 'w') as f:
        json.dump(stats, f)
    for failure in failures:
        print('FAIL: ' + failure)
    return 1 if failures else 0

if __name__ == '__main__':
    command, args = sys.argv[1], sys.argv[2:]
    sys.exit({'delays': cmd_delays, 'status': cmd_status, 'record': cmd_record,
              'check': cmd_check}[command](*args) or 0)
PY
soak() { python3 "$work/soak.py" "$@"; }

# --- publish: three releases, several files each, subdirectories, one large file ---------
host=""   # filled in once the port is known; the policies do not depend on it
publish() {
  local id=$1 version=$2 src=$work/src/$1/$2
  shift 2
  mkdir -p "$src"
  local entry path size
  for entry in "$@"; do
    path=${entry%%=*}; size=${entry#*=}
    mkdir -p "$(dirname "$src/$path")"
    if [ "$size" = text ]; then
      printf 'software %s version %s: %s\n' "$id" "$version" "$path" > "$src/$path"
    else
      head -c "$size" /dev/urandom > "$src/$path"
    fi
  done
  "$build/publish_release" "$src" "$www/releases/$id/$version" 2>/dev/null
}
publish 301 1.0.0 README.txt=text bin/tool.bin=300000 data/table.csv=text
publish 302 2.1.0 README.txt=text large/payload.large=$((large_mib * 1024 * 1024)) \
  lib/core.bin=500000 notes/changes.txt=text
publish 303 0.9.1 README.txt=text share/icons/icon.bin=65536 share/config.json=text
releases="301:1.0.0,302:2.1.0,303:0.9.1"
rm -rf "$work/src"

# --- serve: the plain release host, plus throttles (on the large file, and a lighter one on
# the .bin files so that early kills land in other releases' files too) and the start time
# of each request in the log (nginx logs a request when it ends, a killed one late). Small
# sends keep a throttled stream even: nginx would otherwise send a second's worth at once
# and the kills would mostly fall into the pauses between bursts. ----------------------------
template=$work/nginx.conf.in
python3 - "$root/tools/release-host/nginx.conf.in" "$template" "$rate_kib" <<'PY'
import re, sys
source, target, rate = sys.argv[1], sys.argv[2], sys.argv[3]
text = open(source).read()
text, logs = re.subn(r'range="\$http_range"\'', 'range="$http_range" msec=$msec rt=$request_time\'', text)
throttle = (r'location ~ \.large$ {{ limit_rate {0}k; sendfile_max_chunk 32k; }}' '\n'
            r'        location ~ \.bin$ {{ limit_rate 1m; sendfile_max_chunk 16k; }}' '\n\n'
            '        ').format(rate)
text, places = re.subn(r'(?m)^(\s*)location / \{', lambda m: m.group(1) + throttle + 'location / {', text)
if logs != 1 or places != 1:
    sys.exit('crash soak: cannot adapt %s (its log format or "location /" changed)' % source)
open(target, 'w').write(text)
PY
port=""
for _ in 1 2 3 4 5; do
  candidate=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  if RELEASE_HOST_TEMPLATE=$template "$root/tools/release-host/serve.sh" start "$www" "$candidate" "$work/nginx" 2>/dev/null; then
    port=$candidate
    break
  fi
done
[ -n "$port" ] || { echo "crash soak: nginx did not start; see $work/nginx/error.log" >&2; exit 1; }
host=http://127.0.0.1:$port

items="" sep=""
for pair in ${releases//,/ }; do
  id=${pair%%:*}; version=${pair#*:}
  items+="$sep{\"softwareId\": $id, \"version\": \"$version\", \"versionType\": \"normal\", \"id\": ${id}${version//./}, \"softwareTag\": \"tag-$id\", \"policyUrl\": \"$host/releases/$id/$version/policy.json\"}"
  sep=", "
done
mkdir -p "$www/service/1/main"
cat > "$www/service/1/main/prod.json" <<JSON
{"code": 0, "data": {"url": "$host/release-version/product", "callbackUrl": "$host/release-version/callback", "productId": 1, "softwares": [$items]}}
JSON

# --- the agent, as its parent starts it, from a copy beside no config.ini of anyone's -----
mkdir -p "$work/bin" "$install"
cp "$build/software_upgrade" "$work/bin/software_upgrade"
printf '[URL]\nurl=%s\n' "$host/release-version/product" > "$install/versionConfig.ini"

run=0   # index of the next run
last_run=-1
start_agent() {
  last_run=$run
  run=$((run + 1))
  printf '== run %d\n' "$last_run" >> "$work/agent.log"
  echo "$last_run $EPOCHREALTIME" >> "$work/runs.txt"
  "$work/bin/software_upgrade" main 1 "$install" prod > "$work/run$last_run.out" 2>> "$work/agent.log" < /dev/null &
  agent_pid=$!
}

# Running, not a zombie: the agent never ends by itself, so a dead one has crashed.
alive() {
  local state
  state=$(sed -E 's/^.*\) (.).*$/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}
finished() { grep -qx 'status=success' "$install/versionConfig.ini" 2>/dev/null; }
usec() { local t=$EPOCHREALTIME; echo $(( ${t%.*} * 1000000 + 10#${t#*.} )); }

read -r -a delays <<< "$(soak delays "$seed" "$kills" "$delay_min" "$delay_max")"
echo "crash soak ($form): $kills kills, ${large_mib} MiB file at ${rate_kib} KiB/s, seed $seed" \
     "(replay: SOAK_SEED=$seed scripts/crash_soak.sh$([ "$form" = short ] && echo ' --short'))"

: > "$work/kills.jsonl"
for n in $(seq 1 "$kills"); do
  delay=${delays[$((n - 1))]}
  start_agent
  deadline=$(( $(usec) + 10#${delay%.*} * 1000000 + 10#${delay#*.} * 1000 ))
  while [ "$(usec)" -lt "$deadline" ]; do
    if finished; then
      echo "crash soak: FAILED: the update finished after $((n - 1)) of $kills kills; the large" \
           "file was not throttled enough for the kills to land" >&2
      exit 1
    fi
    sleep 0.05
  done
  if ! alive "$agent_pid"; then
    code=0; wait "$agent_pid" || code=$?
    echo "crash soak: FAILED: run $last_run ended by itself (exit status $code); see $work/agent.log" >&2
    agent_pid=""
    exit 1
  fi
  kill -KILL "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=""
  printf 'kill %2d after %ss: %s\n' "$n" "$delay" \
    "$(soak record "$install" "$www" "$work/kills.jsonl" "$n" "$delay" "$EPOCHREALTIME")"
  finished && break   # the kill came after the last step of the cycle
done

# --- the last run goes to the end of the update cycle -------------------------------------
if ! finished; then
  start_agent
  end=$(( SECONDS + final_limit ))
  until finished && grep -q force "$work/run$last_run.out"; do
    if grep -q force "$work/run$last_run.out" && ! finished; then
      # "force" without "success": the reply found nothing left to fetch, so an earlier run
      # recorded every release but was cut off before it wrote the status; nothing writes it now.
      echo "crash soak: FAILED: every release is recorded but the status stays" \
           "\"$(soak status "$install")\"" >&2
      exit 1
    fi
    if ! alive "$agent_pid" || [ $SECONDS -ge $end ]; then
      echo "crash soak: FAILED: the last run did not finish the update within ${final_limit} s" \
           "(status: $(soak status "$install"))" >&2
      exit 1
    fi
    sleep 0.1
  done
  stop_agent
fi
if ! grep -q force "$work/run$last_run.out" 2>/dev/null; then
  # The last kill fell between the status and the word: a run with nothing left to fetch
  # must say "force" all the same.
  start_agent
  end=$(( SECONDS + 60 ))
  until grep -q force "$work/run$last_run.out"; do
    if ! alive "$agent_pid" || [ $SECONDS -ge $end ]; then
      echo "crash soak: FAILED: no \"force\" from the agent after the update finished" >&2
      exit 1
    fi
    sleep 0.1
  done
  stop_agent
fi

# --- checks ------------------------------------------------------------------------------
status=0
word=$(cat "$work/run$last_run.out")
if [ "$word" != force ]; then
  echo "FAIL: a first install must end with \"force\" alone on stdout; the agent wrote '$word'"
  status=1
fi
if grep -q -e 'ERROR: AddressSanitizer' -e 'runtime error:' -e 'ERROR: LeakSanitizer' "$work/agent.log"; then
  echo "FAIL: sanitizer report in $work/agent.log"
  status=1
fi
# nginx logs a killed transfer once it next writes to the dead connection, which the
# throttle makes a matter of moments; the last run lasted far longer than that.
soak check "$install" "$www" "$work/nginx/access.log" "$work/kills.jsonl" "$work/runs.txt" \
  "$chunk" "$releases" "$work/stats.json" || status=1

read -r s_kills s_resumed s_zero s_complete s_idle s_lag s_left < <(python3 -c '
import json, sys; s = json.load(open(sys.argv[1]))
print(s["kills"], s["resumed"], s["from_zero"], s["complete_at_kill"], s["between_files"], s["max_lag"], s["settings_leftovers"])' \
  "$work/stats.json" 2>/dev/null || echo "? ? ? ? ? ? ?")
echo "crash soak ($form) summary:"
echo "  kills:             $s_kills (seed $seed, $run agent runs)"
echo "  resumes seen:      $s_resumed continued from a stored offset, $s_zero restarted at offset 0," \
     "$s_complete file complete at the kill, $s_idle between files or before the first"
echo "  max lag:           $s_lag bytes behind the file on disk (limit $chunk)"
echo "  settings leftovers: $s_left lock/temporary files"
echo "  total time:        $(elapsed "$began") s"
if [ "$status" = 0 ]; then
  echo "crash soak ($form): PASSED"
  failed=0
else
  echo "crash soak ($form): FAILED"
fi
exit "$status"
