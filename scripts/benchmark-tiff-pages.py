#!/usr/bin/env python3
"""How info, check and set scale with the pages of a TIFF file.

Usage: benchmark-tiff-pages.py BUILD_DIR WORK_DIR REPS [PAGES...]

Writes, for each page count (default 1024 8192 32768 65536), a classic little-endian TIFF of
1 x 1 grey pages, each with XResolution, YResolution and ResolutionUnit, and one without the
tags; times `bmpdpi-cli info`, `info --json`, `check`, `check --json` and `set` on them
(median of REPS runs) beside `cat FILE > /dev/null` (what reading the file costs, the page
cache warm) and tiffinfo, and prints a table with the ratios to cat and the time per page. A
linear program keeps the time per page flat from the smallest file to the largest. Every
program is started the same way, without a shell.
"""
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time


def tiff_of_pages(path, pages, with_tags):
    data = bytearray(b"II*\x00\x00\x00\x00\x00")
    link = 4
    for _ in range(pages):
        entries = [(256, 3, 1, 1), (257, 3, 1, 1), (258, 3, 1, 8), (262, 3, 1, 1),
                   (273, 4, 1, None), (277, 3, 1, 1), (278, 3, 1, 1), (279, 4, 1, 1)]
        if with_tags:
            entries += [(282, 5, 1, "x"), (283, 5, 1, "y"), (296, 3, 1, 2)]
        directory = len(data)
        struct.pack_into("<I", data, link, directory)
        values = directory + 2 + 12 * len(entries) + 4
        strip = values + (16 if with_tags else 0)
        block = bytearray(struct.pack("<H", len(entries)))
        for tag, kind, count, value in entries:
            value = {None: strip, "x": values, "y": values + 8}.get(value, value)
            block += struct.pack("<HHII", tag, kind, count, value)
        link = directory + len(block)
        block += b"\0\0\0\0"
        if with_tags:
            block += struct.pack("<IIII", 96, 1, 96, 1)
        block += b"\x80\x00"
        data += block
    with open(path, "wb") as out:
        out.write(data)


def median_seconds(command, reps):
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    build, work, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
    counts = [int(n) for n in sys.argv[4:]] or [1024, 8192, 32768, 65536]
    cli = os.path.join(build, "src/cli/bmpdpi-cli")
    os.makedirs(work, exist_ok=True)
    print(f"Load average before: {' '.join(f'{v:.1f}' for v in os.getloadavg())}; "
          f"{os.cpu_count()} cores; median of {reps} runs.")
    print("| pages | tags | cat | tiffinfo | info | info --json | check | check --json | set "
          "| info / cat | check / cat | set / cat | info per page |")
    print("| ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: "
          "| ---: |")
    for pages in counts:
        for with_tags in (True, False):
            path = os.path.join(work, f"pages-{pages}-{int(with_tags)}.tif")
            out = os.path.join(work, "out.tif")
            tiff_of_pages(path, pages, with_tags)
            # Read once, so that every job finds the file in the page cache.
            median_seconds(["cat", path], 1)
            cat = median_seconds(["cat", path], reps)
            tiffinfo = (median_seconds(["tiffinfo", path], reps)
                        if shutil.which("tiffinfo") else float("nan"))
            info = median_seconds([cli, "info", path], reps)
            info_json = median_seconds([cli, "info", "--json", path], reps)
            check = median_seconds([cli, "check", "--min-dpi", "1", path], reps)
            check_json = median_seconds([cli, "check", "--json", "--min-dpi", "1", path], reps)
            written = median_seconds([cli, "set", "--dpi", "300", "-o", out, path], reps)
            os.remove(out)
            os.remove(path)
            print(f"| {pages} | {'yes' if with_tags else 'no'} | {cat * 1e3:.1f} ms "
                  f"| {tiffinfo * 1e3:.0f} ms | {info * 1e3:.1f} ms | {info_json * 1e3:.1f} ms "
                  f"| {check * 1e3:.1f} ms | {check_json * 1e3:.1f} ms | {written * 1e3:.0f} ms "
                  f"| {info / cat:.1f} | {check / cat:.1f} | {written / cat:.1f} "
                  f"| {info / pages * 1e6:.2f} us |")
    print(f"Load average after: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
