#!/usr/bin/python3
"""Measures "bmpdpi-cli set" on ~100 MB files of JPEG 2000, WebP, PSD, HEIF and AVIF, side by
side with cp and exiftool doing the same job (300 dpi) in the same run.

    benchmark-new-kinds.py BUILD_DIR WORK_DIR REPS [DOC]

The files are written by the real encoders from random pixels (incompressible, so that a
lossless encoding is about as large as the pixels):
- JPEG 2000: opj_compress, lossless, 5800 x 5800 RGB; no `res ` box, so set inserts one in
  jp2h and shifts the codestream;
- WebP: cwebp -lossless -z 0, 5800 x 5800; a simple file (VP8L alone), so set adds VP8X at the
  start and an EXIF chunk at the end;
- PSD: ImageMagick, uncompressed 8-bit RGB, 4100 x 4100 (ImageMagick writes the pixels twice, as
  a layer and as the composite), with ResolutionInfo; and the same file with its image resources
  section emptied, so that set inserts ResolutionInfo;
- HEIF: heif-enc -L (lossless, 4:4:4), 6100 x 6100, from a JPEG with EXIF, which heif-enc copies
  into an EXIF item (set rewrites it in place);
- AVIF: avifenc -l -s 10, 5200 x 5200, from a JPEG with EXIF, likewise.
Each kind is also set a second time, on the first output, whose stores then all exist. Files
left in WORK_DIR by an earlier run are used again (benchmark.sh gives a new temporary folder).
exiftool writes the EXIF IFD0 resolution in every kind; it refuses "-o out.webp" ("Can't write
RIFF files"), so for WebP it writes to standard output, redirected to the file.
Beside cp, "dd bs=1M" copies through a user-space buffer, as set does where an insertion shifts
the bytes after it. REPS rounds, interleaved, sync before each run; medians of the wall time and
of the processor time (user + system, from wait4), which waiting for a busy machine's cores does
not inflate. Peak memory is the maximum resident set size from /usr/bin/time. Prints a Markdown
section; with DOC, writes it into that file between the markers of the section "New kinds:
JPEG 2000, WebP, PSD, HEIF".
Exits 1 when an output of set does not read back as 300 dpi, or changed the picture data.
"""

import json
import os
import statistics
import struct
import subprocess
import sys
import time

build, work, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
doc = sys.argv[4] if len(sys.argv) > 4 else None
cli = os.path.join(build, "src/cli/bmpdpi-cli")
MIB = 1 << 20
BEGIN = "<!-- benchmark-new-kinds.py: begin -->"
END = "<!-- benchmark-new-kinds.py: end -->"

os.makedirs(work, exist_ok=True)


def path(name):
    return os.path.join(work, name)


def write_noise_ppm(name, side):
    with open(path(name), "wb") as out:
        out.write(b"P6\n%d %d\n255\n" % (side, side))
        out.write(os.urandom(side * side * 3))


def write_noise_jpeg_with_exif(name, side):
    from PIL import Image
    Image.MAX_IMAGE_PIXELS = None
    image = Image.frombytes("RGB", (side, side), os.urandom(side * side * 3))
    exif = Image.Exif()
    exif[282], exif[283], exif[296] = 72.0, 72.0, 2
    image.save(path(name), quality=95, exif=exif.tobytes())


def quiet(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def psd_without_resources(source, target):
    """The PSD with an empty image resources section (4-byte length 0), the rest as it is."""
    with open(source, "rb") as stream:
        data = stream.read()
    colour_length = struct.unpack(">I", data[26:30])[0]
    resources_at = 30 + colour_length
    resources_length = struct.unpack(">I", data[resources_at:resources_at + 4])[0]
    with open(target, "wb") as out:
        out.write(data[:resources_at] + b"\0\0\0\0" + data[resources_at + 4 + resources_length:])


def make_files():
    if all(os.path.exists(path(name)) for name in ENCODED):
        return  # made by an earlier run into the same WORK_DIR
    write_noise_ppm("noise5800.ppm", 5800)
    write_noise_ppm("noise4100.ppm", 4100)
    quiet(["opj_compress", "-i", path("noise5800.ppm"), "-o", path("large.jp2")])
    quiet(["cwebp", "-lossless", "-z", "0", path("noise5800.ppm"), "-o", path("large.webp")])
    quiet(["convert", path("noise4100.ppm"), "-density", "72", "-units", "PixelsPerInch",
           "-compress", "none", path("large.psd")])
    psd_without_resources(path("large.psd"), path("bare.psd"))
    write_noise_jpeg_with_exif("noise6100.jpg", 6100)
    quiet(["heif-enc", "-L", "-p", "chroma=444", "-o", path("large.heic"), path("noise6100.jpg")])
    write_noise_jpeg_with_exif("noise5200.jpg", 5200)
    quiet(["avifenc", "-l", "-s", "10", "-j", "4", path("noise5200.jpg"), path("large.avif")])
    for name in ("noise5800.ppm", "noise4100.ppm", "noise6100.jpg", "noise5200.jpg"):
        os.remove(path(name))


ENCODED = ("large.jp2", "large.webp", "large.psd", "bare.psd", "large.heic", "large.avif")

# (kind, case, source, suffix, how the source was made); "set on set's output" cases are added
# after the first set.
CASES = [
    ("JPEG 2000", "opj_compress, no res box: res inserted", "large.jp2", ".jp2"),
    ("WebP", "cwebp, simple VP8L: VP8X and EXIF added", "large.webp", ".webp"),
    ("PSD", "resources emptied: ResolutionInfo inserted", "bare.psd", ".psd"),
    ("PSD", "ImageMagick, ResolutionInfo present", "large.psd", ".psd"),
    ("HEIF", "heif-enc, EXIF item present", "large.heic", ".heic"),
    ("AVIF", "avifenc, EXIF item present", "large.avif", ".avif"),
]


def jobs(source, suffix):
    target = path("out" + suffix)
    exiftool = ["exiftool", "-q", "-XResolution=300", "-YResolution=300", "-ResolutionUnit=inches"]
    if suffix == ".webp":
        # exiftool 12.57 refuses "-o out.webp" ("Can't write RIFF files") yet writes the same
        # file to standard output.
        exiftool_job = ["bash", "-c", 'exec "${@:3}" -o - "$1" > "$2"', "exiftool", source,
                        target] + exiftool
    else:
        exiftool_job = exiftool + ["-o", target, source]
    return {
        "cp": [["cp", source, target], target],
        # A copy through a 1 MiB user-space buffer: what set's copy costs where an insertion
        # shifts the bytes after it (they go through its buffer, not the kernel's copy).
        "dd bs=1M": [["dd", f"if={source}", f"of={target}", "bs=1M", "status=none"], target],
        "bmpdpi-cli set": [[cli, "set", "--dpi", "300", "-q", "-o", target, source], target],
        "exiftool": [exiftool_job, target],
    }


def run(command, target):
    """Wall time and processor time (user + system, the job and its children) in seconds."""
    if os.path.exists(target):
        os.remove(target)
    os.sync()
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise subprocess.CalledProcessError(process.returncode, command)
    return elapsed, usage.ru_utime + usage.ru_stime


def peak_kib(command, target):
    if os.path.exists(target):
        os.remove(target)
    report = path("time.txt")
    subprocess.run(["/usr/bin/time", "-o", report, "-f", "%M"] + command, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(report) as handle:
        return int(handle.read().split()[-1])


def reads_300_dpi(file):
    report = json.loads(subprocess.run([cli, "info", "--json", file], capture_output=True,
                                       text=True, check=True).stdout.splitlines()[0])
    return bool(report["stores"]) and all(
        store[key] is not None and abs(store[key] - 300) < 0.02
        for store in report["stores"] for key in ("dpiX", "dpiY"))


def differing_bytes(left, right):
    """How many bytes differ between two files of the same size (None when sizes differ)."""
    if os.path.getsize(left) != os.path.getsize(right):
        return None
    count = 0
    with open(left, "rb") as a, open(right, "rb") as b:
        while True:
            x, y = a.read(MIB), b.read(MIB)
            if not x:
                return count
            if x != y:
                count += sum(1 for p, q in zip(x, y) if p != q)


def box_payload(data, wanted):
    at = 0
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        header = 8
        if size == 1:
            size, header = struct.unpack(">Q", data[at + 8:at + 16])[0], 16
        elif size == 0:
            size = len(data) - at
        if kind == wanted:
            return data[at + header:at + size]
        at += size
    return None


def riff_chunk(data, wanted):
    at = 12
    while at + 8 <= len(data):
        kind, size = struct.unpack("<4sI", data[at:at + 8])
        if kind == wanted:
            return data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    return None


def psd_after_resources(data):
    colour_length = struct.unpack(">I", data[26:30])[0]
    at = 30 + colour_length
    return data[at + 4 + struct.unpack(">I", data[at:at + 4])[0]:]


PICTURE_DATA = {".jp2": lambda d: box_payload(d, b"jp2c"),
                ".webp": lambda d: riff_chunk(d, b"VP8L"),
                ".psd": psd_after_resources}


def picture_kept(source, target, suffix):
    """The picture data are the source's: the same payload (insertions), or the same size with
    fewer than 4 KiB of bytes changed (stores rewritten in place)."""
    changed = differing_bytes(source, target)
    if changed is not None:
        return changed < 4096, f"same size, {changed} bytes changed"
    if suffix not in PICTURE_DATA:
        return False, "size changed"
    with open(source, "rb") as a, open(target, "rb") as b:
        old, new = PICTURE_DATA[suffix](a.read()), PICTURE_DATA[suffix](b.read())
    grown = os.path.getsize(target) - os.path.getsize(source)
    return old is not None and old == new, f"{grown:+d} bytes, picture data identical"


def exiftool_writes(target):
    """What exiftool's output holds: the resolution tags it wrote and the groups they are in."""
    lines = subprocess.run(["exiftool", "-a", "-G1", "-s", "-XResolution", "-YResolution",
                            "-ResolutionUnit", target], capture_output=True,
                           text=True).stdout.split("\n")
    groups = sorted({line.split("]")[0].strip("[ ") for line in lines if "]" in line})
    return ", ".join(groups) if groups else "nothing"


def stores_of(file):
    report = json.loads(subprocess.run([cli, "info", "--json", file], capture_output=True,
                                       text=True, check=True).stdout.splitlines()[0])
    return ", ".join(f"{s['store']} {s['dpiX']:g}" if s["dpiX"] is not None else s["store"]
                     for s in report["stores"]) or "none"


def measure(cases):
    for _, _, source, _ in cases:
        quiet(["cat", source])
    tables = [jobs(source, suffix) for _, _, source, suffix in cases]
    times = [{tool: [] for tool in table} for table in tables]
    for _ in range(reps):
        for table, timing in zip(tables, times):
            for tool, job in table.items():
                timing[tool].append(run(*job))
    memory = [{tool: peak_kib(*table[tool]) for tool in table}
              for table in tables]
    return tables, times, memory


def main():
    make_files()
    cases = [(kind, case, path(name), suffix) for kind, case, name, suffix in CASES]
    # The second input: set's output, whose stores all exist.
    for kind, case, source, suffix in list(cases):
        if case.startswith("ImageMagick"):
            continue
        second = path("set-" + os.path.basename(source))
        quiet([cli, "set", "--dpi", "150", "-q", "-o", second, source])
        cases.append((kind, "set's output: stores present", second, suffix))
    order = ["JPEG 2000", "WebP", "PSD", "HEIF", "AVIF"]
    cases.sort(key=lambda c: order.index(c[0]))
    load_before = os.getloadavg()
    tables, times, memory = measure(cases)
    load_after = os.getloadavg()
    problems, rows, notes = [], [], []
    for (kind, case, source, suffix), table, timing, peak in zip(cases, tables, times, memory):
        run(*table["bmpdpi-cli set"])
        target = table["bmpdpi-cli set"][1]
        kept, change = picture_kept(source, target, suffix)
        if not kept:
            problems.append(f"{kind} ({case}): the picture data changed ({change})")
        if not reads_300_dpi(target):
            problems.append(f"{kind} ({case}): the output does not read back as 300 dpi")
        cp = statistics.median(wall for wall, _ in timing["cp"])
        cp_processor = statistics.median(processor for _, processor in timing["cp"])
        size = os.path.getsize(source)
        for tool in table:
            median = statistics.median(wall for wall, _ in timing[tool])
            processor = statistics.median(used for _, used in timing[tool])
            rows.append(f"| {kind} | {size} | {case} | {tool} | {median * 1000:.0f} ms | "
                        f"{median / cp:.2f} | {processor * 1000:.0f} ms | "
                        f"{processor / cp_processor:.2f} | {peak[tool] / 1024:.1f} MiB |")
        notes.append(f"- {kind}, {case}: set {change}; stores after set: {stores_of(target)}")
        run(*table["exiftool"])
        notes.append(f"  exiftool wrote {exiftool_writes(target)}; the command then reads "
                     f"{stores_of(target)}")
    section = [BEGIN, "",
               f"{os.cpu_count()} cores, load average {load_before[0]:.1f} before and "
               f"{load_after[0]:.1f} after; {reps} rounds, medians.", "",
               "| kind | bytes | input | tool | time | x cp | processor time | x cp | "
               "peak memory |",
               "| --- | --- | --- | --- | --- | --- | --- | --- | --- |"]
    section += rows + [""] + notes + ["", END]
    text = "\n".join(section)
    print(text)
    if doc:
        with open(doc) as handle:
            current = handle.read()
        if BEGIN in current and END in current:
            head, rest = current.split(BEGIN, 1)
            current = head + text + rest.split(END, 1)[1]
            with open(doc, "w") as handle:
                handle.write(current)
        else:
            problems.append(f"{doc} has no {BEGIN} ... {END} markers: not written")
    for problem in problems:
        print(f"benchmark-new-kinds.py: {problem}", file=sys.stderr)
    sys.exit(1 if problems else 0)


main()
