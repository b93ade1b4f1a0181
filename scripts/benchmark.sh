#!/usr/bin/env bash
# Measures bmpdpi on large 24-bit bitmaps, side by side with plain file copies, in one run:
#   - "bmpdpi-cli set" against cp (time) and its peak memory;
#   - the window's path (in-process Google Benchmark: open, Add/Save, drawing) against
#     "cat FILE > /dev/null" and cp, and its peak memory against the file's size;
#   - ImageMagick and Pillow doing the same job (set 72 dpi, write a BMP), where installed;
#   - scripts/benchmark-tiff-pages.py: info, check and set on TIFFs of 1,024 to 65,536 pages;
#   - then scripts/benchmark-png-jpeg.py: "bmpdpi-cli set" on a ~100 MB PNG of ~12 700 IDAT
#     chunks and a ~140 MB JPEG, beside cp, exiftool, exiv2 and ImageMagick.
# Prints a table of ratios and memory and draws one plot of time against file size.
# The pictures are made in a temporary folder under /tmp and removed afterwards.
# Exits non-zero when the command's or the window's output is not the input with exactly the
# resolution fields set to 72 dpi, or when the two differ.
#
# Environment: BUILD_DIR (default build/release), REPS (repetitions, default 5),
#              PLOT (where the plot goes, default docs/performance.png),
#              SIZES_MB (default "1 16 64 192 1024"), TOOLS_MAX_MB (largest file given to
#              ImageMagick and Pillow, default 192).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build/release}
REPS=${REPS:-5}
PLOT=${PLOT:-docs/performance.png}
SIZES_MB=${SIZES_MB:-"1 16 64 192 1024"}
TOOLS_MAX_MB=${TOOLS_MAX_MB:-192}

bash scripts/install-deps.sh test
# Only for this script, not for building or testing: the plot and the Pillow comparison.
bench_packages=(python3-matplotlib python3-pil)
missing=()
for package in "${bench_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then as_root=(); else as_root=(sudo); fi
    "${as_root[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
fi

cmake --preset release -B "$BUILD_DIR" > /dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target bmpdpi-cli bmpdpi_window_benchmark

work=$(mktemp -d /tmp/bmpdpi-benchmark.XXXXXX)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$BUILD_DIR" "$work" "$REPS" "$PLOT" "$SIZES_MB" "$TOOLS_MAX_MB" <<'PYTHON'
import json, os, shutil, statistics, struct, subprocess, sys, time

build, work, reps, plot_path, sizes_text, tools_max_mb = sys.argv[1:]
reps = int(reps)
tools_max_mb = int(tools_max_mb)
cli = os.path.join(build, "src/cli/bmpdpi-cli")
window = os.path.join(build, "bench/bmpdpi_window_benchmark")
MIB = 1 << 20

# Width x height of a 24-bit bitmap of about that many MiB; widths are multiples of 4, so rows
# have no padding.
DIMENSIONS = {1: (512, 683), 16: (2048, 2731), 64: (4096, 5461), 192: (8192, 8192),
              1024: (16384, 21846)}
sizes = [int(size) for size in sizes_text.split()]
pictures = os.path.join(work, "pictures")
outputs = os.path.join(work, "outputs")
os.makedirs(pictures)
os.makedirs(outputs)
files = {}
for size in sizes:
    width, height = DIMENSIONS[size]
    files[size] = os.path.join(pictures, f"{size}mb.bmp")
    subprocess.run([window, "generate", str(width), str(height), files[size]], check=True)
os.sync()

convert = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else None
try:
    import PIL  # noqa: F401
    pillow = True
except ImportError:
    pillow = False

PILLOW_JOB = ("import sys; from PIL import Image; Image.MAX_IMAGE_PIXELS = None; "
              "Image.open(sys.argv[1]).save(sys.argv[2], dpi=(72, 72))")

def jobs_for(size):
    source = files[size]
    target = os.path.join(outputs, "out.bmp")
    jobs = {
        "cat": (["bash", "-c", 'cat "$0" > /dev/null', source], None),
        "cp": (["cp", source, target], target),
        "bmpdpi-cli set": ([cli, "set", "--dpi", "72", "-q", "-o", target, source], target),
        # A copy through a user-space buffer, as every program that holds the picture in
        # memory has to write it: it shows what the kernel's copy saves on this machine.
        "dd bs=1M": (["dd", f"if={source}", f"of={target}", "bs=1M", "status=none"], target),
        # The same copy flushed to the disk before it ends, as the window's save is (an atomic
        # save flushes the new file before renaming it into place): it shows what the flush
        # costs on this disk.
        "dd bs=1M flushed": (["dd", f"if={source}", f"of={target}", "bs=1M", "conv=fdatasync",
                              "status=none"], target),
    }
    if size <= tools_max_mb:
        if convert:
            jobs["ImageMagick"] = ([convert, source, "-density", "72", "-units",
                                    "PixelsPerInch", target], target)
        if pillow:
            jobs["Pillow"] = (["/usr/bin/python3", "-c", PILLOW_JOB, source, target], target)
    return jobs

def run_timed(command, target):
    if target and os.path.exists(target):
        os.remove(target)
    # Every run starts with no dirty pages, so that none pays for the write-back of another.
    os.sync()
    start = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise RuntimeError(f"{command[0]} failed: {result.stderr.decode(errors='replace')[:300]}")
    return elapsed

def peak_memory_kib(command, target):
    env = dict(os.environ, XDG_RUNTIME_DIR=work)
    if target and os.path.exists(target):
        os.remove(target)
    report = os.path.join(work, "time.txt")
    os.sync()
    subprocess.run(["/usr/bin/time", "-o", report, "-f", "%M"] + command,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=True)
    with open(report) as handle:
        return int(handle.read().split()[-1])

load_before = " ".join(f"{value:.1f}" for value in os.getloadavg())

# Shell-level timings, interleaved: each repetition runs every tool once on the same file, so
# that they share the same page cache and disk state. The files are read once first, so that
# every tool finds them in the page cache.
times = {}  # (size, tool) -> list of seconds
failures = {}
for size in sizes:
    subprocess.run(["cat", files[size]], stdout=subprocess.DEVNULL, check=True)
    jobs = jobs_for(size)
    for _ in range(reps):
        for tool, (command, target) in jobs.items():
            if (size, tool) in failures:
                continue
            try:
                times.setdefault((size, tool), []).append(run_timed(command, target))
            except RuntimeError as error:
                failures[(size, tool)] = str(error)
    print(f"measured {size} MB", file=sys.stderr)

# The window's path, in-process.
bench_json = os.path.join(work, "window.json")
bench_env = dict(os.environ, BMPDPI_BENCH_DIR=pictures, XDG_RUNTIME_DIR=work)
subprocess.run([window, f"--benchmark_repetitions={reps}", "--benchmark_report_aggregates_only=true",
                "--benchmark_format=json", f"--benchmark_out={bench_json}",
                "--benchmark_out_format=json"], env=bench_env, stdout=subprocess.DEVNULL, check=True)
with open(bench_json) as handle:
    bench = json.load(handle)
UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
window_times = {}  # (size, "Open") -> median seconds
for entry in bench["benchmarks"]:
    # With one repetition Google Benchmark reports the run itself and no aggregates.
    wanted = entry.get("aggregate_name") == "median" if reps > 1 else entry.get("run_type") == "iteration"
    if not wanted:
        continue
    kind, size_name = entry["run_name"].split("/")[:2]
    window_times[(int(size_name[:-2]), kind)] = entry["real_time"] * UNIT[entry["time_unit"]]

# Peak memory, once each (it does not vary from run to run).
memory = {}
for size in sizes:
    target = os.path.join(outputs, "out.bmp")
    memory[(size, "bmpdpi-cli set")] = peak_memory_kib(
        [cli, "set", "--dpi", "72", "-q", "-o", target, files[size]], target)
    memory[(size, "cp")] = peak_memory_kib(["cp", files[size], target], target)
    memory[(size, "window")] = peak_memory_kib([window, "window-once", files[size], target], target)
    memory[(size, "dd bs=1M")] = peak_memory_kib(
        ["dd", f"if={files[size]}", f"of={target}", "bs=1M", "status=none"], target)
    for tool, (command, job_target) in jobs_for(size).items():
        if tool in ("ImageMagick", "Pillow") and (size, tool) not in failures:
            memory[(size, tool)] = peak_memory_kib(command, job_target)

# The command and the window write the same bytes.
cli_out = os.path.join(outputs, "cli.bmp")
window_out = os.path.join(outputs, "window.bmp")
check_size = 192 if 192 in sizes else sizes[0]
subprocess.run([cli, "set", "--dpi", "72", "-q", "-o", cli_out, files[check_size]], check=True)
subprocess.run([window, "window-once", files[check_size], window_out], stdout=subprocess.DEVNULL,
               env=bench_env, check=True)
same_bytes = subprocess.run(["cmp", "-s", cli_out, window_out]).returncode == 0

# biXPelsPerMeter and biYPelsPerMeter (bytes 38-45) as 72 dpi is written: 2835 pixels per metre.
RESOLUTION_FIELDS = slice(38, 46)
FIELDS_AT_72_DPI = struct.pack("<ii", 2835, 2835)
ONLY_THE_FIELDS = "only the resolution fields (bytes 38-45), set to 2835 x 2835 px/m"

def what_changed(original, written):
    """ONLY_THE_FIELDS when the files differ in bytes 38-45 alone and those hold 72 dpi."""
    if os.path.getsize(original) != os.path.getsize(written):
        return (f"rewritten: {os.path.getsize(written)} bytes instead of "
                f"{os.path.getsize(original)}")
    with open(original, "rb") as left, open(written, "rb") as right:
        offset = 0
        fields = b""
        while True:
            a, b = left.read(MIB), right.read(MIB)
            if not a:
                break
            if offset == 0:
                fields = b[RESOLUTION_FIELDS]
                a, b = a[:38] + a[46:], b[:38] + b[46:]
            if a != b:
                return "rewritten: other bytes differ"
            offset += MIB
    if fields != FIELDS_AT_72_DPI:
        return f"the resolution fields hold {fields.hex()}, not {FIELDS_AT_72_DPI.hex()}"
    return ONLY_THE_FIELDS

changes = {"bmpdpi-cli set": what_changed(files[check_size], cli_out),
           "window Add/Save": what_changed(files[check_size], window_out)}
for tool, (command, target) in jobs_for(check_size).items():
    if tool in ("ImageMagick", "Pillow") and (check_size, tool) not in failures:
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        changes[tool] = what_changed(files[check_size], target)

# Outputs that are not what they should be fail the run, after the figures are printed.
mismatches = []
if not same_bytes:
    mismatches.append(f"bmpdpi-cli and the window wrote different bytes for the {check_size} MB file")
for tool in ("bmpdpi-cli set", "window Add/Save"):
    if changes[tool] != ONLY_THE_FIELDS:
        mismatches.append(f"{tool} changed the {check_size} MB file wrongly: {changes[tool]}")

def median(size, tool):
    values = times.get((size, tool))
    return statistics.median(values) if values else None

def ratio(numerator, denominator):
    if numerator is None or denominator is None or denominator == 0:
        return "n/a"
    return f"{numerator / denominator:.2f}"

def seconds(value):
    return "n/a" if value is None else f"{value * 1000:.0f} ms"

def mib(kib):
    return "n/a" if kib is None else f"{kib / 1024:.1f} MB"

print()
print(f"Load average before and after: {load_before} / {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
print(f"Machine: {os.cpu_count()} cores (nproc {subprocess.run(['nproc'], capture_output=True, text=True).stdout.strip()}); "
      f"{reps} repetitions, medians.")
print(f"bmpdpi-cli and the window write the same bytes ({check_size} MB): {'yes' if same_bytes else 'NO'}")
for tool, change in changes.items():
    print(f"What {tool} changes in the {check_size} MB file: {change}")
print()
print("| file | job | time (median) | ratio | target | peak memory | memory / file |")
print("| --- | --- | --- | --- | --- | --- | --- |")
for size in sizes:
    file_kib = os.path.getsize(files[size]) / 1024
    cat, cp = median(size, "cat"), median(size, "cp")
    flushed = median(size, "dd bs=1M flushed")
    rows = [
        ("cat FILE > /dev/null", cat, "1.00 of cat", "", None),
        ("cp", cp, "1.00 of cp", "", memory.get((size, "cp"))),
        ("dd bs=1M (read/write copy)", median(size, "dd bs=1M"),
         ratio(median(size, "dd bs=1M"), cp) + " of cp", "", memory.get((size, "dd bs=1M"))),
        ("dd bs=1M conv=fdatasync (copy flushed to disk)", flushed,
         ratio(flushed, cp) + " of cp", "", None),
        ("bmpdpi-cli set", median(size, "bmpdpi-cli set"),
         ratio(median(size, "bmpdpi-cli set"), cp) + " of cp", "<= 1.3, < 16 MB",
         memory.get((size, "bmpdpi-cli set"))),
        ("window: open", window_times.get((size, "Open")),
         ratio(window_times.get((size, "Open")), cat) + " of cat", "<= 3", None),
        ("window: Add/Save", window_times.get((size, "AddSave")),
         ratio(window_times.get((size, "AddSave")), cp) + " of cp, " +
         ratio(window_times.get((size, "AddSave")), flushed) + " of flushed copy",
         "<= 3, <= 2.2 x file",
         memory.get((size, "window"))),
        ("window: draw 265 x 177", window_times.get((size, "Draw")),
         ratio(window_times.get((size, "Draw")), window_times.get((sizes[0], "Draw"))) +
         f" of {sizes[0]} MB", "same for all sizes", None),
    ]
    for tool in ("ImageMagick", "Pillow"):
        if (size, tool) in times:
            rows.append((tool, median(size, tool), ratio(median(size, tool), cp) + " of cp", "",
                         memory.get((size, tool))))
        elif (size, tool) in failures:
            rows.append((tool, None, "failed", "", None))
    for name, value, relative, target, peak in rows:
        shown = (f"{value * 1e6:.1f} us" if name.startswith("window: draw") and value is not None
                 else seconds(value))
        per_file = "" if peak is None else f"{peak / file_kib:.3f}"
        print(f"| {size} MB | {name} | {shown} | {relative} | {target} | {mib(peak)} | {per_file} |")
for (size, tool), message in failures.items():
    print(f"{tool} on {size} MB failed: {message}")

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
figure, axes = plt.subplots(figsize=(10, 5))
series = [("cat FILE > /dev/null", lambda s: median(s, "cat")),
          ("cp", lambda s: median(s, "cp")),
          ("dd bs=1M (read/write copy)", lambda s: median(s, "dd bs=1M")),
          ("dd bs=1M conv=fdatasync (flushed copy)", lambda s: median(s, "dd bs=1M flushed")),
          ("bmpdpi-cli set", lambda s: median(s, "bmpdpi-cli set")),
          ("window: open (load, read dpi, draw corner)", lambda s: window_times.get((s, "Open"))),
          ("window: Add/Save", lambda s: window_times.get((s, "AddSave"))),
          ("window: draw visible corner", lambda s: window_times.get((s, "Draw"))),
          ("ImageMagick convert -density 72", lambda s: median(s, "ImageMagick")),
          ("Pillow save(dpi=72)", lambda s: median(s, "Pillow"))]
for label, value in series:
    points = [(os.path.getsize(files[s]) / MIB, value(s)) for s in sizes if value(s)]
    if points:
        axes.plot([p[0] for p in points], [p[1] for p in points], marker="o", label=label)
axes.set_xscale("log")
axes.set_yscale("log")
axes.set_xlabel("file size (MB)")
axes.set_ylabel("time (s), median of %d runs" % reps)
axes.set_title(f"Setting 72 dpi on 24-bit BMP files ({os.cpu_count()} cores)")
axes.grid(True, which="both", alpha=0.3)
axes.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.02, 1.0))
figure.tight_layout()
figure.savefig(plot_path, dpi=110)
print(f"\nPlot written to {plot_path}")
for mismatch in mismatches:
    print(f"benchmark.sh: output mismatch: {mismatch}", file=sys.stderr)
sys.exit(1 if mismatches else 0)
PYTHON

# TIFF pages: set and check on a ~200 MB four-page TIFF.
BUILD_DIR="$BUILD_DIR" REPS="$REPS" bash scripts/benchmark-tiff.sh

# Many small files: info and check over 5,000 files of the four kinds, beside exiftool.
BUILD_DIR="$BUILD_DIR" REPS="$REPS" bash scripts/benchmark-many.sh

# TIFF pages: info, check and set stay linear in the pages, beside cat and tiffinfo.
/usr/bin/python3 scripts/benchmark-tiff-pages.py "$BUILD_DIR" "$work/pages" "$REPS"

# PNG and JPEG: the command beside cp and the tools people use for the same job.
/usr/bin/python3 scripts/benchmark-png-jpeg.py "$BUILD_DIR" "$work/stores" "$REPS"
