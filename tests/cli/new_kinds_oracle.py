#!/usr/bin/python3
"""The built command on WebP, PSD, JPEG 2000 and HEIF files that other programs wrote.

    new_kinds_oracle.py BMPDPI_CLI TEST_DATA_FOLDER WORK_FOLDER

For every fixture of tests/data/<kind>/ (their writers are named in the folder's README), runs
`bmpdpi-cli set` at each target and checks the copy with programs this project did not write:
- every XResolution and YResolution that `exiftool -a -G1` lists, in every group, holds the
  target (converted with that group's unit);
- the picture decodes to the same pixels as the input (Pillow, or the kind's own decoder);
- the kind's own tool accepts the copy;
- `set` again plans nothing: the second copy is byte for byte the first;
- `check` at the target passes the copy, and `info --json` reads it.
Exits 1 with one line per fault.
"""

import json
import os
import subprocess
import sys
import tempfile

from PIL import Image

TARGETS = [("300", 300.0, 300.0), ("72.5x150", 72.5, 150.0)]
DPI_TOLERANCE = 0.01
INCHES_PER_CM = 2.54
# Pixels per metre in one dot per inch.
METRES_PER_INCH_INVERSE = 1 / 0.0254


def run(*command):
    return subprocess.run(command, capture_output=True, check=False)


def pillow_frames(path):
    with Image.open(path) as image:
        frames = []
        for index in range(getattr(image, "n_frames", 1)):
            image.seek(index)
            frames.append(image.convert("RGBA").tobytes())
        return frames


def webp_valid(path):
    return run("webpmux", "-info", path).returncode == 0


def magick_frames(path):
    """Every layer's pixels as ImageMagick decodes them (Pillow reads no PSB)."""
    result = run("convert", path, "-depth", "8", "rgba:-")
    return [result.stdout] if result.returncode == 0 else None


def pillow_pixels(path):
    with Image.open(path) as image:
        return [image.tobytes()]


def openjpeg_valid(path):
    return run("opj_dump", "-i", path).returncode == 0


def heif_pixels(path):
    with tempfile.TemporaryDirectory() as folder:
        decoded = os.path.join(folder, "decoded.png")
        if run("heif-convert", path, decoded).returncode != 0:
            return None
        with Image.open(decoded) as image:
            return [image.convert("RGBA").tobytes()]


def heif_valid(path):
    return run("heif-info", path).returncode == 0


def magick_valid(path):
    return run("identify", path).returncode == 0


KINDS = {
    "webp": {"decode": pillow_frames, "valid": webp_valid},
    "psd": {"decode": magick_frames, "valid": magick_valid},
    "jp2": {"decode": pillow_pixels, "valid": openjpeg_valid},
    "heif": {"decode": heif_pixels, "valid": heif_valid},
}


def exiftool_resolutions(path):
    """{group: (x dpi, y dpi)} for every group that holds XResolution and YResolution."""
    output = run("exiftool", "-j", "-n", "-a", "-G1", "-*Resolution*", path).stdout
    tags = json.loads(output)[0]
    found = {}
    for key, x in tags.items():
        group, _, name = key.partition(":")
        if name in ("CaptureXResolution", "DisplayXResolution"):
            # JPEG 2000's boxes; with -n the "unit" is the power of ten of pixels per metre.
            box = name[: -len("XResolution")]
            y = tags.get(f"{group}:{box}YResolution")
            to_dpi = [10.0 ** tags.get(f"{group}:{box}{axis}ResolutionUnit", 0) / METRES_PER_INCH_INVERSE
                      for axis in ("X", "Y")]
            found[f"{group}-{box}"] = (float(x) * to_dpi[0], None if y is None else float(y) * to_dpi[1])
            continue
        if name != "XResolution":
            continue
        y = tags.get(f"{group}:YResolution")
        unit = tags.get(f"{group}:ResolutionUnit", 2)
        factor = INCHES_PER_CM if unit == 3 else 1.0
        found[group] = (float(x) * factor, None if y is None else float(y) * factor)
    return found


def check_file(cli, kind, path, work, faults):
    name = os.path.basename(path)
    before = KINDS[kind]["decode"](path)
    for argument, want_x, want_y in TARGETS:
        label = f"{kind}/{name} at {argument}"
        first = os.path.join(work, f"{argument}-{name}")
        second = os.path.join(work, f"{argument}-again-{name}")
        result = run(cli, "set", "--dpi", argument, "-o", first, path)
        if result.returncode != 0:
            faults.append(f"{label}: set failed: {result.stderr.decode(errors='replace')}")
            continue
        run(cli, "set", "--dpi", argument, "-o", second, first)
        with open(first, "rb") as a, open(second, "rb") as b:
            if a.read() != b.read():
                faults.append(f"{label}: a second set changed the file again")
        groups = exiftool_resolutions(first)
        if not groups:
            faults.append(f"{label}: exiftool finds no resolution")
        for group, (x, y) in groups.items():
            if y is None or abs(x - want_x) > DPI_TOLERANCE or abs(y - want_y) > DPI_TOLERANCE:
                faults.append(f"{label}: exiftool's {group} holds {x} x {y} dpi")
        if KINDS[kind]["decode"](first) != before:
            faults.append(f"{label}: the pixels changed")
        if not KINDS[kind]["valid"](first):
            faults.append(f"{label}: the kind's own tool refuses the copy")
        bounds = ["--min-dpi", str(min(want_x, want_y)), "--max-dpi", str(max(want_x, want_y))]
        if run(cli, "check", *bounds, first).returncode != 0:
            faults.append(f"{label}: check does not pass the copy")
        info = run(cli, "info", "--json", first)
        if info.returncode != 0 or "error" in json.loads(info.stdout):
            faults.append(f"{label}: info cannot read the copy")


def main():
    cli, data, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    faults = []
    checked = 0
    for kind in KINDS:
        folder = os.path.join(data, kind)
        for name in sorted(os.listdir(folder)):
            if name.endswith(".md") or os.path.isdir(os.path.join(folder, name)):
                continue
            check_file(cli, kind, os.path.join(folder, name), work, faults)
            checked += 1
    for fault in faults:
        print(fault)
    print(f"{checked} fixtures checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
