#!/usr/bin/env bash
# Measures "bmpdpi-cli set" and "check" on a ~200 MB four-page TIFF against cp, in one run, on
# two files: one whose pages hold the resolution tags (rewritten in place) and one whose pages
# have none (each page's directory written anew at the end). Beside them, the tools people use:
# tiffset (libtiff; one page per call, in place) and exiftool (IFD0 only, writing a copy).
# Checks every output of bmpdpi-cli with tests/stores/tiff_readers.py (every page reads 72 dpi
# in tiffinfo, exiftool, identify, vips and Pillow; image data byte-identical) and exits
# non-zero when one fails. The files are made under /tmp and removed afterwards.
#
# Environment: BUILD_DIR (default build/release), REPS (repetitions, default 7).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build/release}
REPS=${REPS:-7}

cmake --preset release -B "$BUILD_DIR" > /dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target bmpdpi-cli > /dev/null

work=$(mktemp -d /tmp/bmpdpi-tiff-benchmark.XXXXXX)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$BUILD_DIR/src/cli/bmpdpi-cli" "$work" "$REPS" <<'PYTHON'
import os, shutil, statistics, subprocess, sys, time

cli, work, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
from PIL import Image

# Four 4096 x 4096 RGB pages of noise, uncompressed: 192 MiB of strips.
pages = [Image.frombytes("RGB", (4096, 4096), os.urandom(4096 * 4096 * 3)) for _ in range(4)]
files = {"tags": os.path.join(work, "with-tags.tif"), "none": os.path.join(work, "no-tags.tif")}
pages[0].save(files["tags"], save_all=True, append_images=pages[1:], dpi=(300, 300))
pages[0].save(files["none"], save_all=True, append_images=pages[1:])
del pages
out = os.path.join(work, "out.tif")

def tiffset_all_pages(source):
    # tiffset edits in place: the copy it works on is made before the timing starts.
    commands = []
    for page in range(4):
        commands.append(["tiffset", "-d", str(page), "-s", "282", "72", out])
        commands.append(["tiffset", "-d", str(page), "-s", "283", "72", out])
        commands.append(["tiffset", "-d", str(page), "-s", "296", "2", out])
    return commands

def jobs(kind):
    source = files[kind]
    return {
        "cp": ([["cp", source, out]], None),
        "bmpdpi-cli set": ([[cli, "set", "--dpi", "72", "-q", "-o", out, source]], None),
        "bmpdpi-cli check": ([[cli, "check", "--min-dpi", "1", source]], None),
        "tiffset, 4 pages x 3 tags": (tiffset_all_pages(source), source),
        "exiftool (IFD0 only)": ([["exiftool", "-q", "-XResolution=72", "-YResolution=72",
                                   "-ResolutionUnit=inches", "-o", out, source]], None),
    }

def run(commands, copy_first):
    if os.path.exists(out):
        os.remove(out)
    if copy_first:
        shutil.copyfile(copy_first, out)
    os.sync()
    start = time.perf_counter()
    for command in commands:
        # check exits 1 for a file without tags: that is its answer, not a failure.
        result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if result.returncode not in (0, 1) or (result.returncode == 1 and "check" not in command):
            raise RuntimeError(f"{command} failed: {result.stderr.decode(errors='replace')[:300]}")
    return time.perf_counter() - start

def peak_kib(command):
    report = os.path.join(work, "time.txt")
    if os.path.exists(out):
        os.remove(out)
    subprocess.run(["/usr/bin/time", "-o", report, "-f", "%M"] + command,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(report) as handle:
        return int(handle.read().split()[-1])

load_before = " ".join(f"{value:.1f}" for value in os.getloadavg())
times = {}
growth = {}
for kind in files:
    subprocess.run(["cat", files[kind]], stdout=subprocess.DEVNULL, check=True)
    for _ in range(reps):
        for tool, (commands, copy_first) in jobs(kind).items():
            times.setdefault((kind, tool), []).append(run(commands, copy_first))
            if os.path.exists(out):
                growth[(kind, tool)] = os.path.getsize(out) - os.path.getsize(files[kind])

failures = []
memory = {}
for kind, source in files.items():
    memory[kind] = peak_kib([cli, "set", "--dpi", "72", "-q", "-o", out, source])
    check = subprocess.run(["/usr/bin/python3", "tests/stores/tiff_readers.py", source, out,
                            "72", "72", "inch"], capture_output=True, text=True)
    if check.returncode != 0:
        failures.append(f"{kind}: {check.stdout.strip()}")

print(f"Load average before and after: {load_before} / "
      f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}; {os.cpu_count()} cores")
print(f"Files: {os.path.getsize(files['tags'])} bytes (tags on every page), "
      f"{os.path.getsize(files['none'])} bytes (no tags); {reps} runs each, median")
print()
print("| file | job | time (median) | / cp | file grows by |")
print("| --- | --- | --- | --- | --- |")
for kind in files:
    cp = statistics.median(times[(kind, "cp")])
    for tool in jobs(kind):
        median = statistics.median(times[(kind, tool)])
        grew = growth.get((kind, tool))
        grew_text = "" if grew is None or tool in ("cp", "bmpdpi-cli check") else f"{grew} bytes"
        label = "tags on every page" if kind == "tags" else "no tags"
        print(f"| {label} | {tool} | {median * 1000:.0f} ms | {median / cp:.2f} | {grew_text} |")
print()
for kind in files:
    print(f"bmpdpi-cli set peak memory ({kind}): {memory[kind] / 1024:.1f} MB")
print(f"Every page reads 72 dpi in every reader, image data identical: "
      f"{'yes' if not failures else 'NO'}")
for failure in failures:
    print(f"benchmark-tiff.sh: {failure}", file=sys.stderr)
sys.exit(1 if failures else 0)
PYTHON
