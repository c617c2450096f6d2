#!/usr/bin/env python3
"""How the agent's costs grow with the size of the work: time per file at 1,000, 5,000 and 20,000.

Three rows, each timed for N = 1,000, 5,000 and 20,000 (nginx on 127.0.0.1 serving releases):
  install  a first install of a release of N files of 4 KiB, from the agent's start to its
           status word;
  update   an update of that release in which 1 % of the files changed (the same size, other
           bytes), the rest taken from the installed release;
  reply    a version reply offering N releases, from the agent's start to its first policy
           request (a listener of this script's own records when it arrives).
Prints a table of seconds and milliseconds per file (per release for the reply), and the ratio
of the time per file at the largest N to that at the smallest, whose target is at most 1.5.
Writes a plot of milliseconds per file against N with gnuplot, as SVG.

    scale.py BUILD_DIR [--small] [--runs N] [--port P] [--plot FILE] [--seed S]
"""

import argparse
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from workload_d import fresh_install, load_average, status_word, write  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVE = os.path.join(ROOT, "tools", "release-host", "serve.sh")
FILE_BYTES = 4096
PRODUCT = 6


def release_paths(count):
    # Spread over directories, as a release's files are; no directory holds more than 1,000.
    return [f"d{n % 32:02d}/f{n:05d}.bin" for n in range(count)]


class PolicyListener:
    """Answers every connection with a 404 and records when the first one arrived."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.first = None
        self.arrived = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.first is None:
                self.first = time.monotonic()
                self.arrived.set()
            try:
                conn.recv(65536)
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            except OSError:
                pass
            conn.close()

    def reset(self):
        self.first = None
        self.arrived.clear()


class Scale:
    def __init__(self, build, work, port):
        self.build, self.work, self.port = build, work, port
        self.url = f"http://127.0.0.1:{port}"
        self.www = os.path.join(work, "www")
        self.state = os.path.join(work, "nginx")
        self.answer = os.path.join(self.www, "service", str(PRODUCT), "main", "prod.json")

    def publish(self, version, release_id, source):
        os.makedirs(os.path.dirname(self.answer), exist_ok=True)
        if os.path.exists(self.answer):
            os.remove(self.answer)
        subprocess.run([os.path.join(self.build, "publish_release"), "--software-id", "1", "--version", version,
                        source, os.path.join(self.www, "releases", version),
                        "--service-answer", self.answer, "--release-id", str(release_id),
                        "--product-id", str(PRODUCT),
                        "--policy-url", f"{self.url}/releases/{version}/policy.json",
                        "--service-url", f"{self.url}/release-version/product",
                        "--callback-url", f"{self.url}/release-version/callback"],
                       check=True, stderr=subprocess.DEVNULL)

    def offer_many(self, count, policy_port):
        """A service answer of `count` releases, each of its own item, whose policies are asked
        of the listener."""
        softwares = [{"softwareId": n + 1, "version": "1.0", "versionType": "normal", "id": n + 1,
                      "softwareTag": "", "policyUrl": f"http://127.0.0.1:{policy_port}/p/{n + 1}/policy.json"}
                     for n in range(count)]
        data = {"url": f"{self.url}/release-version/product", "callbackUrl": f"{self.url}/release-version/callback",
                "productId": PRODUCT, "softwares": softwares}
        os.makedirs(os.path.dirname(self.answer), exist_ok=True)
        with open(self.answer, "w") as f:
            json.dump({"data": data}, f)

    def fresh_install(self, name):
        return fresh_install(os.path.join(self.work, name), self.url)

    def agent(self, install, until=None):
        """Starts the agent on `install`; with `until` (an Event), runs it until that is set,
        else until its status word. Returns the seconds from its start."""
        subprocess.run(["sync"], check=True)
        start = time.monotonic()
        process = subprocess.Popen([os.path.join(self.build, "software_upgrade"), "main", str(PRODUCT), install,
                                    "prod"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        try:
            if until is not None:
                if not until.wait(600):
                    sys.exit("the agent sent no policy request within 600 s")
                return start
            word = status_word(process.stdout)
            if word not in (b"force", b"Updat"):
                sys.exit(f"the agent did not finish its update: {word!r}")
            return time.monotonic() - start
        finally:
            process.terminate()
            process.wait()
            process.stdout.close()


def plot(path, counts, rows):
    """Milliseconds per file against files, one line per row, as SVG."""
    data = path + ".dat"
    with open(data, "w") as f:
        for i, n in enumerate(counts):
            f.write(f"{n} " + " ".join(f"{rows[name][i] * 1000 / n:.4f}" for name in rows) + "\n")
    lines = ", ".join(f"'{data}' using 1:{k + 2} with linespoints title '{name}'" for k, name in enumerate(rows))
    script = (f"set terminal svg size 640,400 font 'sans,11'; set output '{path}'; set logscale x; "
              f"set xlabel 'files (releases, for the reply)'; set ylabel 'ms per file'; set yrange [0:*]; "
              f"set key top left; set grid; set xtics ({', '.join(str(n) for n in counts)}); plot {lines}")
    subprocess.run(["gnuplot", "-e", script], check=True)
    os.remove(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--small", action="store_true", help="100, 500 and 2,000, to check that it runs")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--port", type=int, default=18200)
    parser.add_argument("--plot", default="", help="the SVG to write (none when empty)")
    parser.add_argument("--seed", type=int, default=int(os.environ.get("BENCH_SEED", "32")))
    args = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    print(f"scale seed: {args.seed}", file=sys.stderr)
    rng = random.Random(args.seed)
    counts = [100, 500, 2000] if args.small else [1000, 5000, 20000]

    work = tempfile.mkdtemp(prefix="agent-bench-scale.", dir="/tmp")
    scale = Scale(os.path.abspath(args.build), work, args.port)
    listener = PolicyListener()
    rows = {"install": [], "update 1 %": [], "reply": []}
    print(f"load average before: {load_average()}")
    try:
        os.makedirs(scale.www)
        subprocess.run([SERVE, "start", scale.www, str(args.port), scale.state], check=True)
        for n in counts:
            shutil.rmtree(os.path.join(scale.www, "releases"), ignore_errors=True)
            old, new = os.path.join(work, "src", "1.0"), os.path.join(work, "src", "1.1")
            shutil.rmtree(os.path.join(work, "src"), ignore_errors=True)
            paths = release_paths(n)
            for path in paths:
                write(os.path.join(old, path), rng.randbytes(FILE_BYTES))
            shutil.copytree(old, new)
            for path in rng.sample(paths, n // 100):
                write(os.path.join(new, path), rng.randbytes(FILE_BYTES))

            installs, updates, replies = [], [], []
            for _ in range(args.runs):
                scale.publish("1.0", 1, old)
                install = scale.fresh_install("install")
                installs.append(scale.agent(install))
                scale.publish("1.1", 2, new)
                updates.append(scale.agent(install))
                for path in paths:
                    with open(os.path.join(install, "1", "1.1", path), "rb") as a, \
                            open(os.path.join(new, path), "rb") as b:
                        if a.read() != b.read():
                            sys.exit(f"the agent installed {path} wrongly")

                scale.offer_many(n, listener.port)
                listener.reset()
                start = scale.agent(scale.fresh_install("reply"), until=listener.arrived)
                replies.append(listener.first - start)
            for name, times in zip(rows, (installs, updates, replies)):
                rows[name].append(statistics.median(times))
            print(f"{n} files: install {rows['install'][-1]:.2f} s, update {rows['update 1 %'][-1]:.2f} s, "
                  f"reply {rows['reply'][-1]:.2f} s", file=sys.stderr)
    except subprocess.CalledProcessError as e:
        sys.exit(f"{e.cmd[0]} failed: {e.returncode}")
    finally:
        subprocess.run([SERVE, "stop", scale.state], check=False)
        shutil.rmtree(work, ignore_errors=True)

    print(f"load average after: {load_average()}")
    head = " ".join(f"{f'{n} s':>10} {'ms/file':>8}" for n in counts)
    print(f"\n{'row':<12} {head} {'ratio':>6}")
    for name, times in rows.items():
        cells = " ".join(f"{t:10.2f} {t * 1000 / n:8.3f}" for t, n in zip(times, counts))
        ratio = (times[-1] / counts[-1]) / (times[0] / counts[0])
        print(f"{name:<12} {cells} {ratio:6.2f}")
    print(f"ratio: ms per file at {counts[-1]} over that at {counts[0]} (target <= 1.5)")
    if args.plot:
        plot(os.path.abspath(args.plot), counts, rows)
        print(f"plot: {args.plot}")


if __name__ == "__main__":
    main()
