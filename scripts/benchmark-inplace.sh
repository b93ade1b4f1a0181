#!/usr/bin/env bash
# Measures, side by side in one run, what setting a resolution costs beside its limits:
# - ext4 (the folder under /tmp): `set --in-place=patch` on a 1 GB BMP against writing 16 bytes
#   into it with dd and flushing it (conv=fsync), `set --in-place` (copy, flush, rename), `set -o`
#   and `cp`;
# - XFS (reflink=1) and btrfs, each in a sparse image loop-mounted under the work folder (root
#   only; skipped with a line otherwise): `set -o`, `set --in-place`, `set --in-place=patch`
#   against `cp --reflink=always`, and the new space `set -o`'s copy takes (the extents filefrag does not mark shared);
# - chunk-count scaling: `info` and `set -o` on a 51 MB PNG of 1,000 to 200,000 IDAT chunks
#   against `cp`, and `cat FILE > /dev/null` (reading every page, which a walk of small chunks
#   has to do); then `set -o` on the 200,000-chunk file without pHYs, which set inserts;
# - many small files: 5,000 BMPs of 90 KB, `set -r --output-dir`, `set -r --in-place=patch`, the
#   GNU parallel recipe of docs/performance.md and `check -r` against `cp -r`.
# Every job of a table runs once per round, interleaved, with `sync` before each; the tables give
# medians. The files are made under /tmp and removed afterwards.
#
# Environment: BUILD_DIR (default build/release), REPS (rounds, default 5), SIZE_MB (default
# 1024), SECTIONS (default "ext4 cow chunks many": which of the four to run), CLI (a bmpdpi-cli
# to measure instead of the one built in BUILD_DIR, such as an older build to compare),
# BASELINE_CLI (another build of bmpdpi-cli that the chunks section measures in the same rounds,
# as "before").
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build/release}
REPS=${REPS:-5}
SIZE_MB=${SIZE_MB:-1024}
SECTIONS=${SECTIONS:-ext4 cow chunks many}

if [ -z "${CLI:-}" ]; then
    cmake --preset release -B "$BUILD_DIR" >/dev/null
    cmake --build "$BUILD_DIR" -j 4 --target bmpdpi-cli >/dev/null
    CLI=$BUILD_DIR/src/cli/bmpdpi-cli
fi

work=$(mktemp -d /tmp/bmpdpi-inplace-benchmark.XXXXXX)
cleanup() {
    for mounted in "$work"/mnt-*; do
        mountpoint -q "$mounted" 2>/dev/null && umount "$mounted"
    done
    rm -rf "$work"
}
trap cleanup EXIT

mounts=()
if [[ " $SECTIONS " != *" cow "* ]]; then
    :
elif [ "$(id -u)" = 0 ]; then
    for kind in xfs btrfs; do
        case $kind in
            xfs) mkfs=(mkfs.xfs -q -m reflink=1) ;;
            btrfs) mkfs=(mkfs.btrfs -q) ;;
        esac
        truncate -s $((SIZE_MB * 3 + 512))M "$work/$kind.img"
        mkdir "$work/mnt-$kind"
        if "${mkfs[@]}" "$work/$kind.img" >/dev/null 2>&1 &&
            mount -o loop "$work/$kind.img" "$work/mnt-$kind" 2>/dev/null; then
            mounts+=("$kind")
        else
            echo "SKIP $kind: the image could not be made or loop-mounted here"
        fi
    done
else
    echo "SKIP XFS and btrfs: loop mounts need root"
fi

/usr/bin/python3 - "$CLI" "$work" "$REPS" "$SIZE_MB" "$SECTIONS" \
    "${mounts[@]}" <<'PYTHON'
import os, re, statistics, struct, subprocess, sys, time, zlib

cli, work, reps, size_mb = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
sections = sys.argv[5].split()
mounts = sys.argv[6:]
MIB = 1 << 20


def make_bmp(path):
    width = 8192
    height = size_mb * MIB // (width * 3)
    pixels = width * 3 * height
    info = struct.pack("<iiiHHIIiiII", 40, width, height, 1, 24, 0, pixels, 3780, 3780, 0, 0)
    block = os.urandom(MIB)
    with open(path, "wb") as out:
        out.write(b"BM" + struct.pack("<IHHI", 54 + pixels, 0, 0, 54) + info)
        for start in range(0, pixels, MIB):
            out.write(block[: min(MIB, pixels - start)])


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def make_png(path, chunks, phys=True):
    width, height = 4000, 4250  # RGB: 51 MB of pixels, stored (deflate level 0)
    row = os.urandom(width * 3)
    compressor = zlib.compressobj(0)
    data = bytearray()
    for index in range(height):
        shift = (index * 7) % len(row)
        data += compressor.compress(b"\0" + row[shift:] + row[:shift])
    data += compressor.flush()
    size = -(-len(data) // chunks)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        if phys:
            out.write(chunk(b"pHYs", struct.pack(">IIB", 3780, 3780, 1)))
        for start in range(0, len(data), size):
            out.write(chunk(b"IDAT", bytes(data[start:start + size])))
        out.write(chunk(b"IEND", b""))


def run(command, before=None):
    if before:
        before()
    subprocess.run(["sync"], check=True)
    start = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise RuntimeError(f"{command} failed: {result.stderr.decode(errors='replace')[:300]}")
    return elapsed


def remove(path):
    return lambda: os.path.exists(path) and os.remove(path)


def measure(jobs):
    """jobs: (name, callable giving (command, before)) run once per round, interleaved."""
    times = {name: [] for name, _ in jobs}
    for _ in range(reps):
        for name, job in jobs:
            command, before = job()
            times[name].append(run(command, before))
    return {name: statistics.median(values) for name, values in times.items()}


def milliseconds(seconds):
    return f"{seconds * 1000:,.1f} ms" if seconds < 10 else f"{seconds:,.1f} s"


dpi_now = {}


def alternating(path, how):
    # Each run changes the file, whichever job ran on it before, so that none finds it already
    # right.
    def job():
        dpi_now[path] = 601 - dpi_now.get(path, 301)
        return [cli, "set", "-q", "--dpi", str(dpi_now[path]), how, path], None
    return job


def unshared_bytes(path):
    """The bytes of path in extents that filefrag does not mark shared: the new space it takes."""
    report = subprocess.run(["filefrag", "-v", "-b4096", path], capture_output=True, text=True,
                            check=True).stdout
    unshared = 0
    for line in report.splitlines():
        match = re.match(r"\s*\d+:\s+\d+\.\.\s*\d+:\s+\d+\.\.\s*\d+:\s+(\d+):", line)
        if match and "shared" not in line:
            unshared += int(match.group(1)) * 4096
    return unshared


def table(title, rows, reference):
    print(f"\n### {title}\n")
    print("| job | median | x " + reference[0] + " |")
    print("| --- | --- | --- |")
    for name, seconds in rows.items():
        print(f"| {name} | {milliseconds(seconds)} | {seconds / reference[1]:.2f} |")


print(f"{reps} rounds, medians; {size_mb} MB BMP; {os.cpu_count()} cores;",
      os.uname().release)

def ext4_section():
    # ext4 under /tmp.
    folder = os.path.join(work, "ext4")
    os.makedirs(folder)
    big = os.path.join(folder, "big.bmp")
    make_bmp(big)
    sixteen = os.path.join(work, "sixteen")
    with open(big, "rb") as source:
        source.seek(4096)
        open(sixteen, "wb").write(source.read(16))
    copy, out = os.path.join(folder, "copy.bmp"), os.path.join(folder, "out.bmp")
    subprocess.run(["cat", big], stdout=subprocess.DEVNULL, check=True)
    ext4 = measure([
        ("`set --in-place=patch`", alternating(big, "--in-place=patch")),
        ("its limit: 16 bytes written in place (`dd conv=notrunc,fsync`)",
         lambda: (["dd", f"if={sixteen}", f"of={big}", "bs=16", "count=1", "seek=4096",
                   "oflag=seek_bytes", "conv=notrunc,fsync", "status=none"], None)),
        ("`set --in-place` (copy, flush, rename)", alternating(big, "--in-place")),
        ("`set -o`", lambda: ([cli, "set", "-q", "--dpi", "300", "-o", out, big], remove(out))),
        ("`cp`", lambda: (["cp", big, copy], remove(copy))),
    ])
    table(f"ext4, {size_mb} MB BMP, nothing inserted", ext4,
          ("16-byte write", ext4["its limit: 16 bytes written in place (`dd conv=notrunc,fsync`)"]))
    os.remove(big)
    for path in (out, copy):
        if os.path.exists(path):
            os.remove(path)


def cow_section():
    for kind in mounts:
        folder = os.path.join(work, "mnt-" + kind)
        big = os.path.join(folder, "big.bmp")
        make_bmp(big)
        sixteen = os.path.join(work, "sixteen")
        with open(big, "rb") as source:
            source.seek(4096)
            open(sixteen, "wb").write(source.read(16))
        copy, out = os.path.join(folder, "copy.bmp"), os.path.join(folder, "out.bmp")
        subprocess.run(["cat", big], stdout=subprocess.DEVNULL, check=True)
        rows = measure([
            ("`cp --reflink=always`",
             lambda: (["cp", "--reflink=always", big, copy], remove(copy))),
            ("`set -o`", lambda: ([cli, "set", "-q", "--dpi", "300", "-o", out, big], remove(out))),
            ("`set --in-place` (clone, flush, rename)", alternating(big, "--in-place")),
            ("`set --in-place=patch`", alternating(big, "--in-place=patch")),
            ("its limit: `cp --reflink`, 16 bytes written, `fsync`, `mv` (one `sh -c`)",
             lambda: (["sh", "-c", f"cp --reflink=always {big} {copy} && dd if={sixteen} "
                       f"of={copy} bs=16 count=1 seek=4096 oflag=seek_bytes conv=notrunc,fsync "
                       f"status=none && mv {copy} {big}"], None)),
        ])
        # In rounds of its own: interleaved, the removal of its 1 GB copy before the next round
        # left the file system freeing those extents while the replacement allocated its block
        # (XFS forces its log to reuse a busy extent), which doubled the replacement's time.
        if os.path.exists(copy):
            os.remove(copy)
        rows.update(measure([
            ("`cp` (no reflink, rounds of its own)",
             lambda: (["cp", "--reflink=never", big, copy], remove(copy))),
        ]))
        table(f"{kind}, {size_mb} MB BMP, nothing inserted", rows,
              ("cp --reflink", rows["`cp --reflink=always`"]))
        for path in (out, copy):
            if os.path.exists(path):
                os.remove(path)
        subprocess.run([cli, "set", "-q", "--dpi", "300", "-o", out, big], check=True)
        subprocess.run(["sync"], check=True)
        print(f"\n`set -o` on {kind}: {unshared_bytes(out) // 1024} KiB of the "
              f"{os.path.getsize(out) / MIB:.0f} MiB copy in extents not shared with the input "
              "(filefrag).")
        os.remove(out)
        os.remove(big)


def chunk_section():
    # BASELINE_CLI: another build of bmpdpi-cli (an older commit's) measured in the same rounds.
    baseline = os.environ.get("BASELINE_CLI")
    print("\n### Chunk count, 51 MB PNG (pHYs replaced, nothing inserted)\n")
    before = " `info` before | x cp | `set -o` before | x cp |" if baseline else ""
    print(f"| IDAT chunks | `cat` | x cp | `info` | x cp | `set -o` | x cp |{before} `cp` |")
    print("| --- " * (8 + (4 if baseline else 0)) + "|")
    for chunks in (1000, 12747, 50000, 200000):
        png = os.path.join(work, f"c{chunks}.png")
        make_png(png, chunks)
        out, copy = os.path.join(work, "out.png"), os.path.join(work, "copy.png")
        subprocess.run(["cat", png], stdout=subprocess.DEVNULL, check=True)
        jobs = [
            ("cat", lambda: (["cat", png], None)),
            ("info", lambda: ([cli, "info", png], None)),
            ("set", lambda: ([cli, "set", "-q", "--dpi", "300", "-o", out, png], remove(out))),
            ("cp", lambda: (["cp", png, copy], remove(copy))),
        ]
        if baseline:
            jobs += [
                ("info before", lambda: ([baseline, "info", png], None)),
                ("set before", lambda: ([baseline, "set", "-q", "--dpi", "300", "-o", out, png],
                                        remove(out))),
            ]
        rows = measure(jobs)
        cp = rows["cp"]
        names = ["cat", "info", "set"] + (["info before", "set before"] if baseline else [])
        cells = "".join(f" {milliseconds(rows[name])} | {rows[name] / cp:.2f} |" for name in names)
        print(f"| {chunks:,} |{cells} {milliseconds(cp)} |")
        for path in (png, out, copy):
            if os.path.exists(path):
                os.remove(path)
    # The copy started ahead of the plan is written over anew when the plan inserts pHYs.
    png = os.path.join(work, "nophys.png")
    make_png(png, 200000, phys=False)
    out, copy = os.path.join(work, "out.png"), os.path.join(work, "copy.png")
    jobs = [
        ("set", lambda: ([cli, "set", "-q", "--dpi", "300", "-o", out, png], remove(out))),
        ("cp", lambda: (["cp", png, copy], remove(copy))),
    ]
    if baseline:
        jobs.append(("set before", lambda: ([baseline, "set", "-q", "--dpi", "300", "-o", out,
                                             png], remove(out))))
    rows = measure(jobs)
    print(f"\nThe same file of 200,000 chunks without pHYs (inserted by set): `set -o` "
          f"{milliseconds(rows['set'])} ({rows['set'] / rows['cp']:.2f} x `cp`)"
          + (f", before {milliseconds(rows['set before'])} "
             f"({rows['set before'] / rows['cp']:.2f} x)" if baseline else "")
          + f", `cp` {milliseconds(rows['cp'])}.")
    for path in (png, out, copy):
        if os.path.exists(path):
            os.remove(path)


def many_section():
    folder = os.path.join(work, "many")
    count, width, height = 5000, 160, 188  # 24-bit BMPs of 90 KB
    row = width * 3
    info = struct.pack("<iiiHHIIiiII", 40, width, height, 1, 24, 0, row * height, 3780, 3780, 0, 0)
    header = b"BM" + struct.pack("<IHHI", 54 + row * height, 0, 0, 54) + info
    for index in range(count):
        sub = os.path.join(folder, f"{index // 500:02d}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"s{index:05d}.bmp"), "wb") as out:
            out.write(header + os.urandom(row * height))
    total = sum(os.path.getsize(os.path.join(root, name))
                for root, _, names in os.walk(folder) for name in names)
    copies = os.path.join(work, "many-copies")

    def fresh_copies():
        subprocess.run(["rm", "-rf", copies], check=True)
        os.makedirs(copies)

    state = {"dpi": 300}

    def in_place(how, recipe=False):
        def job():
            state["dpi"] = 601 - state["dpi"]
            command = [cli, "set", "-q", "--dpi", str(state["dpi"]), how, "-r", folder]
            if recipe:
                command = ["sh", "-c", f"find {folder} -type f -print0 | parallel -0 -X -n 64 "
                           f"-j {os.cpu_count()} {cli} set -q --dpi {state['dpi']} {how} "
                           "--jobs 1"]
            return command, None
        return job

    rows = measure([
        ("`cp -r`", lambda: (["cp", "-r", folder, copies + "/tree"], fresh_copies)),
        ("`set -r --output-dir`",
         lambda: ([cli, "set", "-q", "--dpi", "300", "-r", "--output-dir", copies, folder],
                  fresh_copies)),
        ("`set -r --in-place`", in_place("--in-place")),
        ("`set -r --in-place=patch`", in_place("--in-place=patch")),
        ("GNU parallel recipe, `--in-place`", in_place("--in-place", True)),
        ("`check -r`", lambda: ([cli, "check", "-q", "--min-dpi", "1", "-r", folder], None)),
    ])
    cp = rows["`cp -r`"]
    print(f"\n### {count:,} BMPs of 90 KB ({total / MIB:.0f} MiB), {os.cpu_count()} cores\n")
    print("| job | median | per file | x `cp -r` |")
    print("| --- | --- | --- | --- |")
    for name, seconds in rows.items():
        print(f"| {name} | {milliseconds(seconds)} | {seconds / count * 1e6:.0f} us | "
              f"{seconds / cp:.2f} |")
    subprocess.run(["rm", "-rf", copies, folder], check=True)


for name, section in (("ext4", ext4_section), ("cow", cow_section), ("chunks", chunk_section),
                      ("many", many_section)):
    if name in sections:
        section()
PYTHON
