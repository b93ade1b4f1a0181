#!/usr/bin/env python3
"""Times `set -r --output-dir` and `check -r` against `cp -r` over folders of many small files,
and gives each job's peak memory, so that the cost per file and the memory's flatness show.

Usage: benchmark-many-files.py CLI WORK_DIR [COUNTS [REPS [CPUS]]]
  COUNTS  comma-separated file counts (default 1000,10000,50000)
  REPS    rounds, interleaved, median taken (default 5)
  CPUS    a taskset CPU list to pin every job to ("0,1"), or "" for none (default "")
The files are 24-bit BMPs of 90 KB in folders of 500, made under WORK_DIR and removed afterwards.
Every job runs once per round, `sync` before each; the peak memory is the largest resident set
that `/usr/bin/time` reports over the rounds.
"""
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time

cli, work = sys.argv[1], sys.argv[2]
counts = [int(c) for c in (sys.argv[3] if len(sys.argv) > 3 else "1000,10000,50000").split(",")]
reps = int(sys.argv[4]) if len(sys.argv) > 4 else 5
cpus = sys.argv[5] if len(sys.argv) > 5 else ""
pin = ["taskset", "-c", cpus] if cpus else []

WIDTH, HEIGHT = 160, 188
ROW = WIDTH * 3
INFO = struct.pack("<iiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, ROW * HEIGHT, 3780, 3780, 0, 0)
HEADER = b"BM" + struct.pack("<IHHI", 54 + ROW * HEIGHT, 0, 0, 54) + INFO


def make_tree(folder, count):
    pixels = os.urandom(ROW * HEIGHT + 4096)
    for index in range(count):
        sub = os.path.join(folder, f"{index // 500:03d}")
        if index % 500 == 0:
            os.makedirs(sub, exist_ok=True)
        offset = index % 4096
        with open(os.path.join(sub, f"s{index:06d}.bmp"), "wb") as out:
            out.write(HEADER + pixels[offset:offset + ROW * HEIGHT])


def run(command):
    subprocess.run(["sync"], check=True)
    memory = os.path.join(work, "peak-kib")
    start = time.perf_counter()
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", memory] + pin + command, check=True,
                   stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    with open(memory) as peak:
        return elapsed, int(peak.read().split()[-1])


def main():
    print(f"cores pinned: {cpus or 'none'} of {os.cpu_count()}; load before: "
          f"{os.getloadavg()[0]:.1f}")
    print("| files | job | median | per file | x `cp -r` | peak memory |")
    print("| --- | --- | --- | --- | --- | --- |")
    for count in counts:
        folder = os.path.join(work, f"tree{count}")
        copies = os.path.join(work, f"copies{count}")
        make_tree(folder, count)
        jobs = {
            "`cp -r`": ["cp", "-r", folder, os.path.join(copies, "tree")],
            "`set -r --output-dir`": [cli, "set", "-q", "--dpi", "300", "-r", "--output-dir",
                                      copies, folder],
            "`check -r`": [cli, "check", "-q", "--min-dpi", "1", "-r", folder],
        }
        times = {name: [] for name in jobs}
        memory = {name: 0 for name in jobs}
        for _ in range(reps):
            for name, command in jobs.items():
                shutil.rmtree(copies, ignore_errors=True)
                os.makedirs(copies)
                elapsed, peak = run(command)
                times[name].append(elapsed)
                memory[name] = max(memory[name], peak)
        cp = statistics.median(times["`cp -r`"])
        for name in jobs:
            median = statistics.median(times[name])
            print(f"| {count:,} | {name} | {median * 1000:,.0f} ms | {median / count * 1e6:.0f} us"
                  f" | {median / cp:.2f} | {memory[name] / 1024:.1f} MiB |", flush=True)
        shutil.rmtree(copies, ignore_errors=True)
        shutil.rmtree(folder)
    print(f"load after: {os.getloadavg()[0]:.1f}")


main()
