#!/usr/bin/env python3
"""Benchmarks the agent against two peers, each followed by md5sum.

The peers are curl and aria2c (which keeps a resume file, as the agent does), fetching one file
at a time, the same files from the same nginx on 127.0.0.1. Prints a table: median wall time of
the runs, the ratio of agent to each peer, and the peak RSS of each.
  (a) one file of 1 GiB   (b) 2000 files of 64 KiB   (c) 200 files of 5 MiB
  (a signed) the files of (a) with a signed policy that lists SHA-256 and size beside the MD5,
  for an agent with a release key. The policies of (a), (b) and (c) list MD5 alone.
  (d) an update from 1.0 to 1.1 of a 300-file release, through nginx at 20 MiB/s, where only a
  few files changed (bench/workload_d.py, which prints a table of its own).
  (g) growth: time per file at 1,000, 5,000 and 20,000 files and releases (bench/scale.py,
  which prints its table and writes its plot to BENCH_PLOT: bench/scale.svg unless set, none
  with BENCH_SCALE=small unless set).
  (w) a distant link: a relay adding 20 ms each way, and 10 MB/s where a workload says so
  (bench/wan.py, against curl and aria2c -j1 and -j8).

    workloads.py BUILD_DIR

Knobs, from the environment: BENCH_SCALE=small runs tiny sizes, to check that the program
works. BENCH_ONLY="b" (letters a, b, c, s, d, g, w) runs only those workloads (g and w only
when named: BENCH_ONLY unset runs a, b, c, s and d); BENCH_TARGET_DIR=<dir>
puts the agent's install directory and the peers' downloads there, on another file system for
instance (see bench/slowdisk.sh); BENCH_RUNS=<n> takes the median of n runs; BENCH_ARIA2=0
leaves aria2c out (its columns show 0); BENCH_PORT=<port> is nginx's port (18180), workload d
takes the one 10 above it; BENCH_FILES_IN_FLIGHT=1,4,8 runs the agent once per value of
config.ini's [download] filesInFlight (1 unless set), a row each, in (a), (b), (c), (s) and (w).
"""

import hashlib
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from workload_d import fresh_install, status_word  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVE = os.path.join(ROOT, "tools", "release-host", "serve.sh")
CHUNK = 1024 * 1024
UNITS = {"K": 1024, "M": 1024 * 1024, "G": 1024 * 1024 * 1024}

# (letter, product, table name); product 4 offers the files of product 1 with a signed policy.
WORKLOADS = [("a", 1, "a: 1 x 1 GiB"), ("b", 2, "b: 2000 x 64 KiB"), ("c", 3, "c: 200 x 5 MiB"),
             ("s", 4, "a signed, sha256")]


def knob(name, default):
    """An environment knob; set but empty counts as unset."""
    return os.environ.get(name) or default


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def make_files(directory, count, size):
    """`count` files of `size` bytes from /dev/urandom, named f1.bin to f<count>.bin."""
    os.makedirs(directory)
    for n in range(1, count + 1):
        with open(os.path.join(directory, f"f{n}.bin"), "wb") as f:
            left = size
            while left:
                f.write(os.urandom(min(CHUNK, left)))
                left -= min(CHUNK, left)


def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(CHUNK), b""):
            digest.update(block)
    return digest.hexdigest()


def peak_rss(report):
    """Peak RSS in KiB from a report of /usr/bin/time -v."""
    with open(report) as f:
        return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read()).group(1))


def settle():
    # Every run starts with nothing left to write back from the runs before it: the agent syncs
    # what it records to disk, and each sync would otherwise also wait for the gigabytes an
    # earlier run left in the page cache.
    subprocess.run(["sync"], check=True)


class Bench:
    def __init__(self, build, work, target, port):
        self.build, self.work, self.target = build, work, target
        self.url = f"http://127.0.0.1:{port}"
        self.port = port
        self.running = None  # the timed process, to end if the benchmark is cut short

    def publish(self, product, source, *extra):
        """The release of `product`'s one software item, and the version service's answer that
        offers it."""
        www = os.path.join(self.work, "www")
        subprocess.run([os.path.join(self.build, "publish_release"), *extra, "--software-id", "1",
                        "--version", "1.0", source, os.path.join(www, "releases", str(product), "1.0"),
                        "--service-answer", os.path.join(www, "service", str(product), "main", "prod.json"),
                        "--release-id", "1", "--product-id", str(product),
                        "--policy-url", f"{self.url}/releases/{product}/1.0/policy.json",
                        "--service-url", f"{self.url}/release-version/product",
                        "--callback-url", f"{self.url}/release-version/callback"],
                       check=True, stderr=subprocess.DEVNULL)

    def peer_lists(self, product, source):
        """What the peers fetch and check of a product: curl's configuration, aria2c's input file
        and md5sum's list, all relative to the directory they fetch into."""
        names = sorted(os.listdir(source))
        with open(self.peer_file(product, "curl"), "w") as f:
            for name in names:
                f.write(f'url = "{self.url}/releases/{product}/1.0/{name}"\noutput = "{name}"\n')
        with open(self.peer_file(product, "aria2"), "w") as f:
            for name in names:
                f.write(f"{self.url}/releases/{product}/1.0/{name}\n  out={name}\n")
        with open(self.peer_file(product, "md5"), "w") as f:
            for name in names:
                f.write(f"{md5_of(os.path.join(source, name))}  {name}\n")

    def peer_file(self, product, kind):
        return os.path.join(self.work, f"peer-{product}.{kind}")

    def timed(self, command, report, cwd=None, stdout=None):
        """Starts `command` under /usr/bin/time -v, its report written to `report`."""
        self.running = subprocess.Popen(["/usr/bin/time", "-v", "-o", report, *command], cwd=cwd,
                                        stdin=subprocess.DEVNULL, stdout=stdout,
                                        stderr=subprocess.DEVNULL if stdout else None)
        return self.running

    def end_running(self):
        if self.running and self.running.poll() is None:
            # The agent is the child of /usr/bin/time; ending time alone would leave it behind.
            subprocess.run(["pkill", "-TERM", "-P", str(self.running.pid)], check=False)
            self.running.terminate()
            self.running.wait()
        self.running = None

    def agent_dir(self, product, files_in_flight):
        """Where the agent runs from: the build, or a copy beside a config.ini that asks for
        `files_in_flight` files at once; the signed workload's copy trusts the bench's key."""
        if product != 4 and files_in_flight == 1:
            return self.build
        agent = os.path.join(self.work, "signed-bin" if product == 4 else f"bin-{files_in_flight}")
        if product != 4:
            os.makedirs(agent, exist_ok=True)
            shutil.copy(os.path.join(self.build, "software_upgrade"), agent)
        with open(os.path.join(agent, "config.ini"), "w") as f:
            f.write(f"[download]\nfilesInFlight={files_in_flight}\n")
        return agent

    def agent_run(self, product, files_in_flight=1):
        """One agent run into a fresh install directory, until its status word: (seconds, KiB)."""
        install = os.path.join(self.target, "install")
        agent = self.agent_dir(product, files_in_flight)
        fresh_install(install, self.url)
        report = os.path.join(self.work, "time.txt")
        settle()
        start = time.monotonic()
        process = self.timed([os.path.join(agent, "software_upgrade"), "main", str(product), install, "prod"],
                             report, stdout=subprocess.PIPE)
        status_word(process.stdout)
        seconds = time.monotonic() - start
        # The agent would go on waiting for its next period.
        subprocess.run(["pkill", "-TERM", "-P", str(process.pid)], check=False)
        process.wait()
        process.stdout.close()
        self.running = None
        return seconds, peak_rss(report)

    def peer_run(self, tool, product):
        """A peer fetching the same files in one process, one at a time, then md5sum checking
        them: curl over one connection, or aria2c. Returns (seconds, KiB)."""
        dest = os.path.join(self.target, "peer")
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)
        fetch_report = os.path.join(self.work, "time-peer.txt")
        check_report = os.path.join(self.work, "time-md5.txt")
        settle()
        start = time.monotonic()
        if tool == "curl":
            fetch = ["curl", "-sS", "--fail", "--config", self.peer_file(product, "curl")]
        else:
            fetch = ["aria2c", "-q", "-j1", "--file-allocation=none", "-d", dest, "-i",
                     self.peer_file(product, "aria2")]
        for command, report in ((fetch, fetch_report),
                                (["md5sum", "--quiet", "-c", self.peer_file(product, "md5")], check_report)):
            process = self.timed(command, report, cwd=dest)
            if process.wait() != 0:
                sys.exit(f"{command[0]} failed: {process.returncode}")
            self.running = None
        seconds = time.monotonic() - start
        return seconds, max(peak_rss(fetch_report), peak_rss(check_report))


def main():
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    small = knob("BENCH_SCALE", "full") == "small"
    only = knob("BENCH_ONLY", "abcsd")
    port = int(knob("BENCH_PORT", "18180"))
    runs = int(knob("BENCH_RUNS", "3"))
    aria2 = knob("BENCH_ARIA2", "1") == "1"
    in_flight = [int(k) for k in knob("BENCH_FILES_IN_FLIGHT", "1").split(",")]
    sys.stdout.reconfigure(line_buffering=True)  # in order with the output of the programs run
    # A kill ends the benchmark as Ctrl-C does: through the cleanup below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))

    work = tempfile.mkdtemp(prefix="agent-bench.", dir="/tmp")
    target = knob("BENCH_TARGET_DIR", work)
    bench = Bench(build, work, target, port)
    nginx = os.path.join(work, "nginx")
    try:
        sizes = [(1, "4M"), (20, "64K"), (4, "1M")] if small else [(1, "1G"), (2000, "64K"), (200, "5M")]

        # A publisher's key, and a copy of the agent that trusts it, for the signed workload.
        key = os.path.join(work, "key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True,
                       stderr=subprocess.DEVNULL)
        signed = os.path.join(work, "signed-bin")
        os.makedirs(signed)
        shutil.copy(os.path.join(build, "software_upgrade"), signed)
        with open(os.path.join(signed, "release-keys.txt"), "wb") as f:
            subprocess.run([os.path.join(build, "publish_release"), "--public-key", key], check=True, stdout=f)

        # Products 1 to 3 each have one software item whose release holds the files, with a
        # policy of MD5 alone; product 4 offers the files of product 1 with a signed policy.
        for (letter, product, _), (count, size) in zip(WORKLOADS, sizes):
            if letter not in only and not (letter == "a" and "s" in only):
                continue
            source = os.path.join(work, "src", str(product))
            make_files(source, count, int(size[:-1]) * UNITS[size[-1]])
            bench.publish(product, source, "--md5-only")
            bench.peer_lists(product, source)
        if "s" in only:
            bench.publish(4, os.path.join(work, "src", "1"), "--key", key)
            bench.peer_lists(4, os.path.join(work, "src", "1"))
        os.makedirs(os.path.join(work, "www"), exist_ok=True)
        subprocess.run([SERVE, "start", os.path.join(work, "www"), str(port), nginx], check=True)

        print(f"load average before: {load_average()}")
        print(f"\n{'workload':<18} {'K':>2} {'agent s':>8} {'curl s':>8} {'ratio':>6} {'aria2 s':>8} {'ratio':>6} "
              f"{'agent MiB':>10} {'curl MiB':>10} {'aria2 MiB':>10}")
        for letter, product, name in WORKLOADS:
            if letter not in only:
                continue
            agents, curl, aria = {k: [] for k in in_flight}, [], []
            for _ in range(runs):
                for k in in_flight:
                    agents[k].append(bench.agent_run(product, k))
                curl.append(bench.peer_run("curl", product))
                aria.append(bench.peer_run("aria2c", product) if aria2 else (0, 0))
            for k, agent in agents.items():
                # The lower median, as before, for an even number of runs.
                a, c, x = (statistics.median_low(t for t, _ in rows) for rows in (agent, curl, aria))
                mib = [max(r for _, r in rows) / 1024 for rows in (agent, curl, aria)]
                print(f"{name:<18} {k:2d} {a:8.2f} {c:8.2f} {a / c:6.2f} {x:8.2f} {a / x if x > 0 else 0:6.2f} "
                      f"{mib[0]:10.1f} {mib[1]:10.1f} {mib[2]:10.1f}")
        if "d" in only:
            subprocess.run([sys.executable, os.path.join(ROOT, "bench", "workload_d.py"), build,
                            *(["--small"] if small else []), "--port", str(port + 10)], check=True)
        if "g" in only:
            subprocess.run([sys.executable, os.path.join(ROOT, "bench", "scale.py"), build,
                            *(["--small"] if small else []), "--port", str(port + 20),
                            # The committed plot is of full sizes; a small run writes one only where asked.
                            "--plot", knob("BENCH_PLOT", "" if small else os.path.join(ROOT, "bench", "scale.svg"))],
                           check=True)
        if "w" in only:
            subprocess.run([sys.executable, os.path.join(ROOT, "bench", "wan.py"), build,
                            *(["--small"] if small else []), "--runs", str(runs), "--port", str(port + 30),
                            "--files-in-flight", ",".join(str(k) for k in in_flight)],
                           check=True)
        print(f"load average after: {load_average()}")
    except subprocess.CalledProcessError as e:
        sys.exit(f"{e.cmd[0]} failed: {e.returncode}")
    except KeyboardInterrupt:
        sys.exit(130)
    finally:
        bench.end_running()
        subprocess.run([SERVE, "stop", nginx], check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for path in (work, os.path.join(target, "install"), os.path.join(target, "peer")):
            shutil.rmtree(path, ignore_errors=True)


if __name__ == "__main__":
    main()
