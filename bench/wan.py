#!/usr/bin/env python3
"""The agent on a distant link: nginx on 127.0.0.1 behind bench/relay.py, which adds a one-way
delay (20 ms: a 40 ms round trip) and, where a workload says so, a rate cap toward the client.

Peers, each fetching the same files through the same relay and then checking them with md5sum:
curl over one connection, aria2c -j1 and aria2c -j8 (both --file-allocation=none).
  w1  300 files of 64 KiB;
  w2  one file of 64 MiB, at 10 MB/s;
  d   workload d (bench/workload_d.py's release and update) at 10 MB/s: the agent's update with
      reuse alone and with patches, beside curl fetching the changed files only and the whole
      release.
Prints a table of medians and the targets: w1 <= 1.1 x curl, w2 <= 1.05 x curl, d with reuse
<= 1.3 x curl fetching the changed files, d with patches <= 0.1 x curl fetching the whole.
With --files-in-flight 1,4,8 the agent runs w1 and w2 once per value (config.ini [download]
filesInFlight beside a copy of the agent), a row each, with its peak resident set; the
target for w1 with 8 is 1.2 x aria2c -j8. --only w1,w2,d picks workloads.

    wan.py BUILD_DIR [--small] [--runs N] [--port P] [--delay-ms MS] [--seed S]
           [--files-in-flight K[,K...]] [--only W[,W...]]
"""

import argparse
import hashlib
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import workload_d  # noqa: E402  the release of workload d and its update

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVE = os.path.join(ROOT, "tools", "release-host", "serve.sh")
RELAY = os.path.join(ROOT, "bench", "relay.py")
KIB, MIB = 1024, 1024 * 1024
RATE = 10_000_000  # 10 MB/s


def md5_of(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


class Link:
    def __init__(self, build, work, port, delay_ms):
        self.build, self.work = build, work
        self.nginx_port, self.port, self.delay_ms = port, port + 1, delay_ms
        self.url = f"http://127.0.0.1:{self.port}"
        self.www = os.path.join(work, "www")
        self.state = os.path.join(work, "nginx")
        self.relay = None

    def start(self):
        os.makedirs(self.www, exist_ok=True)
        subprocess.run([SERVE, "start", self.www, str(self.nginx_port), self.state], check=True)

    def set_rate(self, rate):
        """(Re)starts the relay with this cap toward the client; 0: none."""
        self.stop_relay()
        self.relay = subprocess.Popen([sys.executable, RELAY, "--listen", str(self.port), "--upstream",
                                       str(self.nginx_port), "--delay-ms", str(self.delay_ms), "--rate", str(rate)],
                                      stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        if self.relay.stdout.readline().strip() != b"ready":
            sys.exit("the relay did not start")

    def stop_relay(self):
        if self.relay:
            self.relay.terminate()
            self.relay.wait()
            self.relay.stdout.close()
            self.relay = None

    def stop(self):
        self.stop_relay()
        subprocess.run([SERVE, "stop", self.state], check=False)

    def publish(self, product, version, release_id, source, *extra, where=None):
        where = where or version
        answer = os.path.join(self.www, "service", str(product), "main", "prod.json")
        subprocess.run([os.path.join(self.build, "publish_release"), *extra, "--software-id", "1", "--version",
                        version, source, os.path.join(self.www, "releases", str(product), where),
                        "--service-answer", answer, "--release-id", str(release_id), "--product-id", str(product),
                        "--policy-url", f"{self.url}/releases/{product}/{where}/policy.json",
                        "--service-url", f"{self.url}/release-version/product",
                        "--callback-url", f"{self.url}/release-version/callback"],
                       check=True, stderr=subprocess.DEVNULL)

    def install_dir(self, name):
        return workload_d.fresh_install(os.path.join(self.work, name), self.url)

    def agent_binary(self, files_in_flight):
        """The agent, beside a config.ini that asks for `files_in_flight` (1: the build's own)."""
        if files_in_flight == 1:
            return os.path.join(self.build, "software_upgrade")
        where = os.path.join(self.work, f"agent-{files_in_flight}")
        os.makedirs(where, exist_ok=True)
        binary = os.path.join(where, "software_upgrade")
        shutil.copy2(os.path.join(self.build, "software_upgrade"), binary)
        with open(os.path.join(where, "config.ini"), "w") as f:
            f.write(f"[download]\nfilesInFlight={files_in_flight}\n")
        return binary

    def agent(self, product, install, files_in_flight=1, rss=None):
        """The agent on `install` from its start to its status word: seconds. Its peak resident
        set, in MiB, is appended to `rss`."""
        binary = self.agent_binary(files_in_flight)
        subprocess.run(["sync"], check=True)
        start = time.monotonic()
        process = subprocess.Popen([binary, "main", str(product), install, "prod"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        word = process.stdout.read(5)
        seconds = time.monotonic() - start
        process.terminate()
        _, _, usage = os.wait4(process.pid, 0)
        process.returncode = 0
        process.stdout.close()
        if rss is not None:
            rss.append(usage.ru_maxrss / 1024)
        if word not in (b"force", b"Updat"):
            sys.exit(f"the agent did not finish: {word!r}")
        return seconds

    def peer(self, tool, product, version, paths, source):
        """`tool` ("curl", "aria2c-j1", "aria2c-j8") fetching `paths`, then md5sum: seconds."""
        dest = os.path.join(self.work, "peer")
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)
        lists = os.path.join(self.work, "peer-lists")
        os.makedirs(lists, exist_ok=True)
        base = f"{self.url}/releases/{product}/{version}"
        with open(os.path.join(lists, "curl"), "w") as c, open(os.path.join(lists, "aria2"), "w") as a, \
                open(os.path.join(lists, "md5"), "w") as m:
            for path in paths:
                c.write(f'url = "{base}/{path}"\noutput = "{path}"\n')
                a.write(f"{base}/{path}\n  out={path}\n")
                m.write(f"{md5_of(os.path.join(source, path))}  {path}\n")
        if tool == "curl":
            fetch = ["curl", "-sS", "--fail", "--create-dirs", "--config", os.path.join(lists, "curl")]
        else:
            fetch = ["aria2c", "-q", f"-j{tool[-1]}", "--file-allocation=none", "-d", dest, "-i",
                     os.path.join(lists, "aria2")]
        subprocess.run(["sync"], check=True)
        start = time.monotonic()
        subprocess.run(fetch, cwd=dest, check=True, stdin=subprocess.DEVNULL)
        subprocess.run(["md5sum", "--quiet", "-c", os.path.join(lists, "md5")], cwd=dest, check=True)
        return time.monotonic() - start


def files_of(directory):
    return workload_d.files_below(directory)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--small", action="store_true", help="tiny sizes, to check that it runs")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--port", type=int, default=18210)
    parser.add_argument("--delay-ms", type=float, default=20.0, help="one way")
    parser.add_argument("--seed", type=int, default=int(os.environ.get("BENCH_SEED", "33")))
    parser.add_argument("--files-in-flight", default="1", help="values of filesInFlight for w1 and w2, e.g. 1,4,8")
    parser.add_argument("--only", default="w1,w2,d", help="the workloads to run")
    args = parser.parse_args()
    in_flight = [int(k) for k in args.files_in_flight.split(",")]
    only = set(args.only.split(","))
    sys.stdout.reconfigure(line_buffering=True)
    print(f"wan seed: {args.seed}", file=sys.stderr)
    rng = random.Random(args.seed)
    median = statistics.median

    work = tempfile.mkdtemp(prefix="agent-bench-wan.", dir="/tmp")
    link = Link(os.path.abspath(args.build), work, args.port, args.delay_ms)
    rows = []
    print(f"load average before: {workload_d.load_average()}")
    try:
        link.start()
        # w1 and w2: one release each, installed afresh by every agent run.
        files, big = (30, 4) if args.small else (300, 64)
        for key, name, product, count, size, rate in (
                ("w1", f"w1: {files} x 64 KiB", 1, files, 64 * KIB, 0),
                ("w2", f"w2: 1 x {big} MiB at 10 MB/s", 2, 1, big * MIB, RATE)):
            if key not in only:
                continue
            source = os.path.join(work, "src", str(product))
            for n in range(count):
                workload_d.write(os.path.join(source, f"f{n:03d}.bin"), rng.randbytes(size))
            link.publish(product, "1.0", 1, source, "--md5-only")
            link.set_rate(rate)
            paths = files_of(source)
            times = {"curl": [], "aria2c-j1": [], "aria2c-j8": []}
            times.update({("agent", k): [] for k in in_flight})
            rss = {k: [] for k in in_flight}
            for _ in range(args.runs):
                for k in in_flight:
                    times[("agent", k)].append(link.agent(product, link.install_dir("install"), k, rss[k]))
                for tool in ("curl", "aria2c-j1", "aria2c-j8"):
                    times[tool].append(link.peer(tool, product, "1.0", paths, source))
            row = {k: median(v) for k, v in times.items()}
            row.update({("rss", k): max(v) for k, v in rss.items()})
            rows.append((name, row))
            print(f"{name}: done", file=sys.stderr)

        d = None
        if "d" not in only:
            raise StopIteration
        # d: 1.0 installed once; each timed update starts from a copy of that install.
        old, new = os.path.join(work, "src", "d1.0"), os.path.join(work, "src", "d1.1")
        shape = [(200, 16 * KIB), (90, 64 * KIB), (10, 256 * KIB)] if args.small else \
            [(200, 256 * KIB), (90, 2 * MIB), (10, 16 * MIB)]
        paths = workload_d.make_tree(rng, old, shape)
        changed = workload_d.make_update(rng, old, new, paths, args.small)
        whole = files_of(new)
        link.set_rate(RATE)
        link.publish(5, "1.0", 1, old)
        base = link.install_dir("base")
        link.agent(5, base)

        def update():
            install = os.path.join(work, "install")
            shutil.rmtree(install, ignore_errors=True)
            subprocess.run(["cp", "-a", base, install], check=True)
            return link.agent(5, install)

        d = {"reuse": [], "patches": [], "changed": [], "whole": []}
        link.publish(5, "1.1", 2, new)
        for _ in range(args.runs):
            d["reuse"].append(update())
            d["changed"].append(link.peer("curl", 5, "1.1", changed, new))
            d["whole"].append(link.peer("curl", 5, "1.1", whole, new))
        link.publish(5, "1.1", 3, new, "--previous", os.path.join(link.www, "releases", "5", "1.0"),
                     where="1.1-patched")
        for _ in range(args.runs):
            d["patches"].append(update())
        d = {k: median(v) for k, v in d.items()}
    except StopIteration:
        pass
    except subprocess.CalledProcessError as e:
        sys.exit(f"{e.cmd[0]} failed: {e.returncode}")
    finally:
        link.stop()
        shutil.rmtree(work, ignore_errors=True)

    print(f"load average after: {workload_d.load_average()}")
    print(f"\nround trip {2 * args.delay_ms:.0f} ms, median of {args.runs}")
    print(f"{'workload':<28} {'K':>2} {'agent s':>8} {'curl s':>8} {'ratio':>6} {'aria2 -j1':>9} {'ratio':>6} "
          f"{'aria2 -j8':>9} {'ratio':>6} {'RSS MiB':>8}")
    for name, t in rows:
        for k in in_flight:
            a = t[("agent", k)]
            print(f"{name:<28} {k:2d} {a:8.2f} {t['curl']:8.2f} {a / t['curl']:6.2f} {t['aria2c-j1']:9.2f} "
                  f"{a / t['aria2c-j1']:6.2f} {t['aria2c-j8']:9.2f} {a / t['aria2c-j8']:6.2f} "
                  f"{t[('rss', k)]:8.1f}")
    for name, t in rows:
        if name.startswith("w1") and 8 in in_flight:
            print(f"target: w1 with 8 files in flight {t[('agent', 8)] / t['aria2c-j8']:.2f} x aria2c -j8 (<= 1.2)")
    if d is None:
        return
    print(f"\nworkload d at 10 MB/s: {len(whole)} files, {len(changed)} new or changed")
    print(f"{'':36} {'seconds':>8}")
    for key, name in (("reuse", "agent update, reuse alone"), ("patches", "agent update, patches"),
                      ("changed", "curl+md5sum, changed files only"), ("whole", "curl+md5sum, whole 1.1")):
        print(f"{name:36} {d[key]:8.2f}")
    if len(rows) < 2:
        return
    w1, w2 = rows[0][1], rows[1][1]
    first = in_flight[0]
    print(f"\ntargets: w1 {w1[('agent', first)] / w1['curl']:.2f} x curl (<= 1.1); "
          f"w2 {w2[('agent', first)] / w2['curl']:.2f} x curl "
          f"(<= 1.05); d reuse {d['reuse'] / d['changed']:.2f} x curl changed (<= 1.3); d patches "
          f"{d['patches'] / d['whole']:.3f} x curl whole (<= 0.1)")


if __name__ == "__main__":
    main()
