#!/usr/bin/env python3
"""Workload d: an update of one item from 1.0 to 1.1 through nginx at 20 MiB/s per connection.

Release 1.0 holds 300 files in nested directories (200 of 256 KiB, 90 of 2 MiB, 10 of 16 MiB)
and is installed by the agent. Release 1.1 changes 5 % of the files in a small region each,
adds 5, removes 5 and moves 3 unchanged. The agent's update from 1.0 to 1.1 is timed beside two
peers on the same host and rate: curl+md5sum fetching the whole of 1.1 (an updater without
reuse), and curl+md5sum fetching only the new and changed files (the limit of file-level
reuse). Then 1.1 is published again with --previous pointing at 1.0, and the agent's update
through its patches is timed too, beside the limit of patches: the patches plus the files that
have none. nginx's access log gives the bytes each sent.

    workload_d.py BUILD_DIR [--small] [--runs N] [--port P] [--seed S]
"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVE = os.path.join(ROOT, "tools", "release-host", "serve.sh")
KIB = 1024
MIB = 1024 * KIB
PRODUCT = 5


def make_tree(rng, directory, shape):
    """Writes the files of release 1.0: (count, size) groups, spread over nested directories."""
    paths = []
    n = 0
    for count, size in shape:
        for _ in range(count):
            path = f"d{n % 7}/s{n % 3}/f{n:03d}.bin"
            write(os.path.join(directory, path), rng.randbytes(size))
            paths.append(path)
            n += 1
    return paths


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def fresh_install(install, url):
    """An empty install directory whose versionConfig.ini points the agent at the service on `url`."""
    shutil.rmtree(install, ignore_errors=True)
    os.makedirs(install)
    with open(os.path.join(install, "versionConfig.ini"), "w") as f:
        f.write(f"[URL]\nurl={url}/release-version/product\n")
    return install


def status_word(stream):
    """The first 5 bytes the agent prints: "force" (first install) or the start of
    "Update_Success"; fewer if it stops before."""
    word = b""
    while len(word) < 5:
        chunk = stream.read1(5 - len(word))
        if not chunk:
            break
        word += chunk
    return word


def make_update(rng, old, new, paths, small):
    """Release 1.1 from 1.0: returns the paths whose bytes the agent cannot find locally."""
    shutil.copytree(old, new)
    order = paths[:]
    rng.shuffle(order)
    changed = order[:len(paths) * 5 // 100]
    removed = order[len(changed):len(changed) + 5]
    moved = order[len(changed) + 5:len(changed) + 8]
    for path in changed:
        full = os.path.join(new, path)
        with open(full, "r+b") as f:
            size = os.path.getsize(full)
            f.seek(rng.randrange(0, max(1, size - 4 * KIB)))
            f.write(rng.randbytes(min(4 * KIB, size)))
    for path in removed:
        os.remove(os.path.join(new, path))
    for path in moved:
        os.makedirs(os.path.join(new, "moved"), exist_ok=True)
        os.rename(os.path.join(new, path), os.path.join(new, "moved", os.path.basename(path)))
    added = []
    for i in range(5):
        path = f"new/n{i}.bin"
        write(os.path.join(new, path), rng.randbytes((64 if small else 256) * KIB * (i + 1)))
        added.append(path)
    return sorted(changed + added)


def files_below(directory):
    found = []
    for base, _, names in os.walk(directory):
        for name in names:
            found.append(os.path.relpath(os.path.join(base, name), directory))
    return sorted(found)


class Host:
    def __init__(self, build, work, port):
        self.build, self.work, self.port = build, work, port
        self.url = f"http://127.0.0.1:{port}"
        self.www = os.path.join(work, "www")
        self.state = os.path.join(work, "nginx")
        self.log = os.path.join(self.state, "access.log")

    def publish(self, version, release_id, source, *extra, where=None):
        where = where or version
        out = os.path.join(self.www, "releases", str(PRODUCT), where)
        subprocess.run([os.path.join(self.build, "publish_release"), *extra, "--software-id", "1",
                        "--version", version, source, out,
                        "--service-answer", os.path.join(self.www, "service", str(PRODUCT), "main", "prod.json"),
                        "--release-id", str(release_id), "--product-id", str(PRODUCT),
                        "--policy-url", f"{self.url}/releases/{PRODUCT}/{where}/policy.json",
                        "--service-url", f"{self.url}/release-version/product",
                        "--callback-url", f"{self.url}/release-version/callback"],
                       check=True, stderr=subprocess.DEVNULL)
        return out

    def start(self):
        # Releases at 20 MiB/s per connection, a stand-in for a real link; the service as is.
        subprocess.run([SERVE, "start", self.www, str(self.port), self.state,
                        f"throttle=/releases/ 20m"], check=True)

    def stop(self):
        subprocess.run([SERVE, "stop", self.state], check=False)

    def log_size(self):
        return os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def bytes_sent_since(self, offset):
        """Bytes of bodies sent below /releases/ since the log had `offset` bytes."""
        total = 0
        with open(self.log, "rb") as f:
            f.seek(offset)
            for line in f.read().decode("latin-1").splitlines():
                m = re.search(r'"GET /releases/\S* HTTP/[0-9.]+" \d+ (\d+)', line)
                if m:
                    total += int(m.group(1))
        return total


def timed(command, cwd=None, until=None, cpu=None):
    """Runs `command` under /usr/bin/time -v; with `until`, stops it once stdout starts with
    one of those words. Returns (seconds, peak RSS in KiB, stdout); with a list as `cpu`, the
    CPU seconds it took (user and system) are appended to it."""
    with tempfile.NamedTemporaryFile() as report:
        start = time.monotonic()
        process = subprocess.Popen(["/usr/bin/time", "-v", "-o", report.name, *command], cwd=cwd,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        if until:
            word = b""
            while not any(word.startswith(w) for w in until):
                chunk = process.stdout.read1(64)
                if not chunk:
                    break
                word += chunk
            seconds = time.monotonic() - start
            # The agent would go on waiting for its next period.
            subprocess.run(["pkill", "-TERM", "-P", str(process.pid)], check=False)
            process.wait()
        else:
            word = process.communicate()[0]
            seconds = time.monotonic() - start
            if process.returncode != 0:
                sys.exit(f"{command[0]} failed: {process.returncode}")
        text = open(report.name).read()
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
    if cpu is not None:
        cpu.append(sum(float(m) for m in re.findall(r"(?:User|System) time \(seconds\): ([0-9.]+)", text)))
    return seconds, rss, word


def agent(build, install, until, cpu=None):
    return timed([os.path.join(build, "software_upgrade"), "main", str(PRODUCT), install, "prod"], until=until,
                 cpu=cpu)


def peer(host, version, paths, dest, source):
    """curl fetches `paths` of `version` one at a time over one connection, md5sum checks them."""
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    config = os.path.join(dest, "..", "peer.curl")
    sums = os.path.join(dest, "..", "peer.md5")
    with open(config, "w") as c, open(sums, "w") as s:
        for path in paths:
            c.write(f'url = "{host.url}/releases/{PRODUCT}/{version}/{path}"\noutput = "{path}"\n')
            with open(os.path.join(source, path), "rb") as f:
                s.write(f"{hashlib.md5(f.read()).hexdigest()}  {path}\n")
    subprocess.run(["sync"], check=True)
    offset = host.log_size()
    seconds, rss, _ = timed(["curl", "-sS", "--fail", "--create-dirs", "--config", config], cwd=dest)
    more, rss2, _ = timed(["md5sum", "--quiet", "-c", sums], cwd=dest)
    return seconds + more, max(rss, rss2), host.bytes_sent_since(offset)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--small", action="store_true", help="tiny files, to check that the workload runs")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--port", type=int, default=18190)
    parser.add_argument("--keep", action="store_true", help="keep the work directory, to look into it")
    parser.add_argument("--seed", type=int, default=int(os.environ.get("BENCH_SEED", "22")))
    args = parser.parse_args()
    print(f"workload d seed: {args.seed}", file=sys.stderr)

    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="agent-bench-d.")
    host = Host(os.path.abspath(args.build), work, args.port)
    try:
        shape = [(200, 16 * KIB), (90, 64 * KIB), (10, 256 * KIB)] if args.small else \
                [(200, 256 * KIB), (90, 2 * MIB), (10, 16 * MIB)]
        old, new = os.path.join(work, "src", "1.0"), os.path.join(work, "src", "1.1")
        paths = make_tree(rng, old, shape)
        fetched = make_update(rng, old, new, paths, args.small)
        # Policies as the publisher writes them by default: MD5, SHA-256 and size of each file.
        host.publish("1.0", 1, old)
        host.start()

        # 1.0 as the agent installs it, kept to start every timed update from.
        base = fresh_install(os.path.join(work, "base"), host.url)
        agent(host.build, base, [b"force", b"Update_Success"])

        published = host.publish("1.1", 2, new)
        policy_bytes = os.path.getsize(os.path.join(published, "policy.json"))
        whole = files_below(new)
        rows = {"agent": [], "whole": [], "changed": []}
        cpu = {"agent": [], "patched": []}

        def update(key):
            install = os.path.join(work, "install")
            shutil.rmtree(install, ignore_errors=True)
            subprocess.run(["cp", "-a", base, install], check=True)
            subprocess.run(["sync"], check=True)
            offset = host.log_size()
            seconds, rss, word = agent(host.build, install, [b"force", b"Update_Success"], cpu[key])
            if not word.startswith((b"force", b"Update_Success")):
                sys.exit(f"the agent's update did not succeed: {word!r}")
            for path in whole:
                with open(os.path.join(install, "1", "1.1", path), "rb") as a, open(os.path.join(new, path), "rb") as b:
                    if a.read() != b.read():
                        sys.exit(f"the agent installed {path} wrongly")
            rows[key].append((seconds, rss, host.bytes_sent_since(offset)))

        for _ in range(args.runs):
            update("agent")
            rows["whole"].append(peer(host, "1.1", whole, os.path.join(work, "peer", "dest"), new))
            rows["changed"].append(peer(host, "1.1", fetched, os.path.join(work, "peer", "dest"), new))

        # The same 1.1 published with patches from 1.0, offered in its place.
        patched = host.publish("1.1", 3, new, "--previous", os.path.join(host.www, "releases", str(PRODUCT), "1.0"),
                               where="1.1-patched")
        patched_policy = os.path.getsize(os.path.join(patched, "policy.json"))
        with open(os.path.join(patched, "policy.json")) as f:
            listed = {e["path"]: e.get("patches", []) for e in json.load(f)["files"]}
        patch_bytes = sum(p["size"] for path in fetched for p in listed[path][:1])
        unpatched_bytes = sum(os.path.getsize(os.path.join(new, p)) for p in fetched if not listed[p])
        rows["patched"] = []
        for _ in range(args.runs):
            update("patched")

        changed_bytes = sum(os.path.getsize(os.path.join(new, p)) for p in fetched)
        total_bytes = sum(os.path.getsize(os.path.join(new, p)) for p in whole)
        med = {k: tuple(statistics.median(r[i] for r in v) for i in range(3)) for k, v in rows.items()}
        print(f"\nworkload d: 1.0 -> 1.1, {len(whole)} files, {total_bytes / MIB:.1f} MiB; "
              f"{len(fetched)} new or changed, {changed_bytes / MIB:.2f} MiB; policy {policy_bytes} bytes")
        print(f"{'':26} {'seconds':>8} {'MiB sent':>9} {'peak MiB':>9}")
        names = {"agent": "agent update", "whole": "curl+md5sum, whole 1.1", "changed": "curl+md5sum, changed only",
                 "patched": "agent update, patches"}
        for key, name in names.items():
            s, rss, sent = med[key]
            print(f"{name:26} {s:8.2f} {sent / MIB:9.2f} {rss / 1024:9.1f}")
        a, w, c = med["agent"][0], med["whole"][0], med["changed"][0]
        limit = changed_bytes + policy_bytes
        print(f"agent / changed-only time {a / c:.2f} (target <= 1.3), agent / whole time {a / w:.3f} "
              f"(target <= 0.15); agent bytes / (changed + policy) {med['agent'][2] / limit:.4f} (target <= 1.01)")
        p = med["patched"][0]
        patch_limit = patch_bytes + unpatched_bytes
        print(f"patches: {patch_bytes / MIB:.3f} MiB for {sum(1 for x in fetched if listed[x])} files, "
              f"{unpatched_bytes / MIB:.3f} MiB of files without one (the limit: {patch_limit / MIB:.3f} MiB), "
              f"policy {patched_policy} bytes")
        print(f"patched bytes / (1.1 x limit + policy) {med['patched'][2] / (1.1 * patch_limit + patched_policy):.3f} "
              f"(target <= 1); patched / whole time {p / w:.3f} (target <= 0.05); agent CPU seconds, median: "
              f"{statistics.median(cpu['patched']):.2f} with patches, {statistics.median(cpu['agent']):.2f} without")
    finally:
        host.stop()
        if args.keep:
            print(f"kept {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
