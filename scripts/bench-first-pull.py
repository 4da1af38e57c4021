#!/usr/bin/env python3
"""Whole-process measure of the first pull of a large account: the CPU and
wall time of `vantorelm-cli sync` alone (not of the fake service it talks to),
median over a few rounds, with the load and the fake's own CPU per pull.

  unshare -n bash -c 'ip link set lo up && \
    python3 scripts/bench-first-pull.py --build build --records 20000 --rounds 5 \
      --cpus 12-14 [--anchor-build OTHER_BUILD]'

The fake service program runs on the loopback port 8383. Its account holds
`--records` photos as a real `sync` of another device would have left them
(POST "/_fake/records/uploaded"): confirmed uploads with their files, metadata
that names each photo's search labels, two labels of each photo's own plus
the shared camera labels, and `--albums` albums holding the photos. With
`--shape bare` it holds records without labels, files or albums instead
(POST "/_fake/records/sealed"). A data folder is logged in once through the
login form (in a tmux pane, as the black-box tests do) before the records are
added; each round copies that folder and runs `sync` on the copy, so every
round is a first pull of every record. The CPU time is user + system of that
one child process, from its own resource usage (wait4), so the fake's work is
not counted; the fake's CPU over the same pull is shown beside it.

With `--anchor-build`, the program of that other build (e.g. one of the main
branch) pulls too, in the same rounds, interleaved, against the same fake.

With `--keep DIR`, the data folder of this build's last pull is copied to DIR,
for a look at the library it wrote.

With `--callgrind FILE`, one more pull of each program runs under
`valgrind --tool=callgrind` (slow: use a few thousand records); the profiles
go to FILE (and FILE.anchor), for `callgrind_annotate FILE`, and their total
instruction counts are printed: the measure to compare under load.
"""
import argparse
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

PORT = 8383
EMAIL = "ada@example.org"
PASSWORD = "s3cret pass phrase"


def fake_request(method, path):
    req = urllib.request.Request(f"http://127.0.0.1:{PORT}{path}", method=method, data=b"" if method == "POST" else None)
    with urllib.request.urlopen(req, timeout=600) as res:
        return res.read().decode()


def start_fake(build, state):
    fake = subprocess.Popen([os.path.join(build, "bin", "vantorelm-fake-service"), "--port", str(PORT), "--state",
                             state, "--email", EMAIL, "--password", PASSWORD, "--iterations", "1000000"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = fake.stdout.readline()
    if not line.startswith("listening on"):
        fake.kill()
        sys.exit(f"the fake service did not start (port {PORT} taken? run inside unshare -n)")
    return fake


def tmux(sock, *args, capture=False):
    return subprocess.run(["tmux", "-S", sock, *args], capture_output=True, text=True, check=not capture).stdout


def login(cli, data, work):
    """Logs `data` in through the login form in a tmux pane."""
    sock = os.path.join(work, "tmux.sock")
    status = os.path.join(work, "login-status")
    cmd = " ".join(f"'{a}'" for a in [cli, "--directory", data, "--environment", "LOCAL", "login", "--username", EMAIL])
    tmux(sock, "new-session", "-d", "-x", "120", "-y", "40", "sh", "-c", f"{cmd}; echo $? > '{status}'; sleep 60")
    try:
        def wait_for(pred, what):
            for _ in range(600):
                if pred():
                    return
                time.sleep(0.05)
            sys.exit(f"login: {what}; screen:\n" + tmux(sock, "capture-pane", "-p", capture=True))
        wait_for(lambda: "vantorelm Login" in tmux(sock, "capture-pane", "-p", capture=True), "no login form")
        tmux(sock, "send-keys", "Tab")
        tmux(sock, "send-keys", "-l", PASSWORD)
        tmux(sock, "send-keys", "Tab", "Tab", "Enter")
        wait_for(lambda: os.path.exists(status) and open(status).read().endswith("\n"), "the login did not end")
        if open(status).read().strip() != "0":
            sys.exit("login failed; screen:\n" + tmux(sock, "capture-pane", "-p", capture=True))
    finally:
        tmux(sock, "kill-server", capture=True)


def media_count(data):
    db = sqlite3.connect(os.path.join(data, "data.sqlite"))
    try:
        return db.execute("select count(*) from media").fetchone()[0]
    finally:
        db.close()


def process_cpu(pid):
    """User + system CPU seconds of a running process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pull(cmd, env, cpus, fake_pid):
    """Runs one first pull; answers (wall s, user + system cpu s, system cpu s, fake cpu s, exit status, peak
    resident KiB)."""
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    fake_before = process_cpu(fake_pid)
    start = time.perf_counter()
    child = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    fake_cpu = process_cpu(fake_pid) - fake_before
    child.returncode = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_stime, fake_cpu, child.returncode, usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--records", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpus", default="", help="taskset CPU list for the CLI, e.g. 12-14")
    ap.add_argument("--callgrind", default="", help="also profile one pull into this callgrind file")
    ap.add_argument("--shape", choices=["uploaded", "bare"], default="uploaded",
                    help="records as a real upload left them, or bare records")
    ap.add_argument("--albums", type=int, default=-1, help="albums of the uploaded shape (default: one per 200 photos)")
    ap.add_argument("--anchor-build", default="", help="another build whose program pulls in the same rounds")
    ap.add_argument("--keep", default="", help="copy the last pulled data folder of this build here")
    a = ap.parse_args()

    build = os.path.abspath(a.build)
    cli = os.path.join(build, "bin", "vantorelm-cli")
    programs = {"this build": cli}
    if a.anchor_build:
        programs["anchor"] = os.path.join(os.path.abspath(a.anchor_build), "bin", "vantorelm-cli")
    work = tempfile.mkdtemp(prefix="vantorelm-bench-first-pull-")
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"), HOME=work)
    os.environ.update(XDG_CONFIG_HOME=env["XDG_CONFIG_HOME"], HOME=work)  # the login's tmux pane inherits it
    fake = start_fake(build, os.path.join(work, "fake"))
    try:
        logged_in = os.path.join(work, "logged-in")
        login(cli, logged_in, work)
        start = time.perf_counter()
        if a.shape == "uploaded":
            albums = a.albums if a.albums >= 0 else max(1, a.records // 200)
            fake_request("POST", f"/_fake/records/uploaded?count={a.records}&albums={albums}")
            shape = f"uploaded with labels, files and {albums} albums"
        else:
            fake_request("POST", f"/_fake/records/sealed?count={a.records}")
            shape = "bare"
        print(f"seeded {a.records} records in {time.perf_counter() - start:.1f} s", file=sys.stderr)

        def fresh():
            data = os.path.join(work, "data")
            shutil.rmtree(data, ignore_errors=True)
            shutil.copytree(logged_in, data, symlinks=True)
            return data

        samples = {name: [] for name in programs}
        for _ in range(a.rounds):
            for name, program in programs.items():
                data = fresh()
                wall, cpu, sys_cpu, fake_cpu, rc, rss = pull([program, "--directory", data, "--environment", "LOCAL", "sync"],
                                                        env, a.cpus, fake.pid)
                if rc != 0:
                    sys.exit(f"{name}: sync ended with status {rc}")
                if (n := media_count(data)) != a.records:
                    sys.exit(f"{name}: sync stored {n} media of {a.records}")
                samples[name].append((wall, cpu, sys_cpu, fake_cpu, rss))
                if a.keep and name == "this build":
                    shutil.rmtree(a.keep, ignore_errors=True)
                    shutil.copytree(data, a.keep, symlinks=True)
        load = " ".join(f"{x:.2f}" for x in os.getloadavg())
        print(f"{a.records} records ({shape}), {a.rounds} interleaved rounds, cpus {a.cpus or 'any'}, load {load}")
        for name, rows in samples.items():
            walls = [r[0] for r in rows]
            cpus = [r[1] for r in rows]
            syss = [r[2] for r in rows]
            fakes = [r[3] for r in rows]
            rsss = [r[4] for r in rows]
            print(f"first pull, {name:10}  wall {statistics.median(walls) * 1000:8.1f} ms (min {min(walls) * 1000:.1f})   "
                  f"cpu {statistics.median(cpus) * 1000:8.1f} ms (min {min(cpus) * 1000:.1f}; "
                  f"of it system {statistics.median(syss) * 1000:.1f})   "
                  f"fake cpu {statistics.median(fakes) * 1000:.1f} ms   peak rss {statistics.median(rsss) / 1024:.1f} MiB")

        if a.callgrind:
            for name, program in programs.items():
                data = fresh()
                out = os.path.abspath(a.callgrind) + ("" if name == "this build" else ".anchor")
                rc = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", program,
                                     "--directory", data, "--environment", "LOCAL", "sync"], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, env=env).returncode
                if rc != 0 or media_count(data) != a.records:
                    sys.exit(f"{name}: the profiled sync ended with status {rc}")
                total = sum(int(line.split()[1]) for line in open(out) if line.startswith("totals:"))
                print(f"callgrind, {name:10}  {total:,} instructions (every thread); profile in {out}")
    finally:
        fake.terminate()
        fake.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
