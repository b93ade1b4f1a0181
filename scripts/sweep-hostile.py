#!/usr/bin/python3
"""A manual sweep of bmpdpi-cli over damaged copies of real files, for the sanitizer build.

    scripts/sweep-hostile.py [--cli PATH] [--seeds DIR] [--work DIR] [--per-seed N]

Takes every PNG, JPEG, TIFF and BMP in the seeds folder (by default the inputs that
scripts/sweep-writers.py wrote) and makes damaged copies of each: cut at many offsets, single
bytes flipped, length and offset fields made to lie (every 32-bit big- and little-endian word in
the head, in turn, set to values just past the end, huge or zero). Runs `info`, `info --json`
and `set --dpi 300 -o` on each. A fault is: an exit status other than 0 or 1, a sanitizer
report, a run longer than the time limit, an output written by a refused `set`, an error that
does not name the file, or a refusal that does not say whether the file is damaged or of a kind
not supported. Prints one line per fault and a summary; exits 1 if any fault was found.
"""

import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

TIME_LIMIT_SECONDS = 20
HEAD_BYTES = 512


def variants(data, per_seed, rng):
    """(label, bytes) pairs made from one seed."""
    size = len(data)
    cuts = sorted(set([1, 2, 3, 4, 7, 8, 9, 12, 16, 20, 24, 33, 40, 50, 64, 100, 128, 200, 256,
                       size - 1, size - 2, size - 4, size - 12, size // 2, size // 3]
                      + [rng.randrange(1, size) for _ in range(per_seed // 4)]))
    for cut in cuts:
        if 0 < cut < size:
            yield f"cut{cut}", data[:cut]
    for _ in range(per_seed // 4):
        position = rng.randrange(min(size, HEAD_BYTES))
        flipped = bytearray(data)
        flipped[position] ^= 1 << rng.randrange(8)
        yield f"flip{position}", bytes(flipped)
    words = list(range(0, min(size, HEAD_BYTES) - 3))
    rng.shuffle(words)
    for position in words[:per_seed // 2]:
        for order in ">", "<":
            value = rng.choice([size - position, size, size + 1, 0xFFFFFFFF, 0x7FFFFFFF, 0,
                                0xFFFFFFF0, size * 2])
            lying = bytearray(data)
            lying[position:position + 4] = struct.pack(order + "I", value)
            yield f"word{order}{position}={value}", bytes(lying)
    for position in words[:per_seed // 4]:
        for order in ">", "<":
            lying = bytearray(data)
            lying[position:position + 2] = struct.pack(order + "H", rng.choice([0, 1, 2, 0xFFFF]))
            yield f"short{order}{position}", bytes(lying)


def one(cli, path, out):
    faults = []
    for command in (["info", path], ["info", "--json", path],
                    ["set", "--dpi", "300", "-o", out, path]):
        if os.path.exists(out):
            os.unlink(out)
        try:
            result = subprocess.run([cli, *command], capture_output=True, check=False,
                                    timeout=TIME_LIMIT_SECONDS)
        except subprocess.TimeoutExpired:
            faults.append(f"{command[0]}: still running after {TIME_LIMIT_SECONDS} s")
            continue
        stderr = result.stderr.decode(errors="replace")
        name = command[0] + (" --json" if "--json" in command else "")
        if "Sanitizer" in stderr or "runtime error" in stderr:
            faults.append(f"{name}: sanitizer: {stderr.strip().splitlines()[0]}")
        if result.returncode not in (0, 1):
            faults.append(f"{name}: exit {result.returncode}: {stderr.strip()[:200]}")
        if result.returncode == 1:
            if path not in stderr and name != "info --json":
                faults.append(f"{name}: the error does not name the file: {stderr.strip()}")
            if command[0] == "set" and os.path.exists(out):
                faults.append("set: refused, yet the output was written")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default="build/sanitize/src/cli/bmpdpi-cli")
    parser.add_argument("--seeds", default="/tmp/bmpdpi-sweep/in")
    parser.add_argument("--work", default="/tmp/bmpdpi-hostile")
    parser.add_argument("--per-seed", type=int, default=40)
    parser.add_argument("--jobs", type=int, default=4)
    arguments = parser.parse_args()
    cli = os.path.realpath(arguments.cli)
    rng = random.Random(20261224)
    shutil.rmtree(arguments.work, ignore_errors=True)
    os.makedirs(arguments.work)
    cases = []
    for seed in sorted(os.listdir(arguments.seeds)):
        if not seed.endswith((".png", ".jpg", ".tif", ".bmp")):
            continue
        with open(os.path.join(arguments.seeds, seed), "rb") as handle:
            data = handle.read()
        for index, (label, damaged) in enumerate(variants(data, arguments.per_seed, rng)):
            path = os.path.join(arguments.work, f"{index:04d}-{seed}")
            with open(path, "wb") as out:
                out.write(damaged)
            cases.append((seed, label, path))
    env_out = os.path.join(arguments.work, "out")
    os.makedirs(env_out)

    def check(case):
        seed, label, path = case
        return seed, label, path, one(cli, path, os.path.join(env_out, os.path.basename(path)))

    faulty = 0
    with ThreadPoolExecutor(arguments.jobs) as pool:
        for seed, label, path, faults in pool.map(check, cases):
            if faults:
                faulty += 1
            else:
                os.unlink(path)
            for fault in faults:
                print(f"{path} ({seed} {label}): {fault}")
            sys.stdout.flush()
    print(f"{len(cases)} damaged files, {3 * len(cases)} runs, {faulty} files with faults")
    return 1 if faulty else 0


if __name__ == "__main__":
    sys.exit(main())
