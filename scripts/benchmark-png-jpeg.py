#!/usr/bin/python3
"""Measures "bmpdpi-cli set" on a large PNG and a large JPEG, side by side with cp, exiftool,
exiv2 and ImageMagick doing the same job (300 dpi) in the same run.

    benchmark-png-jpeg.py BUILD_DIR WORK_DIR REPS

- PNG: about 100 MB of incompressible pixels stored in 8 KiB IDAT chunks (about 12 700 of them),
  without pHYs, so that set walks every chunk and inserts one;
- JPEG: about 140 MB, written by Pillow, with JFIF and EXIF.
Prints a Markdown table per file: median time over REPS runs, the ratio to cp, peak memory
(maximum resident set size). Exits 1 when the command's output is not the input with only the
resolution stores changed (the IDAT data or the JPEG scan data differ, or the file does not read
back as 300 dpi).
"""

import json
import os
import statistics
import struct
import subprocess
import sys
import time
import zlib

build, work, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
cli = os.path.join(build, "src/cli/bmpdpi-cli")
MIB = 1 << 20
PNG_WIDTH, PNG_HEIGHT = 5800, 6000  # RGB, 8 bits: 104 MB of pixels
PNG_IDAT_BYTES = 8192
JPEG_SIDE = 6000  # random RGB at quality 100, no chroma subsampling: about 140 MB

os.makedirs(work, exist_ok=True)
png_path = os.path.join(work, "large.png")
jpeg_path = os.path.join(work, "large.jpg")


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data)))


def make_png():
    random_row = os.urandom(PNG_WIDTH * 3)
    with open(png_path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", PNG_WIDTH, PNG_HEIGHT, 8, 2, 0, 0, 0)))
        compressor = zlib.compressobj(0)
        pending = bytearray()
        for row in range(PNG_HEIGHT):
            # Each row a rotation of one random row: incompressible, quick to make.
            shift = (row * 7) % len(random_row)
            rows = b"\x00" + random_row[shift:] + random_row[:shift]
            pending += compressor.compress(rows)
            while len(pending) >= PNG_IDAT_BYTES:
                out.write(chunk(b"IDAT", bytes(pending[:PNG_IDAT_BYTES])))
                del pending[:PNG_IDAT_BYTES]
        pending += compressor.flush()
        for start in range(0, len(pending), PNG_IDAT_BYTES):
            out.write(chunk(b"IDAT", bytes(pending[start:start + PNG_IDAT_BYTES])))
        out.write(chunk(b"IEND", b""))


def make_jpeg():
    from PIL import Image
    Image.MAX_IMAGE_PIXELS = None
    image = Image.frombytes("RGB", (JPEG_SIDE, JPEG_SIDE), os.urandom(JPEG_SIDE * JPEG_SIDE * 3))
    exif = Image.Exif()
    exif[282], exif[283], exif[296] = 72.0, 72.0, 2
    image.save(jpeg_path, quality=100, subsampling=0, dpi=(72, 72), exif=exif.tobytes())


def idat_data(path):
    data = []
    with open(path, "rb") as stream:
        stream.seek(8)
        while True:
            header = stream.read(8)
            if len(header) < 8:
                break
            length, kind = struct.unpack(">I4s", header)
            body = stream.read(length + 4)
            if kind == b"IDAT":
                data.append(body[:length])
            if kind == b"IEND":
                break
    return b"".join(data)


def jpeg_scan(path):
    with open(path, "rb") as stream:
        data = stream.read()
    at = 2
    while data[at + 1] != 0xDA:
        at += 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
    return data[at:]


def reads_300_dpi(path):
    """Every store the command finds in the file holds 300 dpi."""
    report = json.loads(subprocess.run([cli, "info", "--json", path], capture_output=True,
                                       text=True, check=True).stdout.splitlines()[0])
    return bool(report["stores"]) and all(
        store[key] is not None and abs(store[key] - 300) < 0.02
        for store in report["stores"] for key in ("dpiX", "dpiY"))


def jobs(source, suffix):
    target = os.path.join(work, "out" + suffix)
    copy = os.path.join(work, "copy" + suffix)
    return {
        "cp": (None, ["cp", source, target], target),
        "bmpdpi-cli set": (None, [cli, "set", "--dpi", "300", "-q", "-o", target, source], target),
        "exiftool": (None, ["exiftool", "-q", "-XResolution=300", "-YResolution=300",
                            "-ResolutionUnit=inches", "-o", target, source], target),
        # exiv2 edits in place: a copy is made first, outside the timing.
        "exiv2 (in place)": (["cp", source, copy],
                             ["exiv2", "-M", "set Exif.Image.XResolution 300/1",
                              "-M", "set Exif.Image.YResolution 300/1",
                              "-M", "set Exif.Image.ResolutionUnit 2", copy], copy),
        "ImageMagick": (None, ["convert", source, "-density", "300", "-units", "PixelsPerInch",
                               target], target),
    }


def run(prepare, command, target):
    if os.path.exists(target):
        os.remove(target)
    if prepare:
        subprocess.run(prepare, check=True)
    os.sync()
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def peak_kib(prepare, command, target):
    if os.path.exists(target):
        os.remove(target)
    if prepare:
        subprocess.run(prepare, check=True)
    report = os.path.join(work, "time.txt")
    subprocess.run(["/usr/bin/time", "-o", report, "-f", "%M"] + command, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(report) as handle:
        return int(handle.read().split()[-1])


def main():
    make_png()
    make_jpeg()
    problems = []
    for label, source, suffix, compressed in (("PNG", png_path, ".png", idat_data),
                                              ("JPEG", jpeg_path, ".jpg", jpeg_scan)):
        subprocess.run(["cat", source], stdout=subprocess.DEVNULL, check=True)
        table = jobs(source, suffix)
        times = {tool: [] for tool in table}
        for _ in range(reps):
            for tool, job in table.items():
                times[tool].append(run(*job))
        memory = {tool: peak_kib(*job) for tool, job in table.items()}
        target = table["bmpdpi-cli set"][2]
        run(*table["bmpdpi-cli set"])
        if compressed(target) != compressed(source):
            problems.append(f"{label}: the compressed data changed")
        if not reads_300_dpi(target):
            problems.append(f"{label}: the output does not read back as 300 dpi")
        size = os.path.getsize(source)
        print(f"\n{label}, {size / MIB:.0f} MiB ({size} bytes), median of {reps} runs:\n")
        print("| tool | time | x cp | peak memory |")
        print("| --- | --- | --- | --- |")
        cp = statistics.median(times["cp"])
        for tool in table:
            median = statistics.median(times[tool])
            print(f"| {tool} | {median:.3f} s | {median / cp:.2f} | {memory[tool] / 1024:.1f} MiB |")
    for problem in problems:
        print(f"benchmark-png-jpeg.py: {problem}", file=sys.stderr)
    sys.exit(1 if problems else 0)


main()
