#!/usr/bin/env python3
"""Peak memory of one `vantorelm-cli sync` that takes in and uploads N small
new photos, for two library sizes, and their ratio: what a long sync keeps
per item shows as growth from the smaller to the larger run.

  unshare -n bash -c 'ip link set lo up && \
    python3 scripts/bench-sync-memory.py --build build --items 5000,20000'

Each size gets a fresh data folder logged in (through the login form, in a
tmux terminal) against `vantorelm-fake-service` on the LOCAL port, so it
must run in a network namespace of its own. The photos are one tiny JPEG
made by vips, each copy with its own comment segment after the start
marker: every file decodes and has a checksum of its own. They go into the
"library" folder that the login registers; then one `sync` runs.

The peak resident set is the CLI process's own (wait4's ru_maxrss of the
child; the external tools it starts are far smaller). The fake service runs
beside it as a separate process and does not count.
"""
import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

PORT = 8383
EMAIL = "ada@example.org"
PASSWORD = "s3cret pass phrase"


def base_photo(work):
    path = os.path.join(work, "base.jpg")
    # A small gradient (not a flat colour) so the previews have something to
    # encode; made once, copied N times.
    subprocess.run(["vips", "xyz", os.path.join(work, "xyz.v"), "48", "32"], check=True)
    subprocess.run(["vips", "extract_band", os.path.join(work, "xyz.v"), os.path.join(work, "band.v"), "0"], check=True)
    subprocess.run(["vips", "cast", os.path.join(work, "band.v"), path + "[Q=90]", "uchar"], check=True)
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"\xff\xd8":
        sys.exit("vips made no JPEG")
    return data


def write_photos(folder, base, count):
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        comment = b"bench item %08d" % i
        # A COM segment right after SOI: a valid JPEG with its own bytes.
        data = base[:2] + b"\xff\xfe" + struct.pack(">H", len(comment) + 2) + comment + base[2:]
        with open(os.path.join(folder, "p%06d.jpg" % i), "wb") as f:
            f.write(data)


class Fake:
    def __init__(self, build, state):
        os.makedirs(state, exist_ok=True)
        self.log = open(os.path.join(state, "fake.log"), "wb")
        self.proc = subprocess.Popen(
            [os.path.join(build, "bin", "vantorelm-fake-service"), "--port", str(PORT), "--state", state,
             "--email", EMAIL, "--password", PASSWORD, "--iterations", "1000000"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        until = time.monotonic() + 30
        while time.monotonic() < until:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{PORT}/_fake/pid", timeout=2) as r:
                    if r.read().decode() == str(self.proc.pid):
                        return
            except OSError:
                pass
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        sys.exit(f"the fake service did not start on port {PORT} (is this inside `unshare -n`?)")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def cli(build, data):
    return [os.path.join(build, "bin", "vantorelm-cli"), "--directory", data, "--environment", "LOCAL"]


def login(build, work, data, env):
    """Logs in through the login form in a private tmux server."""
    sock = os.path.join(work, "tmux.sock")
    status = os.path.join(work, "login.status")
    tmux = ["tmux", "-S", sock]
    cmd = " ".join(f"'{a}'" for a in cli(build, data) + ["login", "--username", EMAIL])
    cmd += f"; echo $? > '{status}'; sleep 60"

    def screen():
        return subprocess.run(tmux + ["capture-pane", "-p"], capture_output=True, text=True).stdout

    def wait_for(text, seconds):
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            if text in screen():
                return True
            time.sleep(0.05)
        return False

    subprocess.run(tmux + ["new-session", "-d", "-x", "120", "-y", "40", "sh", "-c", cmd], check=True, env=env)
    try:
        if not wait_for("vantorelm Login", 30):
            sys.exit("no login form:\n" + screen())
        subprocess.run(tmux + ["send-keys", "Tab"], check=True)
        subprocess.run(tmux + ["send-keys", "-l", PASSWORD], check=True)
        subprocess.run(tmux + ["send-keys", "Tab", "Tab", "Enter"], check=True)
        until = time.monotonic() + 60
        while time.monotonic() < until and not (os.path.exists(status) and open(status).read().endswith("\n")):
            time.sleep(0.05)
        if not os.path.exists(status) or open(status).read().strip() != "0":
            sys.exit("login failed:\n" + screen())
    finally:
        subprocess.run(tmux + ["kill-server"], capture_output=True)


def measure(build, root, base, count, wrap):
    work = os.path.join(root, f"n{count}")
    data = os.path.join(work, "data")
    os.makedirs(work)
    env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_CACHE_HOME=os.path.join(work, "cache"))
    fake = Fake(build, os.path.join(work, "fake"))
    try:
        login(build, work, data, env)
        write_photos(os.path.join(data, "library"), base, count)
        with open(os.path.join(work, "sync.out"), "wb") as out, open(os.path.join(work, "sync.err"), "wb") as err:
            start = time.perf_counter()
            proc = subprocess.Popen(wrap + cli(build, data) + ["sync"], stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    env=env)
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
            wall = time.perf_counter() - start
        uploaded = sum(1 for line in open(os.path.join(work, "sync.out"), encoding="utf-8", errors="replace")
                       if line.startswith("✅ uploaded: "))
        if proc.returncode != 0 or uploaded != count:
            tail = open(os.path.join(work, "sync.err"), encoding="utf-8", errors="replace").read()[-2000:]
            sys.exit(f"sync of {count} items: status {proc.returncode}, {uploaded} uploaded\n{tail}")
        return usage.ru_maxrss / 1024.0, wall, usage.ru_utime + usage.ru_stime
    finally:
        fake.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--items", default="5000,20000", help="comma-separated item counts; the first is the baseline")
    ap.add_argument("--rounds", type=int, default=1, help="runs per size; the median peak is reported")
    ap.add_argument("--wrap", default="", help="command line put before the sync, e.g. 'heaptrack -o /tmp/sync'")
    a = ap.parse_args()
    counts = [int(x) for x in a.items.split(",")]

    root = tempfile.mkdtemp(prefix="vantorelm-bench-sync-memory-")
    try:
        base = base_photo(root)
        results = {}
        for _ in range(a.rounds):
            for n in counts:
                results.setdefault(n, []).append(measure(a.build, root, base, n, a.wrap.split()))
        print(f"sync of N new {len(base) + 30}-byte photos, {a.rounds} round(s), "
              f"load {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        peaks = {}
        for n in counts:
            runs = sorted(results[n])
            peak, wall, cpu = runs[len(runs) // 2]
            peaks[n] = peak
            print(f"{n:7d} items  peak RSS {peak:8.1f} MiB   wall {wall:7.1f} s   cpu {cpu:7.1f} s")
        for n in counts[1:]:
            print(f"ratio {n} / {counts[0]}: {peaks[n] / peaks[counts[0]]:.3f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
