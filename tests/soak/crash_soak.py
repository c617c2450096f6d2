#!/usr/bin/env python3
"""Crash soak: the built agent installs a multi-release update from nginx while it is killed
with SIGKILL at random moments and started again each time. Afterwards the install directory
must hold exactly what was published, each release recorded once, and every restart must have
continued its file from the offset in the resume record, an offset that lagged the bytes on
disk at the kill by no more than downloadhttp::MaxProgressLag. Then a second update replaces
one release with a forced one and withdraws another, under kills of its own. At every kill of
both, each recorded release is whole, and the client's own files in the install directory
(folders named .staging among them, at its top and in item directories) keep their bytes.
The agent's INI files and that bound are read through agent_settings, built with the agent,
so the soak sees what the settings store sees.

  crash_soak.py               20 kills, one file of 256 MiB among small ones
  crash_soak.py --short       6 kills, a 24 MiB file, a fixed seed: the form the suite runs
  crash_soak.py --slow-link   10 kills in a 48 MiB file served at 1 MiB/s, to see what a
                              kill costs on a slow link
  --files-in-flight K         any form with config.ini's [download] filesInFlight=K: every
                              file staged at a kill must be continued from its length

Every form reports the bytes fetched again per kill. Environment:
  SOAK_SEED    seed of the kill delays (every run prints its own, to replay it)
  SOAK_KEEP=1  keep the work directory (it is always kept when a check fails)
  BUILD_DIR    build to take the agent and its tools from, as --build-dir
"""
import argparse
import hashlib
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
# The worker's promise that the soak holds every kill to.
LAG_CONSTANT = 'MaxProgressLag'
# The build's tools: the agent, publish_release and agent_settings.
TOOLS = ('software_upgrade', 'publish_release', 'agent_settings')
MiB = 1024 * 1024


@dataclass(frozen=True)
class Form:
    kills: int
    update_kills: int      # in the second update
    large_mib: int
    large_rate_kib: int    # nginx limit_rate on the large file
    delay_min: float       # seconds from a start to its kill
    delay_max: float
    time_limit: int        # the whole soak, seconds
    final_limit: int       # the last, uninterrupted run
    seed: int | None = None  # fixed seed, or None to draw one


# The large file is throttled so that the sum of all kill delays can never cover its whole
# transfer: every planned kill lands before the update is done, most of them mid-file.
FORMS = {
    'full': Form(20, 8, 256, 4096, 0.05, 2.0, 900, 400),
    'short': Form(6, 3, 24, 2048, 0.05, 1.5, 170, 120, seed=2),
    'slow-link': Form(10, 3, 48, 1024, 0.5, 4.5, 400, 200),
}

TEXT = 'text'   # a small text file instead of random bytes


def releases_for(form):
    """softwareId, version and files (path: size) of the three published releases."""
    return [
        (301, '1.0.0', {'README.txt': TEXT, 'bin/tool.bin': 300000, 'data/table.csv': TEXT}),
        (302, '2.1.0', {'README.txt': TEXT, 'large/payload.large': form.large_mib * MiB,
                        'lib/core.bin': 500000, 'notes/changes.txt': TEXT}),
        (303, '0.9.1', {'README.txt': TEXT, 'share/icons/icon.bin': 65536, 'share/config.json': TEXT}),
    ]


def update_for(form):
    """The second update: 301 replaced by a forced 1.1.0 with a large file of its own, 302 kept,
    303 withdrawn. The releases it ends with, and the new one."""
    replacement = (301, '1.1.0', {'README.txt': TEXT, 'bin/tool.bin': 300000,
                                  'large/update.large': form.large_mib // 2 * MiB})
    return [replacement, releases_for(form)[1]], replacement


# The client's own files in the install directory: in folders that earlier agents named their
# staging directories after, at the top and in item directories, and beside the releases.
CLIENT_FILES = ('.staging/client.bin', 'clientdata/.staging/cache/data.db', 'plugins/.staging/x.txt',
                '301/.staging/1.0.0/README.txt', '301/notes.txt', '303/.staging/keep.txt', 'client.ini')


def plant_client_files(install, rng):
    planted = {}
    for path in CLIENT_FILES:
        content = bytes(rng.getrandbits(8) for _ in range(rng.randrange(16, 2048)))
        (install / path).parent.mkdir(parents=True, exist_ok=True)
        (install / path).write_bytes(content)
        planted[path] = content
    return planted


class SoakFailure(Exception):
    pass


# --- reading what the agent and nginx leave behind ---------------------------------------

class Settings:
    """The agent's INI files, read by the settings store's own reader (agent_settings)."""
    tool = None   # set once the build is known

    @classmethod
    def read(cls, path):
        """{"group/key": value}; {} if the file is absent."""
        out = subprocess.run([str(cls.tool), str(path)], check=True, stdout=subprocess.PIPE).stdout
        return json.loads(out)

    @classmethod
    def lag_bound(cls):
        """downloadhttp::MaxProgressLag of this build."""
        out = subprocess.run([str(cls.tool), '--progress-lag-bound'], check=True, stdout=subprocess.PIPE).stdout
        return int(out)


def md5_of(path):
    h = hashlib.md5()
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(MiB), b''):
            h.update(block)
    return h.hexdigest()


def policy_of(www, sid, ver):
    with open(www / 'releases' / str(sid) / ver / 'policy.json') as f:
        return {e['path']: e['md5'] for e in json.load(f)['files']}


LOG_LINE = re.compile(r'^\S+ "(\S+) (\S+)[^"]*" (\d+) (\d+) range="([^"]*)" msec=([\d.]+) rt=([\d.]+)')


def read_access_log(path):
    """nginx's requests in the order they started (nginx logs a request when it ends)."""
    hits = []
    for line in open(path, encoding='utf-8', errors='replace'):
        m = LOG_LINE.match(line)
        if m:
            hits.append({'path': m.group(2), 'status': int(m.group(3)), 'bytes': int(m.group(4)),
                         'range': m.group(5), 'start': float(m.group(6)) - float(m.group(7))})
    hits.sort(key=lambda h: h['start'])
    return hits


def range_start(value):
    m = re.fullmatch(r'bytes=(\d+)-', value)
    return int(m.group(1)) if m else 0


# --- the release host ---------------------------------------------------------------------

def make_release_key(build, work):
    """A publisher's key for the soak: the PEM private key, and the line for release-keys.txt."""
    key = work / 'release-key.pem'
    subprocess.run(['openssl', 'genpkey', '-algorithm', 'ed25519', '-out', str(key)], check=True)
    public = subprocess.run([str(build / 'publish_release'), '--public-key', str(key)], check=True,
                            stdout=subprocess.PIPE, text=True).stdout
    return key, public


def publish(build, work, www, releases, key):
    """Every release signed, so that kills also land in the fetches of policies and signatures."""
    for sid, ver, files in releases:
        src = work / 'src' / str(sid) / ver
        for path, size in files.items():
            target = src / path
            target.parent.mkdir(parents=True, exist_ok=True)
            if size == TEXT:
                target.write_text('software %d version %s: %s\n' % (sid, ver, path))
                continue
            with open(target, 'wb') as f:
                for left in range(size, 0, -MiB):
                    f.write(os.urandom(min(left, MiB)))
        subprocess.run([str(build / 'publish_release'), '--key', str(key), '--software-id', str(sid),
                        '--version', ver, str(src), str(www / 'releases' / str(sid) / ver)],
                       check=True, stderr=subprocess.DEVNULL)
    shutil.rmtree(work / 'src')


def host_knobs(large_rate_kib):
    """The release host's throttles (on the large file, and a lighter one on the .bin files so
    that early kills land in other releases' files too) and each request's start time in the
    log. Small sends keep a throttled stream even: nginx would otherwise send a second's worth
    at once and the kills would mostly fall into the pauses between bursts."""
    return ['log_format=$remote_addr "$request" $status $body_bytes_sent range="$http_range" '
            'msec=$msec rt=$request_time',
            'throttle=~\\.large$ %dk 32k' % large_rate_kib,
            'throttle=~\\.bin$ 1m 16k']


class Nginx:
    SERVE = ROOT / 'tools' / 'release-host' / 'serve.sh'

    def __init__(self, state):
        self.state = state
        self.port = None

    def start(self, www, knobs):
        for _ in range(5):
            # A port free a moment ago may be taken by the time nginx binds it: try another.
            with socket.socket() as s:
                s.bind(('127.0.0.1', 0))
                port = s.getsockname()[1]
            started = subprocess.run(['bash', str(self.SERVE), 'start', str(www), str(port), str(self.state)] + knobs,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if started.returncode == 0:
                self.port = port
                return 'http://127.0.0.1:%d' % port
        raise SoakFailure('nginx did not start; see %s' % (self.state / 'error.log'))

    def stop(self):
        subprocess.run(['bash', str(self.SERVE), 'stop', str(self.state)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def offer_update(build, www, host, replacement):
    """The service's answer for the second update: the replacement forced in its item's place,
    the withdrawn release gone from it."""
    sid, ver, _ = replacement
    answer = www / 'service' / '1' / 'main' / 'prod.json'
    subprocess.run([str(build / 'publish_release'), '--service-answer', str(answer),
                    '--software-id', str(sid), '--version', ver, '--version-type', 'force',
                    '--release-id', '%d%s' % (sid, ver.replace('.', '')), '--software-tag', 'tag-%d' % sid,
                    '--policy-url', '%s/releases/%d/%s/policy.json' % (host, sid, ver)],
                   check=True, stderr=subprocess.DEVNULL)
    document = json.loads(answer.read_text())
    document['data']['softwares'] = [s for s in document['data']['softwares'] if s.get('softwareId') != 303]
    answer.write_text(json.dumps(document, indent=4))


def offer_releases(build, www, host, releases):
    """The version service's answer for product 1, branch main, profile prod: every release."""
    answer = www / 'service' / '1' / 'main' / 'prod.json'
    for sid, ver, _ in releases:
        subprocess.run([str(build / 'publish_release'), '--service-answer', str(answer),
                        '--software-id', str(sid), '--version', ver,
                        '--release-id', '%d%s' % (sid, ver.replace('.', '')), '--software-tag', 'tag-%d' % sid,
                        '--policy-url', '%s/releases/%d/%s/policy.json' % (host, sid, ver), '--product-id', '1',
                        '--service-url', host + '/release-version/product',
                        '--callback-url', host + '/release-version/callback'],
                       check=True, stderr=subprocess.DEVNULL)


# --- the agent, as its parent starts it ---------------------------------------------------

class Agent:
    """One agent run at a time, from a copy beside no config.ini of anyone's and the soak's
    release key. Each run's stdout goes to a file of its own, stderr of all runs to one log."""

    def __init__(self, work, build, install, release_key, files_in_flight=1):
        self.work, self.install = work, install
        self.binary = work / 'bin' / 'software_upgrade'
        self.binary.parent.mkdir()
        shutil.copy2(build / 'software_upgrade', self.binary)
        (self.binary.parent / 'release-keys.txt').write_text(release_key)
        if files_in_flight > 1:
            (self.binary.parent / 'config.ini').write_text('[download]\nfilesInFlight=%d\n' % files_in_flight)
        self.log_path = work / 'agent.log'
        self.log = open(self.log_path, 'ab')
        self.starts = []   # wall-clock start of each run, comparable with nginx's log
        self.proc = None

    def start(self):
        run = len(self.starts)
        self.log.write(b'== run %d\n' % run)
        self.log.flush()
        self.starts.append(time.time())
        with open(self.output_path(run), 'wb') as out:
            self.proc = subprocess.Popen([str(self.binary), 'main', '1', str(self.install), 'prod'],
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=self.log)

    def output_path(self, run):
        return self.work / ('run%d.out' % run)

    def output(self):
        """What the latest run wrote to its parent."""
        return self.output_path(len(self.starts) - 1).read_text(errors='replace')

    def running(self):
        # The agent never ends by itself: a run that ended has crashed.
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None

    def close(self):
        self.kill()
        self.log.close()


def update_status(install):
    return Settings.read(install / 'versionConfig.ini').get('UpdateStatus/status', '')


def update_finished(install):
    return update_status(install) == 'success'


def unchecked_at_final_paths(install, www):
    """Files under a release's own names whose bytes are not the published ones: a partial or
    unchecked file must stay in the staging tree until it verifies."""
    found = []
    for dirpath, _, filenames in os.walk(install):
        reldir = Path(dirpath).relative_to(install)
        if len(reldir.parts) < 2 or STAGING in reldir.parts[:2]:
            continue
        for name in filenames:
            if (reldir / name).as_posix() in CLIENT_FILES:
                continue
            sid, ver, rest = reldir.parts[0], reldir.parts[1], Path(*reldir.parts[2:], name).as_posix()
            try:
                expected = policy_of(www, int(sid), ver).get(rest)
            except (OSError, ValueError, KeyError):
                expected = None
            if expected is None or md5_of(Path(dirpath) / name) != expected:
                found.append((reldir / name).as_posix())
    return found


def recorded_releases(install):
    try:
        installed = json.loads(Settings.read(install / 'versionConfig.ini').get('versionManager/version', '') or '{}')
    except ValueError:
        return []
    return [(r.get('softwareId'), r.get('version')) for r in installed.get('versions', [])]


def incomplete_records(install, www):
    """Recorded releases that are not whole on disk: each file of its policy, with its digest."""
    found = []
    for sid, ver in recorded_releases(install):
        try:
            files = policy_of(www, int(sid), ver)
        except (OSError, ValueError, KeyError, TypeError):
            found.append('%s/%s (not a published release)' % (sid, ver))
            continue
        for path, md5 in files.items():
            full = install / str(sid) / ver / path
            if not full.is_file() or md5_of(full) != md5:
                found.append('%s/%s/%s' % (sid, ver, path))
    return found


def client_files_changed(install, planted):
    return ['%s %s' % (path, 'changed' if (install / path).is_file() else 'gone')
            for path, content in planted.items()
            if not (install / path).is_file() or (install / path).read_bytes() != content]


def record_kill(install, www, number, run, planted):
    """What a restart has to go by: the resume record and the named file as the kill left it
    (in the staging tree while it is unfinished, under its own name once checked)."""
    down = Settings.read(install / 'breakconfig.ini')
    rec = {'kill': number, 'run': run, 'time': time.time(),
           'state': down.get('down/state', ''), 'file': down.get('down/fileName', ''),
           'startpos': int(down.get('down/startpos', '0') or 0),
           'softwareId': int(down.get('down/softwareId', '0') or 0),
           'version': down.get('down/version', ''), 'size': -1, 'complete': False,
           'unchecked': unchecked_at_final_paths(install, www),
           'incomplete': incomplete_records(install, www), 'client': client_files_changed(install, planted),
           'staged': staged_files(install, www)}
    if rec['file']:
        rel = Path(str(rec['softwareId']), rec['version'], rec['file'])
        path = install / str(rec['softwareId']) / STAGING / rec['version'] / rec['file']
        published = www / 'releases' / rel
        if not path.is_file():
            path = install / rel
        if path.is_file():
            rec['size'] = path.stat().st_size
            try:
                expected = policy_of(www, rec['softwareId'], rec['version']).get(rec['file'])
            except (OSError, ValueError, KeyError):
                expected = None
            rec['complete'] = (expected is not None and published.is_file()
                               and rec['size'] == published.stat().st_size and md5_of(path) == expected)
    return rec


def staged_files(install, www):
    """Every release file in a staging tree with bytes in it: (its address, its length, the
    published file's length)."""
    staged = []
    for item in install.iterdir():
        tree = item / STAGING
        if not item.name.isdigit() or not tree.is_dir():
            continue
        for path in tree.rglob('*'):
            rel = path.relative_to(tree)
            published = www / 'releases' / item.name / rel
            if path.is_file() and not path.is_symlink() and path.stat().st_size > 0 and published.is_file():
                staged.append(('/releases/%s/%s' % (item.name, rel.as_posix()), path.stat().st_size,
                               published.stat().st_size))
    return staged


def kill_at_random_moments(agent, install, www, delays, planted, finished, first=1):
    kills = []
    for number, delay in enumerate(delays, first):
        agent.start()
        deadline = time.monotonic() + delay
        while (left := deadline - time.monotonic()) > 0:
            if finished():
                raise SoakFailure('the update finished after %d of %d kills; the large file was not '
                                  'throttled enough for the kills to land' % (number - first, len(delays)))
            time.sleep(min(left, 0.05))
        if not agent.running():
            raise SoakFailure('run %d ended by itself (exit status %s); see %s'
                              % (len(agent.starts) - 1, agent.proc.returncode, agent.log_path))
        agent.kill()
        k = record_kill(install, www, number, len(agent.starts) - 1, planted)
        kills.append(k)
        print('kill %2d after %.3fs: %s file=%s startpos=%d size=%d'
              % (number, delay, k['state'], k['file'], k['startpos'], k['size']))
        if finished():
            break   # the kill came after the last step of the cycle
    return kills


def wait_for(agent, done, limit, failure):
    end = time.monotonic() + limit
    while not done():
        if not agent.running() or time.monotonic() >= end:
            raise SoakFailure(failure())
        time.sleep(0.1)
    agent.kill()


def run_to_the_end(agent, install, final_limit, finished):
    """One more run that finishes the update, and one after it if the last word was lost."""
    if not finished():
        agent.start()

        def done():
            if 'force' in agent.output():
                if finished():
                    return True
                # "force" without "success": the reply found nothing left to fetch, so an
                # earlier run recorded every release but was cut off before it wrote the
                # status; nothing writes it now.
                raise SoakFailure('every release is recorded but the status stays "%s"' % update_status(install))
            return False
        wait_for(agent, done, final_limit, lambda: 'the last run did not finish the update within %d s '
                 '(status: %s)' % (final_limit, update_status(install)))
    if 'force' not in agent.output():
        # The last kill fell between the status and the word: a run with nothing left to
        # fetch must say "force" all the same.
        agent.start()
        wait_for(agent, lambda: 'force' in agent.output(), 60,
                 lambda: 'no "force" from the agent after the update finished')


# --- checks: each returns a list of failures ----------------------------------------------

def check_parent_word(output):
    if output != 'force':
        return ['a forced install must end with "force" alone on stdout; the agent wrote %r' % output]
    return []


def check_sanitizer_reports(log_path):
    text = log_path.read_text(errors='replace')
    if any(s in text for s in ('ERROR: AddressSanitizer', 'runtime error:', 'ERROR: LeakSanitizer')):
        return ['sanitizer report in %s' % log_path]
    return []


def check_policies_signed(log_path):
    """Every run checked the signatures: each said so when it started. A run killed before
    its first log line (a short delay on a loaded machine) had not started, and says nothing."""
    runs = re.split(r'(?m)^== run \d+\n', log_path.read_text(errors='replace'))[1:]
    started = [run for run in runs if run.strip()]
    signed = [run for run in started if 'policies must be signed with one of the' in run]
    if not started or len(signed) != len(started):
        return ['%d of %d runs that logged anything said they check signatures; see %s'
                % (len(signed), len(started), log_path)]
    return []


def check_release_files(install, www, releases):
    """Every published file in place with the digest its policy gives."""
    failures = []
    for sid, ver, _ in releases:
        for path, md5 in policy_of(www, sid, ver).items():
            full = install / str(sid) / ver / path
            if not full.is_file():
                failures.append('missing file %d/%s/%s' % (sid, ver, path))
            elif md5_of(full) != md5:
                failures.append('digest of %d/%s/%s differs from the policy' % (sid, ver, path))
    return failures


# Outside the release directories the agent keeps the policy it fetched last with its
# signature, the version file, its own lock (held until the process ends, so a kill leaves
# it) and the progress file it shows the client, with the file its saves are written over;
# the resume file is gone once the update succeeded.
AGENT_FILES = {'policy.json', 'policy.json.sig', 'versionConfig.ini', 'software_upgrade.lock',
               'software_upgrade.progress.json', 'software_upgrade.progress.json.new'}
# Where unfinished downloads are kept (<item>/software_upgrade.staging/<version>/..., software_upgrade.staging/ for policies);
# a finished update leaves nothing there.
STAGING = 'software_upgrade.staging'
# What the settings store leaves behind when killed: lock files and QSaveFile temporaries.
SETTINGS_LEFTOVER = re.compile(r'^(versionConfig|breakconfig)\.ini(\.lock|\.[A-Za-z0-9]{6})$')


def check_no_stray_files(install, www, releases):
    """Nothing in the install directory but the releases, the agent's own files and the
    client's. Returns the failures and the number of settings leftovers, which are allowed."""
    allowed_files, allowed_dirs = {Path(p) for p in CLIENT_FILES}, set()
    for path in CLIENT_FILES:
        allowed_dirs.update(Path(path).parents)
    for sid, ver, _ in releases:
        for path in policy_of(www, sid, ver):
            rel = Path(str(sid), ver, path)
            allowed_files.add(rel)
            allowed_dirs.update(rel.parents)
    failures, leftovers = [], 0
    for dirpath, dirnames, filenames in os.walk(install):
        reldir = Path(dirpath).relative_to(install)
        failures += ['stray directory %s' % (reldir / d) for d in dirnames if reldir / d not in allowed_dirs]
        for name in filenames:
            if reldir / name in allowed_files or (reldir == Path('.') and name in AGENT_FILES):
                continue
            if reldir == Path('.') and SETTINGS_LEFTOVER.match(name):
                leftovers += 1
                continue
            failures.append('stray file %s' % (reldir / name))
    return failures, leftovers


def check_update_closed(install, releases):
    """The cycle ended in "success", each release recorded exactly once, nothing else recorded."""
    settings = Settings.read(install / 'versionConfig.ini')
    failures = []
    if settings.get('UpdateStatus/status') != 'success':
        failures.append('update status is %r, not "success"' % settings.get('UpdateStatus/status'))
    try:
        installed = json.loads(settings.get('versionManager/version', ''))
    except ValueError as e:
        return failures + ['versionManager/version is not JSON: %s' % e]
    recorded = [(r.get('softwareId'), r.get('version')) for r in installed.get('versions', [])]
    expected = [(sid, ver) for sid, ver, _ in releases]
    for release in expected:
        if recorded.count(release) != 1:
            failures.append('release %d %s recorded %d times' % (release + (recorded.count(release),)))
    failures += ['unexpected record %r' % (r,) for r in recorded if r not in expected]
    return failures


def check_final_paths(kills):
    """No kill found an unchecked byte under a release file's own name, a recorded release that
    was not whole, or a file of the client's changed."""
    return (['kill %d: %s holds bytes that are not the published file' % (k['kill'], f)
             for k in kills for f in k['unchecked']]
            + ['kill %d: release file %s recorded but not on disk as published' % (k['kill'], f)
               for k in kills for f in k['incomplete']]
            + ['kill %d: the client\'s %s' % (k['kill'], f) for k in kills for f in k['client']])


def check_progress_lag(kills, bound):
    """The stored offset is never ahead of the bytes on disk, and at most `bound` behind them."""
    failures = []
    for k in kills:
        if not k['file']:
            continue
        lag = max(k['size'], 0) - k['startpos']
        if lag < 0:
            failures.append('kill %d: stored offset %d is ahead of the %d bytes of %s on disk'
                            % (k['kill'], k['startpos'], max(k['size'], 0), k['file']))
        elif lag > bound:
            failures.append('kill %d: stored offset %d lags %d bytes behind %s (more than %d)'
                            % (k['kill'], k['startpos'], lag, k['file'], bound))
    return failures


def interrupted_transfer(k):
    """Whether the kill left a transfer for the restart to continue."""
    return bool(k['file']) and ('progressing' in k['state'] or 'NetworkError' in k['state'])


def url_of(k):
    return '/releases/%d/%s/%s' % (k['softwareId'], k['version'], k['file'])


def restart_request(k, starts, hits):
    """nginx's first request for the killed file after the restart (the run after the one the
    kill ended), or None."""
    n = k['run'] + 1
    if n >= len(starts):
        return None
    return next((h for h in hits if h['path'] == url_of(k) and h['start'] >= starts[n]), None)


def check_resume_ranges(kills, starts, hits):
    """Each restart asks for exactly the stored offset (or the file's size, had it been
    shorter), as nginx saw it. Returns the failures and how the kills fell."""
    failures = []
    seen = {'resumed': 0, 'from_zero': 0, 'complete_at_kill': 0, 'between_files': 0}
    for k in kills:
        if not interrupted_transfer(k):
            seen['between_files'] += 1
            continue
        if k['complete']:
            # All bytes were there: the restart finds the file present and asks for nothing.
            seen['complete_at_kill'] += 1
            continue
        n, url, offset = k['kill'], url_of(k), min(k['startpos'], max(k['size'], 0))
        request = restart_request(k, starts, hits)
        if k['run'] + 1 >= len(starts):
            failures.append('kill %d: no restart recorded' % n)
        elif request is None:
            failures.append('kill %d: %s was never requested again after the restart' % (n, url))
        elif request['range'] != 'bytes=%d-' % offset:
            failures.append('kill %d: first request for %s after the restart asked for %r, the resume '
                            'record held %r' % (n, url, request['range'], 'bytes=%d-' % offset))
        else:
            seen['resumed' if offset > 0 else 'from_zero'] += 1
    return failures, seen


def check_staged_ranges(kills, starts, hits, final_urls):
    """With several files in flight, each file staged at a kill is continued from its length
    (its last byte again where it was staged whole), as nginx saw the first request for it
    after the restart. Returns the failures and how many were continued."""
    failures = []
    continued = 0
    for k in kills:
        n = k['run'] + 1
        if n >= len(starts):
            failures.append('kill %d: no restart recorded' % k['kill'])
            continue
        for url, size, full in k['staged']:
            offset = size if size < full else size - 1
            request = next((h for h in hits if h['path'] == url and h['start'] >= starts[n]), None)
            if request is None:
                if url in final_urls:
                    failures.append('kill %d: %s was never requested again after the restart' % (k['kill'], url))
            elif request['range'] != 'bytes=%d-' % offset:
                failures.append('kill %d: first request for %s after the restart asked for %r, its staged file '
                                'held %d bytes' % (k['kill'], url, request['range'], size))
            else:
                continued += 1
    return failures, continued


def bytes_fetched_again(kills, starts, hits, releases):
    """Bytes received before a kill and requested again after it, summed over the soak: as the
    files on disk showed them at the kills, and as nginx sent them (what it sent beyond each
    file's size, socket buffers included)."""
    on_disk = 0
    for k in kills:
        resumable = interrupted_transfer(k) and not k['complete']
        request = restart_request(k, starts, hits) if resumable else None
        # A restart killed before it asked for the file leaves the same bytes to the next kill.
        next_kill = next((j['time'] for j in kills if j['kill'] == k['kill'] + 1), float('inf'))
        if request is not None and request['start'] < next_kill:
            on_disk += max(0, k['size'] - range_start(request['range']))
    sizes = {'/releases/%d/%s/%s' % (sid, ver, path): size
             for sid, ver, files in releases for path, size in files.items() if size != TEXT}
    sent = {}
    for h in hits:
        if h['path'] in sizes and 200 <= h['status'] < 300:
            sent[h['path']] = sent.get(h['path'], 0) + h['bytes']
    by_nginx = sum(max(0, sent.get(path, 0) - size) for path, size in sizes.items())
    return on_disk, by_nginx


# --- the soak -----------------------------------------------------------------------------

def agent_build(build_dir):
    if build_dir:
        build = Path(build_dir).resolve()
        if not all((build / tool).exists() for tool in TOOLS):
            subprocess.run(['cmake', '--build', str(build), '--target', *TOOLS], check=True, stdout=sys.stderr)
        return build
    subprocess.run(['bash', str(ROOT / 'scripts' / 'setup.sh'), str(ROOT / 'build')], check=True, stdout=sys.stderr)
    return ROOT / 'build'


def mib(n):
    return '%.2f MiB' % (n / MiB)


def run_soak(name, form, seed, build, work, files_in_flight=1):
    """Publishes, serves, kills and restarts the agent, and lets it finish; then the second
    update the same way. Returns the agent, the kills of the first update and of the second,
    and what the client had planted."""
    releases = releases_for(form)
    ends_with, replacement = update_for(form)
    install, www = work / 'install', work / 'www'
    rng = random.Random(seed)
    delays = [rng.uniform(form.delay_min, form.delay_max) for _ in range(form.kills)]
    update_delays = [rng.uniform(form.delay_min, form.delay_max) for _ in range(form.update_kills)]

    key, public_key = make_release_key(build, work)
    publish(build, work, www, releases + [replacement], key)
    nginx, agent = Nginx(work / 'nginx'), None
    try:
        host = nginx.start(www, host_knobs(form.large_rate_kib))
        offer_releases(build, www, host, releases)
        install.mkdir()
        (install / 'versionConfig.ini').write_text('[URL]\nurl=%s/release-version/product\n' % host)
        planted = plant_client_files(install, rng)
        agent = Agent(work, build, install, public_key, files_in_flight)
        print('crash soak (%s): %d kills, %d MiB file at %d KiB/s, seed %d (replay: SOAK_SEED=%d python3 %s%s)'
              % (name, form.kills, form.large_mib, form.large_rate_kib, seed, seed,
                 Path(__file__).resolve().relative_to(ROOT), '' if name == 'full' else ' --' + name))
        kills = kill_at_random_moments(agent, install, www, delays, planted, lambda: update_finished(install))
        run_to_the_end(agent, install, form.final_limit, lambda: update_finished(install))
        first_runs = len(agent.starts)

        # The second update: 301 replaced by a forced release, 303 withdrawn.
        offer_update(build, www, host, replacement)
        expected = sorted((sid, ver) for sid, ver, _ in ends_with)

        def update_done():
            return update_finished(install) and sorted(recorded_releases(install)) == expected \
                and not (install / '301' / '1.0.0').exists() and not (install / '303' / '0.9.1').exists()
        print('crash soak (%s): second update, %d kills' % (name, form.update_kills))
        update_kills = kill_at_random_moments(agent, install, www, update_delays, planted, update_done,
                                              first=len(kills) + 1)
        run_to_the_end(agent, install, form.final_limit, update_done)
    finally:
        if agent:
            agent.close()
        nginx.stop()
    return agent, kills, update_kills, first_runs, planted


def check_and_report(name, form, seed, work, agent, kills, update_kills, first_runs, planted, bound,
                     files_in_flight=1):
    """Runs every check on what the soak left, prints the failures and the summary, and
    returns whether all checks passed."""
    releases = releases_for(form)
    ends_with, replacement = update_for(form)
    install, www = work / 'install', work / 'www'
    # nginx logs a killed transfer once it next writes to the dead connection, which the
    # throttle makes a matter of moments; the last run lasted far longer than that.
    hits = read_access_log(work / 'nginx' / 'access.log')
    stray, leftovers = check_no_stray_files(install, www, ends_with)
    every_kill = kills + update_kills
    ranges, seen = check_resume_ranges(every_kill, agent.starts, hits)
    continued = 0
    if files_in_flight > 1:
        # The file of the resume record is continued from its staged length like the others,
        # which may be ahead of the record by the chunk it lags.
        final_urls = {'/releases/%d/%s/%s' % (sid, ver, path) for sid, ver, files in ends_with for path in files}
        ranges, continued = check_staged_ranges(every_kill, agent.starts, hits, final_urls)
    first_word = agent.output_path(first_runs - 1).read_text(errors='replace')
    failures = (check_parent_word(first_word) + check_parent_word(agent.output())
                + check_sanitizer_reports(agent.log_path) + check_policies_signed(agent.log_path)
                + check_release_files(install, www, ends_with) + stray + check_update_closed(install, ends_with)
                + ['the client\'s %s after the update' % f for f in client_files_changed(install, planted)]
                + check_progress_lag(every_kill, bound) + check_final_paths(every_kill) + ranges)
    for failure in failures:
        print('FAIL: ' + failure)

    lags = [max(k['size'], 0) - k['startpos'] for k in every_kill if k['file']]
    on_disk, by_nginx = bytes_fetched_again(every_kill, agent.starts, hits, releases + [replacement])
    per_kill = max(len(every_kill), 1)
    print('crash soak (%s) summary:' % name)
    print('  kills:              %d in the first install and %d in the update (seed %d, %d agent runs)'
          % (len(kills), len(update_kills), seed, len(agent.starts)))
    print('  resumes seen:       %(resumed)d continued from a stored offset, %(from_zero)d restarted at offset 0, '
          '%(complete_at_kill)d file complete at the kill, %(between_files)d between files or before the first' % seen)
    if files_in_flight > 1:
        print('  files in flight:    %d; %d staged files continued from their length after the kills'
              % (files_in_flight, continued))
    print('  max lag:            %d bytes behind the file on disk (limit %d, downloadhttp::%s)'
          % (max(lags, default=0), bound, LAG_CONSTANT))
    print('  fetched again:      %s per kill on the mean as the files on disk showed it (%d bytes in all), '
          '%s as nginx sent it' % (mib(on_disk / per_kill), on_disk, mib(by_nginx / per_kill)))
    print('  client files:       %d planted, checked at every kill and at the end' % len(planted))
    print('  settings leftovers: %d lock/temporary files' % leftovers)
    return not failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    which = parser.add_mutually_exclusive_group()
    which.add_argument('--short', dest='form', action='store_const', const='short', help='the form the suite runs')
    which.add_argument('--slow-link', dest='form', action='store_const', const='slow-link',
                       help='the large file at 1 MiB/s')
    parser.add_argument('--files-in-flight', type=int, default=1, help="config.ini's filesInFlight for the agent")
    parser.add_argument('--build-dir', default=os.environ.get('BUILD_DIR'),
                        help='build with the agent and publish_release (default: build ./build)')
    args = parser.parse_args()
    name = args.form or 'full'
    form = FORMS[name]
    assert form.kills * form.delay_max * form.large_rate_kib * 1024 < form.large_mib * MiB, \
        'the kills of this form could outlast the large file'
    assert form.update_kills * form.delay_max * form.large_rate_kib * 1024 < form.large_mib // 2 * MiB, \
        'the kills of the update could outlast its large file'
    seed = int(os.environ.get('SOAK_SEED') or (form.seed if form.seed is not None
                                               else random.SystemRandom().randrange(2 ** 32)))
    sys.stdout.reconfigure(line_buffering=True)
    build = agent_build(args.build_dir)
    Settings.tool = build / 'agent_settings'

    def give_up(why):
        def handler(signum, frame):
            raise SoakFailure(why)
        return handler
    signal.signal(signal.SIGALRM, give_up('the whole soak took longer than %d s' % form.time_limit))
    signal.signal(signal.SIGTERM, give_up('stopped by SIGTERM'))
    signal.alarm(form.time_limit)

    began = time.monotonic()
    work = Path(tempfile.mkdtemp(prefix='crash-soak.'))
    passed = False
    try:
        bound = Settings.lag_bound()
        agent, kills, update_kills, first_runs, planted = run_soak(name, form, seed, build, work,
                                                                   args.files_in_flight)
        passed = check_and_report(name, form, seed, work, agent, kills, update_kills, first_runs, planted, bound,
                                  args.files_in_flight)
        print('  total time:         %.1f s' % (time.monotonic() - began))
    except SoakFailure as e:
        print('crash soak (%s): FAILED: %s' % (name, e), file=sys.stderr)
    finally:
        signal.alarm(0)
    print('crash soak (%s): %s' % (name, 'PASSED' if passed else 'FAILED'))
    if passed and os.environ.get('SOAK_KEEP') != '1':
        shutil.rmtree(work)
    else:
        print('crash soak: work directory kept: %s (agent log: %s)' % (work, work / 'agent.log'), file=sys.stderr)
    return 0 if passed else 1


if __name__ == '__main__':
    sys.exit(main())
