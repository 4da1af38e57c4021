#!/usr/bin/env python3
"""Whole-process measure of a `vantorelm-cli sync` that finds nothing to do:
a library folder of N photos that an earlier sync took in and uploaded, synced
again. Beside it, in the same interleaved rounds on the same pinned cores, a
`find` stat walk of the same folder (the floor of any scan of it).

  unshare -n bash -c 'ip link set lo up && \
    python3 scripts/bench-resync.py --build build --items 20000 --rounds 7 --cpus 12-14'

A data folder is logged in (through the login form, on a pseudo terminal)
against build/bin/vantorelm-fake-service on the LOCAL port, so the script must
run in a network namespace of its own. The account holds N photos as a real
sync left them (POST "/_fake/records/uploaded": confirmed uploads with files,
labels and albums), and one `sync` pulls them into the library. Then N tiny
photos (one JPEG made by vips, each copy with its own comment segment, a
hundred to a folder) go into the "library" folder the login registered, and
the folder's last scan is set after them: each file is one the program has
seen, and the library holds N uploaded items. (Uploading the files here
instead makes the same library, but takes an hour on a busy machine.) Then
each round runs the stat walk and a re-sync.

Printed per side: median wall and CPU time (user + system of the process and
its children). For the re-sync also the media pulls it made (GET
"/api/v1/sync/media" requests that the fake received during it), the one
second the command pauses after starting the sync task (whose remote sync runs
in it), the time of the upload run's own remote sync (from its "Waiting for all
batches to complete" to the closing line, timed as the lines arrive), and the
rest: wall − pause − that second remote sync, which the goal compares with the
stat walk.
"""
import argparse
import importlib.util
import json
import os
import shutil
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

PORT = 8383
PAUSE = 1.0


def cli(build, data, *args):
    return [os.path.join(build, "bin", "vantorelm-cli"), "--directory", data, "--environment", "LOCAL", *args]


def fake_get(path):
    with urllib.request.urlopen(f"http://127.0.0.1:{PORT}{path}", timeout=60) as r:
        return r.read().decode()


def sibling(name):
    """Another bench script of this folder, for its helpers."""
    spec = importlib.util.spec_from_file_location(name.replace("-", "_"),
                                                  os.path.join(os.path.dirname(os.path.abspath(__file__)), name))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


LIBRARY = sibling("bench-library.py")
LIBRARY.LOGGED_IN = True  # its commands speak to the fake
PHOTOS = sibling("bench-sync-memory.py")


def write_photos(folder, base, count):
    # A hundred photos per subfolder, as a camera's folders hold them.
    for i in range(count):
        sub = os.path.join(folder, "d%04d" % (i // 100))
        if i % 100 == 0:
            os.makedirs(sub, exist_ok=True)
        comment = b"bench item %08d" % i
        data = base[:2] + b"\xff\xfe" + struct.pack(">H", len(comment) + 2) + comment + base[2:]
        with open(os.path.join(sub, "p%06d.jpg" % i), "wb") as f:
            f.write(data)


def post(path):
    req = urllib.request.Request(f"http://127.0.0.1:{PORT}{path}", method="POST", data=b"")
    with urllib.request.urlopen(req, timeout=600) as r:
        return r.read().decode()


def requests():
    return json.loads(fake_get("/_fake/requests"))


def pulls(reqs):
    """Media pulls among the service requests: each starts with a first page."""
    return sum(1 for r in reqs if r == "GET /api/v1/sync/media")


def run_sync(cmd, cpus, env):
    """Runs the re-sync; answers (wall, cpu, status, its lines with the times they arrived at)."""
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    start = time.perf_counter()
    # The log lines go to standard output, with the printed ones.
    child = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    lines = []
    for raw in child.stdout:
        lines.append((time.perf_counter() - start, raw.decode(errors="replace").rstrip("\n")))
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    return wall, usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status), lines


def at(lines, text):
    """When the first line holding `text` arrived."""
    for t, line in lines:
        if text in line:
            return t
    sys.exit(f"the re-sync printed no line with {text!r}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--items", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--cpus", default="", help="taskset CPU list, e.g. 12-14")
    ap.add_argument("--log", default="", help="write the last re-sync's log lines to this file")
    a = ap.parse_args()
    build = os.path.abspath(a.build)

    work = tempfile.mkdtemp(prefix="vantorelm-bench-resync-")
    env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_CACHE_HOME=os.path.join(work, "cache"))
    # The login's terminal and every command see the bench's own home.
    os.environ.update(HOME=env["HOME"], XDG_CONFIG_HOME=env["XDG_CONFIG_HOME"], XDG_CACHE_HOME=env["XDG_CACHE_HOME"])
    fake = LIBRARY.start_fake(build, os.path.join(work, "fake"))
    try:
        data = os.path.join(work, "data")
        os.makedirs(data, mode=0o700)
        LIBRARY.login(build, data)
        library = os.path.join(data, "library")
        if not os.path.isdir(library):
            sys.exit("the login registered no library folder")
        albums = max(1, a.items // 200)
        post(f"/_fake/records/uploaded?count={a.items}&albums={albums}")
        start = time.time()
        first = subprocess.run(cli(build, data, "sync"), capture_output=True, env=env)
        if first.returncode != 0:
            sys.exit(f"first sync: status {first.returncode}\n{first.stderr.decode(errors='replace')[-2000:]}")
        print(f"first pull of {a.items} records: {time.time() - start:.1f} s", file=sys.stderr)
        write_photos(library, PHOTOS.base_photo(work), a.items)
        # The folder was last scanned after its files were written: each is
        # one the program has seen.
        time.sleep(1.1)
        db = sqlite3.connect(os.path.join(data, "data.sqlite"))
        with db:
            n = db.execute("UPDATE sync_folder SET last_scan = ?",
                           (time.strftime("%Y-%m-%d %H:%M:%S+00:00", time.gmtime()),)).rowcount
        db.close()
        if n != 1:
            sys.exit(f"{n} sync folders, expected the library folder alone")

        walk = ["find", library, "-type", "f", "-printf", "%s %T@\n"]
        resync = cli(build, data, "--loglevel", "info", "sync")
        walks, syncs = [], []
        for _ in range(a.rounds):
            wall, cpu, rc = LIBRARY.measure(walk, a.cpus)
            if rc != 0:
                sys.exit(f"find: status {rc}")
            walks.append((wall, cpu))
            seen = len(requests())
            wall, cpu, rc, lines = run_sync(resync, a.cpus, env)
            made = requests()[seen:]
            if rc != 0:
                sys.exit(f"re-sync: status {rc}\n" + "\n".join(l for _, l in lines[-40:]))
            # The sync task's remote sync runs in the pause, from the end of
            # the scan ("scanning directory" is logged at its start) to the
            # task's "resetting failed uploads". The upload run's starts after
            # "Waiting for all batches to complete" and is followed only by
            # the count of what is left and the closing line.
            scan = at(lines, "scanning directory")
            first_end = at(lines, "resetting failed uploads")
            second = at(lines, "Finished sync with") - at(lines, "Waiting for all batches to complete")
            syncs.append((wall, cpu, pulls(made), second, first_end - scan))
            if a.log:
                with open(a.log, "w") as f:
                    f.write("\n".join(f"{t * 1000:9.1f} ms  {l}" for t, l in lines))
                    f.write(f"\n{wall * 1000:9.1f} ms  (the process ended)\n---- requests\n" + "\n".join(made) + "\n")
        load = " ".join(f"{x:.2f}" for x in os.getloadavg())
        print(f"re-sync of {a.items} known photos, {a.rounds} interleaved rounds, cpus {a.cpus or 'any'}, load {load}")
        ww = statistics.median(w for w, _ in walks)
        wc = statistics.median(c for _, c in walks)
        sw = statistics.median(r[0] for r in syncs)
        sc = statistics.median(r[1] for r in syncs)
        second = statistics.median(r[3] for r in syncs)
        first = statistics.median(r[4] for r in syncs)
        rest = statistics.median(r[0] - PAUSE - r[3] for r in syncs)
        print(f"find stat walk  wall {ww * 1000:8.1f} ms   cpu {wc * 1000:8.1f} ms")
        print(f"re-sync         wall {sw * 1000:8.1f} ms   cpu {sc * 1000:8.1f} ms   "
              f"media pulls per run {sorted(set(r[2] for r in syncs))}")
        print(f"  scan + sync task's remote sync {first * 1000:.1f} ms (inside the {PAUSE * 1000:.0f} ms pause)   "
              f"upload run's remote sync {second * 1000:.1f} ms   "
              f"rest (wall - pause - upload run's sync) {rest * 1000:.1f} ms = {rest / ww:.2f}x the walk")
    finally:
        fake.terminate()
        fake.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
