#!/usr/bin/python3
"""Prints the resolution that readers this program did not write see in PNG and JPEG files.

    image_readers.py FILE...

Prints one JSON object: for each file, {"Pillow": [x, y], "ImageMagick": ..., "exiftool": ...,
"vips": ...}, each value in dots per inch, or null when that reader sees no resolution (no unit).
Each program runs once over all the files.
"""

import json
import subprocess
import sys

from PIL import Image

INCHES_PER_CM = 2.54
MM_PER_INCH = 25.4
# vips's PNG loader gives no resolution-unit and this xres (pixels per mm) to a file without pHYs.
VIPS_PNG_DEFAULT_XRES = "2.834"


def run(*command):
    result = subprocess.run(command, capture_output=True, text=True, check=False)
    return result.stdout


def pillow(path):
    with Image.open(path) as image:
        dpi = image.info.get("dpi")
    return [float(dpi[0]), float(dpi[1])] if dpi else None


def imagemagick(paths):
    output = run("identify", "-format", "%x %y %U\n", *[path + "[0]" for path in paths])
    seen = {}
    for path, line in zip(paths, output.splitlines()):
        x, y, unit = line.split()
        if unit == "PixelsPerInch":
            seen[path] = [float(x), float(y)]
        elif unit == "PixelsPerCentimeter":
            seen[path] = [float(x) * INCHES_PER_CM, float(y) * INCHES_PER_CM]
        else:
            seen[path] = None
    return seen


def exiftool_dpi(groups, chosen_x, chosen_y):
    """The chosen XResolution converted with the unit of the group that holds it."""
    for group in ("IFD0", "XMP-tiff", "Photoshop", "JFIF"):
        if groups.get(f"{group}:XResolution") != chosen_x:
            continue
        unit = groups.get(f"{group}:ResolutionUnit")
        if group == "Photoshop":
            factor = 1.0  # always pixels per inch
        elif group == "JFIF":
            factor = {1: 1.0, 2: INCHES_PER_CM}.get(unit)
        else:
            factor = {None: 1.0, 2: 1.0, 3: INCHES_PER_CM}.get(unit)
        if factor is None:
            return None
        return [chosen_x * factor, chosen_y * factor]
    return None


def exiftool(paths):
    tags = ["-XResolution", "-YResolution", "-ResolutionUnit", "-PixelsPerUnitX",
            "-PixelsPerUnitY", "-PixelUnits"]
    chosen = json.loads(run("exiftool", "-j", "-n", *tags, *paths))
    grouped = json.loads(run("exiftool", "-j", "-n", "-G1", "-a", *tags, *paths))
    seen = {}
    for plain, groups in zip(chosen, grouped):
        path = plain["SourceFile"]
        if "XResolution" in plain:
            seen[path] = exiftool_dpi(groups, plain["XResolution"], plain["YResolution"])
        elif plain.get("PixelUnits") == 1:
            seen[path] = [plain["PixelsPerUnitX"] * 0.0254, plain["PixelsPerUnitY"] * 0.0254]
        else:
            seen[path] = None
    return seen


def vips(path):
    fields = {}
    for line in run("vipsheader", "-a", path).splitlines():
        name, _, value = line.partition(": ")
        fields[name.strip()] = value.strip()
    if "resolution-unit" not in fields and (fields.get("vips-loader") != "pngload" or
                                            fields["xres"] == VIPS_PNG_DEFAULT_XRES):
        return None
    return [float(fields["xres"]) * MM_PER_INCH, float(fields["yres"]) * MM_PER_INCH]


def main():
    paths = sys.argv[1:]
    magick = imagemagick(paths)
    tool = exiftool(paths)
    print(json.dumps({path: {"Pillow": pillow(path), "ImageMagick": magick.get(path),
                             "exiftool": tool.get(path), "vips": vips(path)} for path in paths}))


if __name__ == "__main__":
    main()
