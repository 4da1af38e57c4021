#!/usr/bin/env python3
"""Whole-process measures of the program on a large library, each beside its
baseline, in interleaved rounds on pinned cores; prints medians of wall time
and CPU time (user + system of the process and its children) and the load.

  unshare -n bash -c 'ip link set lo up && \
    python3 scripts/bench-library.py --build build --media 100000 --rounds 15 --cpus 12-14'

Runs without a login by default: the commands open and migrate the library,
and `get-flags` then ends with status 1 on both sides. With --logged-in, both
data folders are first logged in (through the login form, on a pseudo
terminal) against build/bin/vantorelm-fake-service on 127.0.0.1:8383, which
keeps running for the measures: the library then holds sealed account keys as
a user's does, `status` asks the fake for its version and `get-flags` ends
with status 0. Run it in its own network namespace (as above): the fake takes
a fixed port. The library is made by the program itself (an empty data folder
opened by `get-flags`, or logged in, gets the current schema) and then filled,
in one transaction, with rows shaped like a real library's: mostly uploaded
photos with checksums, metadata and a sort key, a share of videos, items
waiting for upload and album memberships.

Measures:
  status     `vantorelm-cli status` on the large library against
             `sqlite3 data.sqlite 'select count(*) from media'`
  get-flags  `vantorelm-cli get-flags` on the large library against an empty
             data folder
  status/get-flags
             `vantorelm-cli status` against `vantorelm-cli get-flags`, both on
             the large library: what the report adds to opening the library
             (server version, account figures, tool versions). The tools'
             version lines are kept by the first `status`, which runs once
             before the rounds, so the rounds show what a user's later runs
             cost
"""
import argparse
import os
import pty
import select
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

FILL = """
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {media})
INSERT INTO media (ts, remote_id, local_reference, local_size, meta_data, type, state, sort_order, file_name,
                   xxh3, sha1, updated_at, key, version, dirty)
SELECT datetime(1577836800 + i * 613, 'unixepoch') || '+00:00',
       CASE WHEN i % 20 != 0 THEN 'r' || i END,
       CASE WHEN i % 4 != 0 THEN '/photos/' || (i / 1000) || '/IMG_' || i || '.jpg' END,
       100000 + i, randomblob(120), CASE WHEN i % 10 = 0 THEN 1 ELSE 0 END,
       CASE WHEN i % 20 != 0 THEN 1 ELSE -5 END,
       ((1577836800 + i * 613) << 30) | (i & 1073741823),
       'IMG_' || i || '.jpg', i * 2654435761, randomblob(20), '2024-01-01 00:00:00+00:00', NULL, 1, 0
FROM n;
INSERT INTO collection (name, remote_id, updated_at, dirty, version, state)
SELECT 'album ' || i, 'c' || i, '2024-01-01 00:00:00+00:00', 0, 1, 1
FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) SELECT i FROM n);
INSERT INTO collection_media (media_id, collection_id, remote_id, dirty, state, updated_at, version)
SELECT id, 1 + id % 50, 'cm' || id, 0, 1, '2024-01-01 00:00:00+00:00', 1 FROM media WHERE id % 3 = 0;
"""


FAKE_PORT = 8383
FAKE_EMAIL = "ada@example.org"
FAKE_PASSWORD = "s3cret pass phrase"
LOGGED_IN = False  # set from --logged-in: the commands then speak to the fake


def run_cli(build, data, args):
    cli = os.path.join(build, "bin", "vantorelm-cli")
    env = ["--environment", "LOCAL"] if LOGGED_IN else []
    return [cli, "--directory", data] + env + args


def start_fake(build, state):
    """The fake service on the LOCAL environment's port, once it answers."""
    os.makedirs(state, exist_ok=True)
    fake = subprocess.Popen([os.path.join(build, "bin", "vantorelm-fake-service"), "--port", str(FAKE_PORT),
                             "--state", state, "--email", FAKE_EMAIL, "--password", FAKE_PASSWORD],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            import urllib.request
            with urllib.request.urlopen(f"http://127.0.0.1:{FAKE_PORT}/_fake/pid", timeout=1) as r:
                if r.read().decode() == str(fake.pid):
                    return fake
        except OSError:
            pass
        if fake.poll() is not None:
            break
        time.sleep(0.05)
    fake.kill()
    sys.exit(f"the fake service did not start on 127.0.0.1:{FAKE_PORT} (run the script inside `unshare -n`)")


def login(build, path):
    """Logs the data folder in through the login form on a pseudo terminal."""
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm"
        argv = run_cli(build, path, ["login", "--username", FAKE_EMAIL])
        os.execv(argv[0], argv)
    screen = b""

    def wait_for(text, seconds=60):
        nonlocal screen
        end = time.time() + seconds
        while text not in screen and time.time() < end:
            ready, _, _ = select.select([fd], [], [], 0.2)
            if ready:
                try:
                    screen += os.read(fd, 65536)
                except OSError:
                    break
        return text in screen

    if not wait_for(b"vantorelm Login"):
        sys.exit(f"no login form for {path}")
    time.sleep(0.3)
    for keys in (b"\t", FAKE_PASSWORD.encode(), b"\t", b"\t", b"\r"):
        os.write(fd, keys)
        time.sleep(0.2)
    ok = wait_for(b"Login successful")
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    if not ok or os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"login of {path} failed:\n{screen.decode(errors='replace')[-2000:]}")


def make_library(build, path, media):
    os.makedirs(path, mode=0o700, exist_ok=True)
    if LOGGED_IN:
        login(build, path)
    else:
        # Not logged in, the command ends with status 1 after opening the library.
        subprocess.run(run_cli(build, path, ["get-flags"]), capture_output=True)
    if not os.path.exists(os.path.join(path, "data.sqlite")):
        sys.exit(f"{build}/bin/vantorelm-cli made no library in {path}")
    if media == 0:
        return
    db = sqlite3.connect(os.path.join(path, "data.sqlite"))
    db.executescript("BEGIN;" + FILL.format(media=media) + "COMMIT;")
    db.close()


def measure(cmd, cpus):
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    before = os.times()
    start = time.perf_counter()
    done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = os.times()
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    return wall, cpu, done.returncode


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--media", type=int, default=100000)
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--cpus", default="", help="taskset CPU list, e.g. 12-14")
    ap.add_argument("--only", default="", help="comma-separated measure names")
    ap.add_argument("--logged-in", action="store_true", help="log both data folders in against the fake service")
    a = ap.parse_args()
    global LOGGED_IN
    LOGGED_IN = a.logged_in

    work = tempfile.mkdtemp(prefix="vantorelm-bench-library-")
    fake = start_fake(a.build, os.path.join(work, "fake")) if LOGGED_IN else None
    try:
        large = os.path.join(work, "large")
        empty = os.path.join(work, "empty")
        make_library(a.build, large, a.media)
        make_library(a.build, empty, 0)
        db_file = os.path.join(large, "data.sqlite")
        pairs = {
            "status": (run_cli(a.build, large, ["status"]), ["sqlite3", db_file, "select count(*) from media"]),
            "get-flags": (run_cli(a.build, large, ["get-flags"]), run_cli(a.build, empty, ["get-flags"])),
            "status/get-flags": (run_cli(a.build, large, ["status"]), run_cli(a.build, large, ["get-flags"])),
        }
        if a.only:
            pairs = {k: v for k, v in pairs.items() if k in a.only.split(",")}
        samples = {name: ([], []) for name in pairs}
        # The first status of a data folder probes the tools and keeps their lines.
        subprocess.run(run_cli(a.build, large, ["status"]), capture_output=True)
        for _ in range(a.rounds):
            for name, (subject, baseline) in pairs.items():
                codes = []
                for side, cmd in zip(samples[name], (subject, baseline)):
                    wall, cpu, rc = measure(cmd, a.cpus)
                    codes.append(rc)
                    side.append((wall, cpu))
                # Both sides run the same way to the same end (get-flags ends
                # with status 1 when nobody is logged in, on both).
                if name == "get-flags" and (codes[0] != codes[1] or LOGGED_IN and codes[0] != 0) or \
                        name == "status" and codes != [0, 0] or \
                        name == "status/get-flags" and (codes[0] != 0 or LOGGED_IN and codes[1] != 0):
                    sys.exit(f"{name}: exit statuses {codes}")
        print(f"{a.media} media, {'logged in, ' if LOGGED_IN else ''}{a.rounds} interleaved rounds, "
              f"cpus {a.cpus or 'any'}, "
              f"load {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        for name, (subject, baseline) in samples.items():
            sw = statistics.median(w for w, _ in subject)
            sc = statistics.median(c for _, c in subject)
            bw = statistics.median(w for w, _ in baseline)
            bc = statistics.median(c for _, c in baseline)
            print(f"{name:16} wall {sw * 1000:8.1f} ms vs {bw * 1000:8.1f} ms (+{(sw - bw) * 1000:.1f} ms)   "
                  f"cpu {sc * 1000:8.1f} ms vs {bc * 1000:8.1f} ms (+{(sc - bc) * 1000:.1f} ms)")
    finally:
        if fake:
            fake.terminate()
            fake.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
