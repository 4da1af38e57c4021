#!/usr/bin/env python3
"""Whole-process measure of taking in new items: one `vantorelm-cli sync`
that imports and uploads N small new photos into a library that already
holds a large account, against the same sync into a library that holds
nothing; medians of interleaved rounds, with the load.

  unshare -n bash -c 'ip link set lo up && \
    python3 scripts/bench-import.py --build build --media 100000 --items 1000 --rounds 5 --cpus 2-9'

Both libraries are made by the program itself against
`vantorelm-fake-service` on the LOCAL port (so it must run in a network
namespace of its own): one data folder is logged in through the login form
and synced once with nothing on the service (the empty library); a copy of
it is synced once more after the fake holds `--media` sealed photo records
of another device, so that library holds every record pulled and indexed as
a user's does after a first pull. The fake keeps its records in memory only:
each round restarts it with none, so the large library's sync finds nothing
new on the service and the measure is the taking in of the new photos.

Each round copies a library (its data folder and its home), writes the N
photos into its "library" folder (the one the login registers), runs one
`sync` and checks that it exits 0 having uploaded all N. The CPU time is
user + system of the CLI and of the tools it starts (wait4), not of the fake.
"""
import argparse
import importlib.util
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("bench_sync_memory", os.path.join(HERE, "bench-sync-memory.py"))
common = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(common)


def env_for(folder):
    home = os.path.join(folder, "home")
    return dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                XDG_CACHE_HOME=os.path.join(home, "cache"))


def sync(build, folder, cpus=""):
    """One sync of the library in `folder`: (wall s, cpu s, exit status, uploaded, stderr tail)."""
    cmd = common.cli(build, os.path.join(folder, "data")) + ["sync"]
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    out_path = os.path.join(folder, "sync.out")
    err_path = os.path.join(folder, "sync.err")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env_for(folder))
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
    uploaded = sum(1 for line in open(out_path, encoding="utf-8", errors="replace") if line.startswith("✅ uploaded: "))
    tail = open(err_path, encoding="utf-8", errors="replace").read()[-2000:]
    return wall, usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status), uploaded, tail


def media_count(folder):
    db = sqlite3.connect(os.path.join(folder, "data", "data.sqlite"))
    try:
        return db.execute("select count(*) from media").fetchone()[0]
    finally:
        db.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--media", type=int, default=100000, help="records the large library holds")
    ap.add_argument("--items", type=int, default=1000, help="new photos each sync takes in")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpus", default="", help="taskset CPU list for the CLI, e.g. 2-9")
    a = ap.parse_args()
    build = os.path.abspath(a.build)

    work = tempfile.mkdtemp(prefix="vantorelm-bench-import-")
    state = os.path.join(work, "fake")
    try:
        base = common.base_photo(work)
        # A library keeps its folders by absolute path: every library is made
        # and measured at the same place, and kept beside it in between.
        folder = os.path.join(work, "round")
        empty = os.path.join(work, "empty")
        large = os.path.join(work, "large")
        fake = common.Fake(build, state)
        try:
            common.login(build, work, os.path.join(folder, "data"), env_for(folder))
            wall, _, rc, _, tail = sync(build, folder)
            if rc != 0:
                sys.exit(f"the first sync of the empty library ended with status {rc}\n{tail}")
            shutil.copytree(folder, empty, symlinks=True)
            req = urllib.request.Request(f"http://127.0.0.1:{common.PORT}/_fake/records/sealed?count={a.media}",
                                         method="POST", data=b"")
            with urllib.request.urlopen(req, timeout=3600) as res:
                res.read()
            wall, _, rc, _, tail = sync(build, folder)
            if rc != 0 or media_count(folder) != a.media:
                sys.exit(f"the pull of {a.media} records ended with status {rc}, {media_count(folder)} media\n{tail}")
            os.rename(folder, large)
            print(f"made the large library: pulled {a.media} records in {wall:.1f} s", file=sys.stderr)
        finally:
            fake.stop()

        samples = {"large": [], "empty": []}
        for _ in range(a.rounds):
            for side, library in (("large", large), ("empty", empty)):
                shutil.rmtree(folder, ignore_errors=True)
                shutil.copytree(library, folder, symlinks=True)
                common.write_photos(os.path.join(folder, "data", "library"), base, a.items)
                round_state = os.path.join(work, "round-fake")
                shutil.rmtree(round_state, ignore_errors=True)
                shutil.copytree(state, round_state)
                fake = common.Fake(build, round_state)
                try:
                    wall, cpu, rc, uploaded, tail = sync(build, folder, a.cpus)
                finally:
                    fake.stop()
                if rc != 0 or uploaded != a.items:
                    sys.exit(f"sync into the {side} library: status {rc}, {uploaded} of {a.items} uploaded\n{tail}")
                samples[side].append((wall, cpu))
        load = " ".join(f"{x:.2f}" for x in os.getloadavg())
        print(f"{a.items} new photos into {a.media} media vs into none, {a.rounds} interleaved rounds, "
              f"cpus {a.cpus or 'any'}, load {load}")
        lw = statistics.median(w for w, _ in samples["large"])
        lc = statistics.median(c for _, c in samples["large"])
        ew = statistics.median(w for w, _ in samples["empty"])
        ec = statistics.median(c for _, c in samples["empty"])
        print(f"sync  wall {lw * 1000:8.1f} ms vs {ew * 1000:8.1f} ms ({lw / ew:.3f}x)   "
              f"cpu {lc * 1000:8.1f} ms vs {ec * 1000:8.1f} ms ({lc / ec:.3f}x)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
