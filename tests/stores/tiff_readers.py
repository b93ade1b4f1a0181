#!/usr/bin/python3
"""Checks a TIFF whose resolution this program set against readers it did not write.

    tiff_readers.py ORIGINAL EDITED X Y UNIT

X and Y are the values every page must now hold, in UNIT ("inch" or "cm"). Every page is read by
tiffinfo (libtiff), exiftool, ImageMagick's identify, vips and Pillow (which does not read
BigTIFF); and every page's strips or tiles, found through tiffdump's reading of the offsets, must
hold the same bytes as in ORIGINAL, with no new warning from tiffinfo -D or exiftool -validate.
Prints what differs and exits 1.
"""

import re
import subprocess
import sys

failures = []


def fail(message):
    failures.append(message)


def run(*command):
    result = subprocess.run(command, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        fail(f"{' '.join(command)} exited {result.returncode}: {result.stderr.strip()}")
    return result.stdout


def close(a, b):
    return abs(a - b) <= 1e-6 * max(1.0, abs(b))


def tiffdump_pages(path):
    """Per page: {tag: [values]} as tiffdump prints them (it reads BigTIFF too)."""
    pages = []
    # -m: every value of every array, not the first 24 that tiffdump prints by default.
    for line in run("tiffdump", "-m", "100000000", path).splitlines():
        if line.startswith("Directory "):
            pages.append({})
            continue
        match = re.match(r"^\S.*?\((\d+)\) \S+ \(\d+\) (\d+)<(.*)>$", line)
        if match and pages:
            values = match.group(3).split()
            pages[-1][int(match.group(1))] = values
    return pages


def image_data(path, page):
    offsets = page.get(273) or page.get(324) or []
    counts = page.get(279) or page.get(325) or []
    with open(path, "rb") as stream:
        chunks = []
        for offset, count in zip(offsets, counts):
            stream.seek(int(offset))
            chunks.append(stream.read(int(count)))
        return chunks


def main():
    original, edited, x_text, y_text, unit = sys.argv[1:6]
    x, y = float(x_text), float(y_text)
    unit_code = {"inch": 2, "cm": 3}[unit]

    before = tiffdump_pages(original)
    after = tiffdump_pages(edited)
    if len(before) != len(after) or not before:
        fail(f"tiffdump: {len(before)} pages before, {len(after)} after")
    for index, (old, new) in enumerate(zip(before, after)):
        if len(old.get(273) or old.get(324) or []) == 0:
            fail(f"page {index}: no strips or tiles found")
        if image_data(original, old) != image_data(edited, new):
            fail(f"page {index}: image data differs")
        for tag in set(old) | set(new):
            if tag not in (282, 283, 296) and old.get(tag) != new.get(tag):
                fail(f"page {index}: tag {tag} changed from {old.get(tag)} to {new.get(tag)}")

    info = run("tiffinfo", edited)
    found = re.findall(r"Resolution: ([\d.]+), ([\d.]+)(?: pixels/(inch|cm))?", info)
    if len(found) != len(before):
        fail(f"tiffinfo: {len(found)} pages with a resolution: {found}")
    for fx, fy, funit in found:
        if not (close(float(fx), x) and close(float(fy), y) and (funit or "inch") == unit):
            fail(f"tiffinfo: {fx}, {fy} pixels/{funit}")

    # Neither libtiff nor exiftool's validation finds anything new to warn about.
    def tiffinfo_warnings(path):
        result = subprocess.run(["tiffinfo", "-D", path], capture_output=True, text=True,
                                check=False)
        return set(result.stderr.replace(path, "FILE").splitlines())

    def exiftool_warnings(path):
        output = run("exiftool", "-validate", "-warning", "-a", "-s3", path)
        return {line for line in output.splitlines()
                if not re.match(r"^\d+ Warnings?|^OK$|Missing required TIFF IFD\d tag 0x011[ab]",
                                line)}

    for name, warnings in (("tiffinfo", tiffinfo_warnings), ("exiftool -validate",
                                                             exiftool_warnings)):
        new_warnings = warnings(edited) - warnings(original)
        if new_warnings:
            fail(f"{name} warns: {sorted(new_warnings)}")

    exif = run("exiftool", "-a", "-G1", "-n", "-s", "-XResolution", "-YResolution",
               "-ResolutionUnit", edited)
    for index in range(len(before)):
        group = {}
        for tag, value in re.findall(rf"^\[IFD{index}\]\s+(\w+)\s+: (\S+)", exif, re.M):
            group[tag] = float(value)
        if not (close(group.get("XResolution", 0), x) and close(group.get("YResolution", 0), y)
                and group.get("ResolutionUnit", 2) == unit_code):
            fail(f"exiftool IFD{index}: {group}")

    magick_unit = {"inch": "PixelsPerInch", "cm": "PixelsPerCentimeter"}[unit]
    identify = run("identify", "-format", "%x %y %U\n", edited).split("\n")
    identify = [line.split() for line in identify if line]
    if len(identify) != len(before):
        fail(f"identify: {len(identify)} pages")
    for fields in identify:
        if not (close(float(fields[0]), x) and close(float(fields[1]), y)
                and fields[2] == magick_unit):
            fail(f"identify: {fields}")

    per_millimetre = (x / 25.4 if unit == "inch" else x / 10, y / 25.4 if unit == "inch" else y / 10)
    for index in range(len(before)):
        page = f"{edited}[page={index}]"
        xres = float(run("vipsheader", "-f", "xres", page) or 0)
        yres = float(run("vipsheader", "-f", "yres", page) or 0)
        if abs(xres - per_millimetre[0]) > 1e-4 or abs(yres - per_millimetre[1]) > 1e-4:
            fail(f"vips page {index}: {xres}, {yres} per mm")

    with open(edited, "rb") as stream:
        big_tiff = stream.read(4) in (b"II+\0", b"MM\0+")
    if not big_tiff:
        from PIL import Image

        with Image.open(edited) as image:
            for index in range(image.n_frames):
                image.seek(index)
                tags = image.tag_v2
                if not (close(float(tags.get(282, 0)), x) and close(float(tags.get(283, 0)), y)
                        and tags.get(296, 2) == unit_code):
                    fail(f"Pillow page {index}: {tags.get(282)}, {tags.get(283)}, {tags.get(296)}")
                image.load()

    for message in failures:
        print(message)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
