#!/usr/bin/env bash
# Measures "bmpdpi-cli info" and "check" over 5,000 small files of the four kinds (BMP, PNG, JPEG,
# TIFF; 1,250 each, written by Pillow, about 13 KB each), one folder walked with -r, beside
# exiftool reading the same tags of the same files, in one run. Peak memory of each from
# /usr/bin/time. The files are made under /tmp and removed afterwards.
#
# Environment: BUILD_DIR (default build/release), REPS (repetitions, default 5), FILES (default
# 5000).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build/release}
REPS=${REPS:-5}
FILES=${FILES:-5000}

cmake --preset release -B "$BUILD_DIR" > /dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target bmpdpi-cli > /dev/null

work=$(mktemp -d /tmp/bmpdpi-many-benchmark.XXXXXX)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$BUILD_DIR/src/cli/bmpdpi-cli" "$work" "$REPS" "$FILES" <<'PYTHON'
import os, statistics, subprocess, sys, time

cli, work, reps, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
from PIL import Image

folder = os.path.join(work, "pictures")
kinds = [("bmp", {}), ("png", {}), ("jpg", {"quality": 90}), ("tif", {})]
for index in range(count):
    extension, options = kinds[index % len(kinds)]
    sub = os.path.join(folder, f"{index // 500:02d}")
    os.makedirs(sub, exist_ok=True)
    picture = Image.frombytes("RGB", (64, 64), os.urandom(64 * 64 * 3))
    picture.save(os.path.join(sub, f"p{index:05d}.{extension}"), dpi=(150, 150), **options)
total = sum(os.path.getsize(os.path.join(root, name))
            for root, _, names in os.walk(folder) for name in names)

tags = ["-XResolution", "-YResolution", "-ResolutionUnit"]
jobs = {
    "bmpdpi-cli info -r": [cli, "info", "-r", folder],
    "bmpdpi-cli info --json -r": [cli, "info", "--json", "-r", folder],
    "bmpdpi-cli check -r": [cli, "check", "--min-dpi", "100", "-r", folder],
    "bmpdpi-cli check -r -j 1": [cli, "check", "--min-dpi", "100", "-r", "-j", "1", folder],
    "exiftool -r (3 tags)": ["exiftool", "-q", "-r", *tags, folder],
    "exiftool -j -r (3 tags)": ["exiftool", "-q", "-j", "-r", *tags, folder],
}

def run(command):
    start = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise RuntimeError(f"{command} failed: {result.stderr.decode(errors='replace')[:300]}")
    return time.perf_counter() - start

def peak_kib(command):
    report = os.path.join(work, "time.txt")
    subprocess.run(["/usr/bin/time", "-o", report, "-f", "%M"] + command,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(report) as handle:
        return int(handle.read().split()[-1])

load_before = " ".join(f"{value:.1f}" for value in os.getloadavg())
subprocess.run(["find", folder, "-type", "f", "-exec", "cat", "{}", "+"],
               stdout=subprocess.DEVNULL, check=True)
times = {}
for _ in range(reps):
    for name, command in jobs.items():
        times.setdefault(name, []).append(run(command))

# Every file passes check at 100 dpi, and info finds one agreeing resolution in each.
checked = subprocess.run([cli, "check", "--min-dpi", "150", "--max-dpi", "150", "-r", folder],
                         capture_output=True, text=True)
lines = checked.stdout.count("\n")
print(f"Load average before and after: {load_before} / "
      f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}; {os.cpu_count()} cores")
print(f"Files: {count} ({count // 4} each of BMP, PNG, JPEG, TIFF; 64 x 64 pixels, 150 dpi), "
      f"{total / 1e6:.1f} MB in all; {reps} runs each, median, page cache warm")
print()
print("| job | time (median) | per file | / bmpdpi-cli check -r | peak memory |")
print("| --- | --- | --- | --- | --- |")
base = statistics.median(times["bmpdpi-cli check -r"])
for name, command in jobs.items():
    median = statistics.median(times[name])
    print(f"| {name} | {median * 1000:.0f} ms | {median / count * 1e6:.0f} us | "
          f"{median / base:.1f} | {peak_kib(command) / 1024:.1f} MB |")
print()
ok = checked.returncode == 0 and lines == count
print(f"check --min-dpi 150 --max-dpi 150 passes every file, one line each: {'yes' if ok else 'NO'}")
sys.exit(0 if ok else 1)
PYTHON
