#!/usr/bin/env python3
"""Runs vantorelm_crypto_bench with interleaved repetitions and prints, for
each measured path, its median throughput against the median of its anchor.

  python3 core/pkg/crypto/crypto_bench_ratios.py build/bin/vantorelm_crypto_bench \
      [--repetitions 15] [--filter REGEX] [--cpus 2-4]
"""
import argparse
import json
import re
import subprocess
import sys

# (subject pattern, anchor name made from the subject's match)
PAIRS = [
    (r"BM_(Encrypt|EncryptInto)/(\d+)$", lambda m: f"BM_EvpGcmSealAnchor/{m.group(2)}"),
    (r"BM_(Decrypt|DecryptInto)/(\d+)$", lambda m: f"BM_EvpGcmOpenAnchor/{m.group(2)}"),
    (r"BM_EncryptReaderToCachedFile/real_time$", lambda m: "BM_EvpGcmSealAnchor/67108864"),
    (r"BM_XxHash3CachedFile1GiB/real_time$", lambda m: "BM_XxhsumCachedFile/manual_time"),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--repetitions", type=int, default=15)
    ap.add_argument("--filter", default="Anchor|BM_Encrypt|BM_Decrypt|XxHash3CachedFile1GiB|Xxhsum")
    ap.add_argument("--cpus", default="", help="taskset CPU list, e.g. 2-4")
    ap.add_argument("--min-time", default="0.2")
    a = ap.parse_args()
    cmd = [a.binary, f"--benchmark_filter={a.filter}", f"--benchmark_repetitions={a.repetitions}",
           "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=true",
           f"--benchmark_min_time={a.min_time}", "--benchmark_format=json"]
    if a.cpus:
        cmd = ["taskset", "-c", a.cpus] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    medians = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median" and "bytes_per_second" in b:
            medians[b["run_name"]] = b["bytes_per_second"]
    for name, bps in sorted(medians.items()):
        line = f"{name:48s} {bps / 2**30:8.3f} GiB/s"
        for pattern, anchor in PAIRS:
            m = re.match(pattern, name)
            if m and anchor(m) in medians:
                line += f"   {bps / medians[anchor(m)]:5.2f}x {anchor(m)}"
        print(line)


if __name__ == "__main__":
    sys.exit(main())
