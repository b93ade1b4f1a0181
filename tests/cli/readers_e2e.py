#!/usr/bin/python3
"""The built command on files written by other programs, checked by other programs.

    readers_e2e.py BMPDPI_CLI IMAGE_READERS_PY WORK_FOLDER

Writes BMP, PNG, JPEG and TIFF files with ImageMagick, Pillow, exiftool and libtiff, runs
`bmpdpi-cli set -r --dpi 300x150` over their folder, then asks Pillow, ImageMagick, exiftool and
vips what resolution each copy has: every reader must see 300 x 150 dpi in every copy (every page
of a TIFF), the pixels must be the input's, and the command's own `check` and `info` must agree.
Exits 1 with one line per fault.
"""

import importlib.util
import json
import os
import shutil
import subprocess
import sys

from PIL import Image

# Readers round: vips keeps pixels per millimetre to three decimals (11.811 is 299.9994 dpi).
DPI_TOLERANCE = 0.05
WANTED = [300.0, 150.0]


def run(*command, check=True):
    result = subprocess.run(command, capture_output=True, text=True, check=False)
    if check and result.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed ({result.returncode}): {result.stderr}")
    return result


def write_inputs(folder):
    """The files, each named for its writer and layout."""
    os.makedirs(os.path.join(folder, "tiff"))
    made = {}

    def magick(name, *arguments):
        path = os.path.join(folder, name)
        run("convert", "-size", "40x30", "gradient:red-blue", *arguments, path)
        made[name] = path

    magick("magick-phys-96.png", "-units", "PixelsPerInch", "-density", "96")
    magick("magick-interlaced.png", "-interlace", "PNG", "-units", "PixelsPerInch", "-density",
           "72")
    magick("magick-jfif-72.jpg", "-units", "PixelsPerInch", "-density", "72")
    magick("magick-progressive.jpg", "-interlace", "Plane", "-units", "PixelsPerInch",
           "-density", "200")
    magick("magick-cmyk.jpg", "-colorspace", "CMYK", "-units", "PixelsPerInch", "-density", "96")
    magick("magick-v5.bmp", "-units", "PixelsPerInch", "-density", "96")
    magick("tiff/magick-lzw.tif", "-compress", "LZW", "-units", "PixelsPerInch", "-density", "72")
    magick("tiff/magick-none.tif", "-compress", "None")

    gradient = Image.linear_gradient("L").resize((40, 30)).convert("RGB")
    for name, options in [("pillow-no-phys.png", {}),
                          ("pillow-phys-96.png", {"dpi": (96, 96)}),
                          ("pillow-jfif-300.jpg", {"dpi": (300, 300)}),
                          ("pillow-40.bmp", {"dpi": (96, 96)}),
                          ("tiff/pillow.tif", {"dpi": (96, 96)})]:
        path = os.path.join(folder, name)
        gradient.save(path, **options)
        made[name] = path

    # JFIF says 72, EXIF 150: readers disagree until the command sets both.
    disagreeing = os.path.join(folder, "exiftool-jfif-72-exif-150.jpg")
    shutil.copy(made["magick-jfif-72.jpg"], disagreeing)
    run("exiftool", "-q", "-overwrite_original", "-EXIF:XResolution=150",
        "-EXIF:YResolution=150", "-EXIF:ResolutionUnit=inches", disagreeing)
    made[os.path.basename(disagreeing)] = disagreeing

    pages = os.path.join(folder, "tiff", "tiffcp-two-pages.tif")
    run("tiffcp", made["tiff/magick-lzw.tif"], made["tiff/magick-none.tif"], pages)
    made["tiff/tiffcp-two-pages.tif"] = pages
    return made


def bmp_readers(path):
    """exiftool and vips name a BMP's fields in their own way; Pillow and ImageMagick as always."""
    tags = json.loads(run("exiftool", "-j", "-n", "-PixelsPerMeterX", "-PixelsPerMeterY",
                          path).stdout)[0]
    vips = {}
    for line in run("vipsheader", "-a", path).stdout.splitlines():
        name, _, value = line.partition(": ")
        vips[name.strip()] = value.strip()
    return {"exiftool": [tags["PixelsPerMeterX"] * 0.0254, tags["PixelsPerMeterY"] * 0.0254],
            "vips": [float(vips["xres"]) * 25.4, float(vips["yres"]) * 25.4]}


def tiff_pages(path):
    """ImageMagick's view of every page, not only the first."""
    seen = []
    for line in run("identify", "-format", "%x %y %U\n", path).stdout.splitlines():
        x, y, unit = line.split()
        seen.append([float(x), float(y)] if unit == "PixelsPerInch" else None)
    return seen


def near(seen, wanted):
    return seen is not None and all(abs(a - b) <= DPI_TOLERANCE for a, b in zip(seen, wanted))


def main():
    command, readers_script, work = sys.argv[1:4]
    readers_module = importlib.util.spec_from_file_location("image_readers", readers_script)
    readers = importlib.util.module_from_spec(readers_module)
    readers_module.loader.exec_module(readers)

    shutil.rmtree(work, ignore_errors=True)
    inputs = os.path.join(work, "in")
    outputs = os.path.join(work, "out")
    os.makedirs(inputs)
    os.makedirs(outputs)
    made = write_inputs(inputs)
    faults = []

    result = run(command, "set", "-r", "--dpi", "300x150", "--output-dir", outputs, inputs,
                 check=False)
    if result.returncode != 0:
        faults.append(f"set failed ({result.returncode}): {result.stderr}")
    copies = {name: os.path.join(outputs, name) for name in made}

    present = [path for path in copies.values() if os.path.exists(path)]
    seen = json.loads(run(sys.executable, readers_script, *present).stdout)
    for name, path in copies.items():
        if not os.path.exists(path):
            faults.append(f"{name}: no copy was written")
            continue
        views = seen[path]
        if name.endswith(".bmp"):
            views.update(bmp_readers(path))
        for reader, value in views.items():
            if not near(value, WANTED):
                faults.append(f"{name}: {reader} sees {value}, not {WANTED}")
        if name.endswith(".tif"):
            for page, value in enumerate(tiff_pages(path)):
                if not near(value, WANTED):
                    faults.append(f"{name}: ImageMagick sees {value} on page {page + 1}")
        with Image.open(made[name]) as before, Image.open(path) as after:
            if before.size != after.size or before.tobytes() != after.tobytes():
                faults.append(f"{name}: the pixels changed")

    checked = run(command, "check", "-r", "--min-dpi", "150", "--max-dpi", "300", outputs,
                  check=False)
    if checked.returncode != 0:
        faults.append(f"check of the copies failed: {checked.stdout}{checked.stderr}")
    before = run(command, "check", "-r", "--min-dpi", "150", "--max-dpi", "300", inputs,
                 check=False)
    if before.returncode != 1 or "exiftool-jfif-72-exif-150.jpg: fails: the stores disagree" \
            not in before.stdout:
        faults.append(f"check of the inputs should fail on the disagreeing JPEG: {before.stdout}")
    info = run(command, "info", "--json", "-r", outputs, check=False)
    for line in info.stdout.splitlines():
        report = json.loads(line)
        if not report.get("storesAgree") or not report.get("stores"):
            faults.append(f"{report['file']}: info says the stores do not agree: {line}")

    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
