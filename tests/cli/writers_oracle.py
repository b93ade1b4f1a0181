#!/usr/bin/python3
"""The built command on pictures that many real writers make at test time, checked by readers.

    writers_oracle.py BMPDPI_CLI TEST_DATA_FOLDER WORK_FOLDER

Writes 32 x 24 pictures with GraphicsMagick, cjpeg, jpegtran, Pillow, ImageMagick, exiv2,
exiftool, tiffcp, vips and Inkscape (each writer only where it is installed), with options beyond
the fixtures: progressive, arithmetic and restart-marker JPEGs, CMYK, trailers after EOI, APNG, an
exiv2 raw profile, compressed XMP, XMP in TIFF tag 700, TIFF compressions, tiles, BigTIFF in both
byte orders, vips pyramids as pages and as SubIFDs, Inkscape's PNG exports of an SVG at several
resolutions, colour modes and backgrounds. Runs
`bmpdpi-cli set` at each target on each and checks the copy:
1. every XResolution and YResolution that `exiftool -a -G1:4` lists (every copy in every
   group, and PNG-pHYs) holds the target, converted with that group's unit (JFIF holds whole
   dpi: 0.5 off is allowed; pHYs holds pixels per metre: 0.02 dpi);
2. Pillow, ImageMagick, GraphicsMagick, vips, exiv2 and tiffinfo (every page and SubIFD they
   show) read it; a reader that sees no resolution in the input nor in the copy is listed as
   not applicable;
3. the decoded pixels are the input's, and the compressed data (PNG IDAT and fdAT, a JPEG's
   non-metadata segments and everything from its first SOS on, a TIFF's strips and tiles in
   every directory) is byte for byte the input's, and the kind's own checker (pngcheck,
   jpeginfo -c, tiffinfo -D) accepts the copy when it accepts the input;
4. `info --json` reads the copy, `check` at the target passes it, and `set` again leaves its
   bytes as they are.
Some of the pictures are also cut short at several points: `set --allow-cut-short` must set a
cut in the picture data (the report says so, the copy ends with the input's picture data as it
is, exiftool's groups and Pillow read the target) and refuse a cut in the headers or a store;
and check 4 becomes, for the cut copy: `info` and `check` report it cut short, `set` without
the option refuses it, and `set --allow-cut-short` again leaves its bytes as they are.
Check 4 also runs over every file under TEST_DATA_FOLDER; the files `set` refuses are counted
with their reasons. Faults known in bmpdpi are in EXPECTED_FAULTS with the reason; they are
printed as such and do not fail the run. Inputs set refuses on purpose are in EXPECTED_REFUSALS:
the refusal must give the reason, and check must fail the input. Prints one line per fault, then `N passed, N failed`.
"""

import concurrent.futures
import fnmatch
import json
import os
import shutil
import struct
import subprocess
import sys
import warnings

from PIL import Image, PngImagePlugin, TiffImagePlugin

# Pillow warns of "corrupt EXIF" in a big-endian BigTIFF it cannot open; the reader's verdict is
# whether it opens the file and what it reads, not its warnings.
warnings.filterwarnings("ignore", category=UserWarning, module="PIL")

TARGETS = [("300x150", 300.0, 150.0), ("72.5", 72.5, 72.5)]
INCHES_PER_CM = 2.54
MM_PER_INCH = 25.4
METRES_PER_INCH = 0.0254
# JFIF holds whole dots per inch (72.5 is written 73); pHYs whole pixels per metre (half a pixel
# per metre is 0.0127 dpi); rationals and vips's doubles are exact to far below this.
DPI_TOLERANCE_JFIF = 0.5
DPI_TOLERANCE_PHYS = 0.02
DPI_TOLERANCE_EXACT = 0.01
PICTURE_SIZE = (32, 24)
# vips makes a pyramid level only while the picture exceeds a tile.
PYRAMID_SIZE = (64, 48)
PYRAMID_TILE_PX = "16"

# Faults of bmpdpi found by this test and not fixed yet: fnmatch pattern of the fault's key
# (`case@target:reader:place`) -> why. They are printed as "expected fault" and do not fail the
# run; one that no longer shows is printed as fixed, for its line to be taken out. In each case
# `check` at the target passes the file (it fails open) and `info` does not list the place.
EXPECTED_FAULTS = {}

# Inputs that set refuses, with why: a refusal must name the reason, and check must fail the
# input, so that the gate never passes what set could not make right.
EXPECTED_REFUSALS = {
    "exiv2-x-only-exif.jpg": "XResolution and YResolution alone",
}


def run(*command):
    return subprocess.run(command, capture_output=True, check=False)


def tool(name):
    return shutil.which(name) is not None


def must(*command):
    result = run(*command)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {result.stderr.decode(errors='replace')}")
    return result


def source_picture(folder, size):
    """An RGB picture whose three channels differ, so that every coder has work to do."""
    ramp = Image.linear_gradient("L").resize(size)
    picture = Image.merge("RGB", (ramp, ramp.transpose(Image.Transpose.ROTATE_180),
                                  ramp.transpose(Image.Transpose.FLIP_LEFT_RIGHT)))
    png = os.path.join(folder, f"source-{size[0]}.png")
    picture.save(png)
    picture.save(os.path.join(folder, f"source-{size[0]}.ppm"))
    return picture, png


XMP_PACKET_96DPI = (
    '<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>'
    '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF '
    'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="" '
    'xmlns:tiff="http://ns.adobe.com/tiff/1.0/" tiff:XResolution="96/1" '
    'tiff:YResolution="96/1" tiff:ResolutionUnit="2"/></rdf:RDF></x:xmpmeta>'
    '<?xpacket end="w"?>')


def pillow_exif_96dpi():
    exif = Image.Exif()
    exif[282] = TiffImagePlugin.IFDRational(96, 1)
    exif[283] = TiffImagePlugin.IFDRational(96, 1)
    exif[296] = 2
    return exif.tobytes()


class Cases:
    """The pictures made so far, each named for its writer and options: {name: path}."""

    def __init__(self, folder, data):
        self.folder = folder
        self.data = data
        self.made = {}
        self.picture, self.png = source_picture(folder, PICTURE_SIZE)
        self.ppm = self.png[: -len("png")] + "ppm"

    def path(self, name):
        return os.path.join(self.folder, name)

    def add(self, name, *command):
        """Runs the writer, OUT standing for the picture's path."""
        must(*[part.replace("OUT", self.path(name)) for part in command])
        self.made[name] = self.path(name)

    def save(self, name, picture, **options):
        picture.save(self.path(name), **options)
        self.made[name] = self.path(name)

    def edit(self, name, source, *command):
        """A copy of an earlier picture, changed in place by the writer."""
        shutil.copy(self.made[source], self.path(name))
        self.add(name, *command, self.path(name))


def write_graphicsmagick(cases):
    png = cases.png
    cases.add("gm.jpg", "gm", "convert", png, "-units", "PixelsPerInch", "-density", "96x96", "OUT")
    cases.add("gm.png", "gm", "convert", png, "-units", "PixelsPerCentimeter", "-density", "38x38",
              "OUT")
    cases.add("gm-lzw.tif", "gm", "convert", png, "-units", "PixelsPerInch", "-density",
              "200x200", "-compress", "LZW", "OUT")
    cases.add("gm-density-over-exif.jpg", "gm", "convert", cases.made["pillow-exif-96.jpg"],
              "-units", "PixelsPerInch", "-density", "200x200", "OUT")
    cases.add("gm-two-pages.tif", "gm", "convert", png, cases.made["pillow-exif-96.jpg"], "-units",
              "PixelsPerInch", "-density", "200x200", "OUT")


def write_libjpeg(cases):
    for name, options in [("baseline", []), ("progressive", ["-progressive"]),
                          ("arithmetic", ["-arithmetic"]), ("restart", ["-restart", "1"]),
                          ("optimize", ["-optimize"])]:
        if tool("cjpeg"):
            cases.add(f"cjpeg-{name}.jpg", "cjpeg", *options, "-outfile", "OUT", cases.ppm)
        if tool("jpegtran") and options:
            cases.add(f"jpegtran-{name}.jpg", "jpegtran", *options, "-copy", "all", "-outfile",
                      "OUT", cases.made["pillow-exif-96.jpg"])


def write_pillow(cases):
    picture = cases.picture
    flipped = picture.transpose(Image.Transpose.FLIP_TOP_BOTTOM)
    cases.save("pillow-exif-96.jpg", picture, dpi=(96, 96), exif=pillow_exif_96dpi())
    cases.save("pillow-96.jpg", picture, dpi=(96, 96))
    cases.save("pillow-progressive.jpg", picture, dpi=(96, 96), progressive=True)
    cases.save("pillow-cmyk.jpg", picture.convert("CMYK"), dpi=(96, 96))
    cases.save("pillow-96.png", picture, dpi=(96, 96))
    cases.save("pillow-exif-96.png", picture, dpi=(96, 96), exif=pillow_exif_96dpi())
    for compression in ["raw", "tiff_lzw", "tiff_adobe_deflate", "packbits", "jpeg"]:
        cases.save(f"pillow-{compression}.tif", picture, dpi=(96, 96), compression=compression)
    cases.save("pillow-cm.tif", picture, resolution=38.0, resolution_unit="cm")
    compressed_xmp = PngImagePlugin.PngInfo()
    compressed_xmp.add_itxt("XML:com.adobe.xmp", XMP_PACKET_96DPI, zip=True)
    cases.save("pillow-compressed-xmp.png", picture, dpi=(96, 96), pnginfo=compressed_xmp)
    cases.save("pillow-two-pages.tif", picture, dpi=(96, 96), save_all=True,
               append_images=[flipped])
    cases.save("pillow-apng.png", picture, save_all=True, duration=100, dpi=(96, 96),
               append_images=[flipped])
    with open(cases.made["pillow-96.jpg"], "rb") as jpeg:
        with open(cases.path("trailer.jpg"), "wb") as trailer:
            trailer.write(jpeg.read() + b"bytes after EOI\xff\xd8\xff\xd9\x00")
    cases.made["trailer.jpg"] = cases.path("trailer.jpg")


def write_imagemagick(cases):
    png = cases.png
    inch = ["-units", "PixelsPerInch", "-density", "96"]
    cases.add("im-96.png", "convert", png, *inch, "OUT")
    cases.add("im-cmyk.jpg", "convert", png, "-colorspace", "CMYK", *inch, "OUT")
    cases.add("im-gray16.png", "convert", png, "-colorspace", "Gray", "-depth", "16", *inch, "OUT")
    cases.add("im-interlaced.png", "convert", png, "-interlace", "PNG", *inch, "OUT")
    cases.add("im-density-over-exif.jpg", "convert", cases.made["pillow-exif-96.jpg"], "-units",
              "PixelsPerInch", "-density", "200", "OUT")
    for compression in ["Zip", "LZW", "JPEG", "None"]:
        cases.add(f"im-{compression.lower()}.tif", "convert", png, "-compress", compression,
                  *inch, "OUT")
    per_cm = ["-units", "PixelsPerCentimeter", "-density", "38"]
    cases.add("im-cm.jpg", "convert", png, *per_cm, "OUT")
    cases.add("im-cm.tif", "convert", png, *per_cm, "OUT")
    cases.add("im-exif-from-jpeg.png", "convert", cases.made["pillow-exif-96.jpg"], "OUT")
    # A PSD's Photoshop resources (ResolutionInfo, and EXIF and XMP inside them) go with the
    # picture into the APP13 segment of a JPEG and TIFF tag 34377, its XMP into tag 700.
    psd = os.path.join(cases.data, "psd", "exiftool-three-stores.psd")
    cases.add("im-from-psd.jpg", "convert", psd + "[0]", "-resize", "32x24", "OUT")
    cases.add("im-from-psd.tif", "convert", psd + "[0]", "-resize", "32x24", "OUT")
    cases.add("im-bigtiff-lsb.tif", "convert", png, "-endian", "LSB", *inch, "TIFF64:OUT")
    cases.add("im-bigtiff-msb.tif", "convert", png, "-endian", "MSB", *inch, "TIFF64:OUT")


def write_exiv2(cases):
    exif = ["-M", "set Exif.Image.XResolution 200/1"]
    xmp = ["-M", "set Xmp.tiff.XResolution 200/1", "-M", "set Xmp.tiff.YResolution 200/1"]
    cases.edit("exiv2-raw-profile.png", "pillow-96.png", "exiv2", *exif)
    cases.edit("exiv2-xmp.png", "pillow-96.png", "exiv2", *xmp)
    cases.edit("exiv2-x-only-exif.jpg", "pillow-96.jpg", "exiv2", *exif)
    cases.edit("exiv2-xmp.jpg", "pillow-96.jpg", "exiv2", *xmp)
    cases.edit("exiv2-xmp.tif", "pillow-raw.tif", "exiv2", *xmp)


def write_exiftool(cases):
    cases.edit("exiftool-exif.png", "pillow-96.png", "exiftool", "-q", "-overwrite_original",
               "-EXIF:XResolution=96", "-EXIF:YResolution=96", "-EXIF:ResolutionUnit=inches")
    cases.edit("exiftool-no-jfif.jpg", "pillow-exif-96.jpg", "exiftool", "-q",
               "-overwrite_original", "-JFIF:all=")


def write_libtiff(cases):
    plain = cases.made.get("im-none.tif", cases.made["pillow-raw.tif"])
    for compression in ["lzw", "zip", "packbits", "jpeg"]:
        cases.add(f"tiffcp-{compression}.tif", "tiffcp", "-c", compression, plain, "OUT")
    cases.add("tiffcp-msb-lzw.tif", "tiffcp", "-B", "-c", "lzw", plain, "OUT")
    cases.add("tiffcp-two-pages.tif", "tiffcp", plain, cases.made["pillow-tiff_lzw.tif"], "OUT")
    cases.add("tiffcp-tiled-bigtiff-msb.tif", "tiffcp", "-8", "-B", "-t", "-w", "16", "-l", "16",
              "-c", "zip", plain, "OUT")


def write_vips(cases):
    _, pyramid_png = source_picture(cases.folder, PYRAMID_SIZE)
    tiles = ["--tile", "--pyramid", "--tile-width", PYRAMID_TILE_PX, "--tile-height",
             PYRAMID_TILE_PX]
    cases.add("vips-pyramid-subifd.tif", "vips", "tiffsave", pyramid_png, "OUT", *tiles, "--subifd")
    cases.add("vips-pyramid-pages.tif", "vips", "tiffsave", pyramid_png, "OUT", *tiles)
    cases.add("vips-pyramid-bigtiff.tif", "vips", "tiffsave", pyramid_png, "OUT", *tiles,
              "--subifd", "--bigtiff")
    cases.add("vips-deflate.tif", "vips", "tiffsave", cases.png, "OUT", "--compression", "deflate")
    cases.add("vips-cm.tif", "vips", "tiffsave", cases.png, "OUT", "--resunit", "cm", "--xres", "4",
              "--yres", "4")
    cases.add("vips.jpg", "vips", "jpegsave", cases.png, "OUT")
    cases.add("vips.png", "vips", "pngsave", cases.png, "OUT")


# A 32 x 24 user-unit drawing: at 96 dpi Inkscape exports it 32 x 24 pixels.
INKSCAPE_SVG = (
    '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="24" viewBox="0 0 32 24">'
    '<rect width="16" height="24" fill="#c03"/>'
    '<circle cx="24" cy="12" r="6" fill="#036" fill-opacity="0.5"/></svg>')
# (case name, export actions before export-do): each export keeps the settings of the ones
# before it, as Inkscape's actions do. Inkscape 1.2 writes the resolution as pHYs in metres.
INKSCAPE_EXPORTS = [
    ("inkscape-96.png", "export-dpi:96"),
    ("inkscape-72.5.png", "export-dpi:72.5"),
    ("inkscape-gray.png", "export-png-color-mode:Gray_8"),
    ("inkscape-rgba16-300.png", "export-png-color-mode:RGBA_16;export-dpi:300"),
    ("inkscape-background.png", "export-png-color-mode:RGB_8;export-background:#ffffff;"
     "export-background-opacity:1"),
]


def write_inkscape(cases):
    """Every export in one run of Inkscape (it takes about half a second to start), headless and
    with a private home and XDG folders, so that it reads and writes no user's settings. Its JPEG,
    TIFF and WebP outputs are Python extensions that crash Inkscape 1.2.2 when run from the
    command line, so PNG is what it exports there."""
    home = os.path.join(cases.folder, "inkscape-home")
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700)
    svg = cases.path("inkscape-drawing.svg")
    with open(svg, "w", encoding="utf-8") as drawing:
        drawing.write(INKSCAPE_SVG)
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY")}
    environment.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                       XDG_CACHE_HOME=os.path.join(home, "cache"),
                       XDG_DATA_HOME=os.path.join(home, "data"), XDG_RUNTIME_DIR=runtime)
    actions = ["export-type:png"]
    for name, settings in INKSCAPE_EXPORTS:
        actions += [settings, f"export-filename:{cases.path(name)}", "export-do"]
    result = subprocess.run(["inkscape", svg, f"--actions={';'.join(actions)}"],
                            capture_output=True, check=False, env=environment)
    for name, _ in INKSCAPE_EXPORTS:
        if not os.path.exists(cases.path(name)):
            raise RuntimeError(f"inkscape did not write {name}: "
                               f"{result.stderr.decode(errors='replace')}")
        cases.made[name] = cases.path(name)


def write_cases(folder, data):
    """{case name: path} of every picture the installed writers make."""
    cases = Cases(folder, data)
    write_pillow(cases)
    for writer, write in [("gm", write_graphicsmagick), (None, write_libjpeg),
                          ("convert", write_imagemagick), ("exiv2", write_exiv2),
                          ("exiftool", write_exiftool),
                          ("tiffcp", write_libtiff), ("vips", write_vips),
                          ("inkscape", write_inkscape)]:
        if writer is None or tool(writer):
            write(cases)
    return cases.made


def kind_of(path):
    with open(path, "rb") as picture:
        head = picture.read(4)
    if head.startswith(b"\x89PNG"):
        return "png"
    if head.startswith(b"\xff\xd8"):
        return "jpeg"
    return "tiff"


# ---- what the readers see: lists of (where, x dpi, y dpi, tolerance), None for nothing seen


def exiftool_occurrences(path):
    """{(group, tag): [values in file order]}: a group may hold a tag more than once (a main
    EXIF block and one inside Photoshop resources are both IFD0). exiftool's JSON keeps one
    value per key, so family 4 (`Copy1`, `Copy2`: a count per tag) tells the copies apart."""
    output = run("exiftool", "-j", "-n", "-a", "-G1:4", "-*Resolution*", "-PixelsPerUnitX",
                 "-PixelsPerUnitY", "-PixelUnits", path).stdout
    occurrences = {}
    for key, value in json.loads(output, object_pairs_hook=list)[0]:
        parts = key.split(":")
        if len(parts) > 1:
            occurrences.setdefault((parts[0], parts[-1]), []).append(value)
    return occurrences


def exiftool_unit_factor(group, unit):
    if group == "JFIF":
        return {1: 1.0, 2: INCHES_PER_CM}.get(unit), DPI_TOLERANCE_JFIF
    if group == "Photoshop":
        return 1.0, DPI_TOLERANCE_EXACT  # always held per inch
    return {2: 1.0, 3: INCHES_PER_CM}.get(2 if unit is None else unit), DPI_TOLERANCE_EXACT


def exiftool_groups(path, kind):
    tags = exiftool_occurrences(path)
    seen = []
    for index, x in enumerate(tags.get(("PNG-pHYs", "PixelsPerUnitX"), [])):
        if tags[("PNG-pHYs", "PixelUnits")][index] != 1:
            seen.append(("PNG-pHYs (aspect ratio only)", None, None, 0))
            continue
        y = tags[("PNG-pHYs", "PixelsPerUnitY")][index]
        seen.append(("PNG-pHYs", x * METRES_PER_INCH, y * METRES_PER_INCH, DPI_TOLERANCE_PHYS))
    for (group, name), xs in tags.items():
        if name != "XResolution" or (group == "IFD1" and kind != "tiff"):
            continue  # an EXIF block's IFD1 is its thumbnail's, which set leaves as documented
        ys = tags.get((group, "YResolution"), [])
        units = tags.get((group, "ResolutionUnit"), [])
        for index, x in enumerate(xs):
            where = group if len(xs) == 1 else f"{group} #{index + 1}"
            unit = units[index] if index < len(units) else None
            factor, tolerance = exiftool_unit_factor(group, unit)
            if index >= len(ys):
                seen.append((f"{where} (XResolution {x}, no YResolution)", None, None, 0))
            elif factor is None:
                seen.append((f"{where} (unit {unit})", None, None, 0))
            else:
                seen.append((where, float(x) * factor, float(ys[index]) * factor, tolerance))
    return seen or None


def kind_tolerance(kind):
    return {"jpeg": DPI_TOLERANCE_JFIF, "png": DPI_TOLERANCE_PHYS}.get(kind, DPI_TOLERANCE_EXACT)


def pillow_reads(path, kind):
    seen = []
    with Image.open(path) as image:
        for frame in range(getattr(image, "n_frames", 1) if kind == "tiff" else 1):
            image.seek(frame)
            dpi = image.info.get("dpi")
            if dpi:
                seen.append((f"frame {frame}", float(dpi[0]), float(dpi[1]), kind_tolerance(kind)))
    return seen or None


def imagemagick_reads(path, kind):
    result = run("identify", "-format", "%x %y %U\n", path)
    seen = []
    for page, line in enumerate(result.stdout.decode().splitlines()):
        x, y, unit = line.split()
        factor = {"PixelsPerInch": 1.0, "PixelsPerCentimeter": INCHES_PER_CM}.get(unit)
        if factor:
            seen.append((f"page {page}", float(x) * factor, float(y) * factor,
                         kind_tolerance(kind)))
    return seen or None


def graphicsmagick_reads(path, kind):
    result = run("gm", "identify", "-verbose", path)
    seen = []
    for line in result.stdout.decode(errors="replace").splitlines():
        name, _, value = line.strip().partition(": ")
        if name != "Resolution":
            continue
        numbers, _, unit = value.partition(" ")
        factor = {"pixels/inch": 1.0, "pixels/centimeter": INCHES_PER_CM}.get(unit)
        if factor:
            x, _, y = numbers.partition("x")
            seen.append((f"page {len(seen)}", float(x) * factor, float(y) * factor,
                         kind_tolerance(kind)))
    return seen or None


def vips_field(path, field):
    result = run("vipsheader", "-f", field, path)
    return result.stdout.decode().strip() if result.returncode == 0 else ""


def vips_reads(path, kind):
    if kind != "tiff":
        loads = [("", path)]
    else:
        pages = int(vips_field(path, "n-pages") or 1)
        subifds = int(vips_field(path, "n-subifds") or 0)
        loads = [(f"page {page}", f"{path}[page={page}]") for page in range(pages)]
        loads += [(f"subifd {level}", f"{path}[subifd={level}]") for level in range(subifds)]
    seen = []
    for where, load in loads:
        if kind == "png" and not vips_field(load, "resolution-unit") and \
                vips_field(load, "xres") == "2.834":
            continue  # vips gives this to a PNG without pHYs
        x, y = vips_field(load, "xres"), vips_field(load, "yres")
        if x and y:
            seen.append((where, float(x) * MM_PER_INCH, float(y) * MM_PER_INCH,
                         kind_tolerance(kind)))
    return seen or None


def rational(text):
    top, _, bottom = text.partition("/")
    return float(top) / float(bottom or 1)


def exiv2_reads(path, kind):
    values = {}
    for line in run("exiv2", "-PEXkv", path).stdout.decode(errors="replace").splitlines():
        key, _, value = line.partition(" ")
        values[key] = value.strip()
    seen = []
    for key, x in values.items():
        if not key.endswith(".XResolution"):
            continue
        group = key[: -len(".XResolution")]
        if group == "Exif.Thumbnail" and kind != "tiff":
            continue  # the EXIF thumbnail's, left as documented
        unit = values.get(f"{group}.ResolutionUnit", "2")
        factor = {"2": 1.0, "3": INCHES_PER_CM}.get(unit)
        y = values.get(f"{group}.YResolution")
        if y is None:
            seen.append((f"{group} (XResolution {x}, no YResolution)", None, None, 0))
        elif factor is None:
            seen.append((f"{group} (unit {unit})", None, None, 0))
        else:
            seen.append((group, rational(x) * factor, rational(y) * factor, DPI_TOLERANCE_EXACT))
    return seen or None


def tiffinfo_reads(path, kind):
    seen = []
    for line in run("tiffinfo", path).stdout.decode(errors="replace").splitlines():
        name, _, value = line.strip().partition(": ")
        if name != "Resolution":
            continue
        x, _, rest = value.partition(", ")
        y, _, unit = rest.partition(" ")
        factor = {"pixels/inch": 1.0, "pixels/cm": INCHES_PER_CM}.get(unit)
        where = f"directory {len(seen)}"
        seen.append((where, float(x) * factor, float(y) * factor, DPI_TOLERANCE_EXACT) if factor
                    else (where, None, None, 0))
    return seen or None


READERS = {
    "Pillow": pillow_reads,
    "ImageMagick": imagemagick_reads,
    "GraphicsMagick": graphicsmagick_reads,
    "vips": vips_reads,
    "exiv2": exiv2_reads,
    "tiffinfo": tiffinfo_reads,
}
# The kinds a reader is asked about: tiffinfo reads TIFF alone.
READER_KINDS = {"tiffinfo": ("tiff",)}
READER_TOOLS = {"ImageMagick": "identify", "GraphicsMagick": "gm", "vips": "vipsheader",
                "exiv2": "exiv2", "tiffinfo": "tiffinfo"}


# ---- the picture's own bytes


def png_image_data(data):
    chunks, offset = [], 8
    while offset + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[offset: offset + 8])
        if kind in (b"IDAT", b"fdAT"):
            chunks.append(data[offset + 8: offset + 8 + length])
        offset += 12 + length
    return chunks


def jpeg_image_data(data):
    """Every segment but APPn and COM, then every byte from the first SOS on."""
    kept, offset = [], 2
    while offset + 4 <= len(data) and data[offset] == 0xFF:
        marker = data[offset + 1]
        if marker == 0xDA:
            kept.append(data[offset:])
            break
        length = struct.unpack(">H", data[offset + 2: offset + 4])[0]
        if not (0xE0 <= marker <= 0xEF or marker == 0xFE):
            kept.append(data[offset: offset + 2 + length])
        offset += 2 + length
    return kept


TIFF_VALUE_SIZES = {1: ("B", 1), 3: ("H", 2), 4: ("I", 4), 13: ("I", 4), 16: ("Q", 8),
                    18: ("Q", 8)}
TIFF_DATA_TAGS = [(273, 279), (324, 325)]  # StripOffsets/StripByteCounts, TileOffsets/Counts
TIFF_SUBIFDS_TAG = 330


def tiff_image_data(data):
    """The strips and tiles of every directory, pages in order, each page's SubIFDs after it."""
    order = "<" if data[:2] == b"II" else ">"
    big = struct.unpack(order + "H", data[2:4])[0] == 43
    count_format, entry_size, word = ("Q", 20, 8) if big else ("H", 12, 4)
    first = struct.unpack(order + ("Q" if big else "I"), data[(8 if big else 4):][:word])[0]

    def directory(offset):
        count = struct.unpack(order + count_format, data[offset: offset + struct.calcsize(
            count_format)])[0]
        start = offset + struct.calcsize(count_format)
        tags = {}
        for index in range(count):
            entry = data[start + index * entry_size: start + (index + 1) * entry_size]
            tag, kind = struct.unpack(order + "HH", entry[:4])
            number = struct.unpack(order + ("Q" if big else "I"), entry[4: 4 + word])[0]
            if kind not in TIFF_VALUE_SIZES:
                continue
            letter, size = TIFF_VALUE_SIZES[kind]
            where = 4 + word
            if number * size <= word:
                raw = entry[where: where + number * size]
            else:
                at = struct.unpack(order + ("Q" if big else "I"), entry[where: where + word])[0]
                raw = data[at: at + number * size]
            tags[tag] = list(struct.unpack(order + letter * number, raw))
        end = start + count * entry_size
        following = struct.unpack(order + ("Q" if big else "I"), data[end: end + word])[0]
        return tags, following

    blobs, offset, seen = [], first, set()
    pending = []
    while offset and offset not in seen:
        seen.add(offset)
        tags, offset = directory(offset)
        pending.append(tags)
        for sub in tags.get(TIFF_SUBIFDS_TAG, []):
            pending.append(directory(sub)[0])
    for tags in pending:
        for offsets_tag, counts_tag in TIFF_DATA_TAGS:
            for at, size in zip(tags.get(offsets_tag, []), tags.get(counts_tag, [])):
                blobs.append(data[at: at + size])
    return blobs


IMAGE_DATA = {"png": png_image_data, "jpeg": jpeg_image_data, "tiff": tiff_image_data}

# Each kind's own checker: chunk CRCs and order, a full decode, every directory and its data.
VALIDATORS = {"png": ["pngcheck", "-q"], "jpeg": ["jpeginfo", "-c"], "tiff": ["tiffinfo", "-D"]}


def validator_complaint(path, kind):
    """What the kind's own checker says is wrong with the file, or None (also when it is not
    installed)."""
    command = VALIDATORS[kind]
    if not tool(command[0]):
        return None
    result = run(*command, path)
    complaint = (result.stdout + result.stderr).decode(errors="replace").strip()
    if result.returncode != 0 or (kind == "tiff" and result.stderr):
        return " ".join(complaint.replace(path, "FILE").split())
    return None


def decoded_pixels(path):
    try:
        with Image.open(path) as image:
            frames = []
            for frame in range(getattr(image, "n_frames", 1)):
                image.seek(frame)
                frames.append(image.convert("RGBA").tobytes())
            return frames
    except (OSError, ValueError):
        return [run("convert", path, "-depth", "8", "rgba:-").stdout]


# ---- the checks: each gives (key, status, message), status "pass", "fail" or "n/a"


def off_target(seen, want_x, want_y):
    """[(where, text)] of the entries of a reader's list that do not hold the target."""
    wrong = []
    for where, x, y, tolerance in seen:
        if x is None:
            wrong.append((where, where))
        elif abs(x - want_x) > tolerance or abs(y - want_y) > tolerance:
            wrong.append((where, f"{where} {x:g} x {y:g}"))
    return wrong


def reader_results(key, reader, seen, want):
    """One fault per place the reader reads otherwise (so that a known one hides no other),
    or one pass."""
    wrong = off_target(seen, *want)
    if not wrong:
        return [(f"{key}:{reader}", "pass", "")]
    return [(f"{key}:{reader}:{where}", "fail", f"{reader} reads {text} (all: {seen_text(seen)})")
            for where, text in wrong]


def seen_text(seen):
    return "nothing" if seen is None else ", ".join(
        where if x is None else f"{where} {x:g} x {y:g}" for where, x, y, _ in seen)


def read_or_refuse(read, path, kind):
    """The reader's list, or why it cannot open the file."""
    try:
        return read(path, kind)
    except (OSError, ValueError, SyntaxError) as error:
        return f"{type(error).__name__}: {error}"


def check_readers(key, path, kind, before, want):
    results = []
    groups = exiftool_groups(path, kind)
    if groups is None:
        results.append((f"{key}:exiftool", "fail", "exiftool lists no resolution"))
    else:
        results += reader_results(key, "exiftool", groups, want)
    for reader, read in READERS.items():
        if reader not in before:
            continue
        seen = read_or_refuse(read, path, kind)
        if isinstance(seen, str) or isinstance(before[reader], str):
            status = "n/a" if isinstance(before[reader], str) else "fail"
            results.append((f"{key}:{reader}", status, f"{reader} cannot open the copy "
                            f"({seen}) nor the input ({before[reader]})" if status == "n/a" else
                            f"{reader} cannot open the copy: {seen}"))
            continue
        if seen is None:
            status = "n/a" if before[reader] is None else "fail"
            results.append((f"{key}:{reader}", status,
                            f"{reader} sees no resolution (in the input: "
                            f"{seen_text(before[reader])})"))
            continue
        results += reader_results(key, reader, seen, want)
    return results


def file_bytes(path):
    with open(path, "rb") as stream:
        return stream.read()


def check_property(cli, key, copy, argument, want):
    """`info --json` reads the copy, `check` at the target passes it, a second set keeps it."""
    results = []
    info = run(cli, "info", "--json", copy)
    try:
        readable = info.returncode == 0 and all(
            "error" not in json.loads(line) for line in info.stdout.decode().splitlines() if line)
    except ValueError:
        readable = False
    results.append((f"{key}:info", "pass" if readable else "fail",
                    f"info cannot read the copy: {info.stdout.decode()} {info.stderr.decode()}"))
    bounds = ["--min-dpi", f"{min(want):g}", "--max-dpi", f"{max(want):g}"]
    checked = run(cli, "check", *bounds, copy)
    results.append((f"{key}:check", "pass" if checked.returncode == 0 else "fail",
                    f"check {' '.join(bounds)} fails the copy: "
                    f"{checked.stdout.decode().strip()} {checked.stderr.decode().strip()}"))
    again = copy + ".again"
    second = run(cli, "set", "--dpi", argument, "-o", again, copy)
    same = second.returncode == 0 and os.path.exists(again) and \
        file_bytes(again) == file_bytes(copy)
    results.append((f"{key}:set-again", "pass" if same else "fail",
                    f"a second set changed the bytes (exit {second.returncode}: "
                    f"{second.stderr.decode().strip()})"))
    return results


def tiff_store_print_sizes(cli, key, copy):
    """Each TIFF page and SubIFD store of `info --json` gives its own directory's pixel size (as
    vips loads that page or pyramid level), a label naming page and level, and the print size of
    that size at its resolution."""
    info = run(cli, "info", "--json", copy)
    try:
        stores = json.loads(info.stdout.decode())["stores"]
    except (ValueError, KeyError):
        return [(f"{key}:print-size", "fail", f"info cannot read the copy: {info.stderr}")]
    wrong = []
    for store in stores:
        if store["store"] not in ("tiff-page", "tiff-subifd"):
            continue
        page, level = store["page"], store.get("subifd")
        load, label = f"{copy}[page={page}]", f"tiff-page {page + 1}"
        if store["store"] == "tiff-subifd":
            load = f"{copy}[page={page},subifd={level}]"
            label = f"tiff-subifd {level + 1} of page {page + 1}"
        width, height = vips_field(load, "width"), vips_field(load, "height")
        size = store["printSize"] or {}
        seen = (store.get("label"), store.get("width"), store.get("height"),
                size.get("widthInches"), size.get("heightInches"))
        want = (label, int(width or -1), int(height or -1),
                round(int(width or -1) / store["dpiX"], 3),
                round(int(height or -1) / store["dpiY"], 3))
        if seen != want:
            wrong.append(f"{label}: info says {seen}, vips {want}")
    return [(f"{key}:print-size", "fail" if wrong else "pass", "; ".join(wrong))]


def check_case(cli, name, path, work, before):
    kind = kind_of(path)
    with open(path, "rb") as picture:
        data_before = IMAGE_DATA[kind](picture.read())
    pixels_before = decoded_pixels(path)
    complaint_before = validator_complaint(path, kind)
    results = []
    for argument, want_x, want_y in TARGETS:
        key = f"{name}@{argument}"
        copy = os.path.join(work, f"set-{argument}-{name}")
        result = run(cli, "set", "--dpi", argument, "-o", copy, path)
        if result.returncode != 0:
            error = result.stderr.decode(errors="replace").strip()
            expected = EXPECTED_REFUSALS.get(name)
            if expected is None or expected not in error:
                results.append((f"{key}:set", "fail", f"set refuses it: {error}"))
                continue
            bounds = ["--min-dpi", str(min(want_x, want_y)), "--max-dpi", str(max(want_x, want_y))]
            gate = run(cli, "check", *bounds, path)
            results.append((f"{key}:refused", "pass" if gate.returncode != 0 else "fail",
                            "set refuses it, but check passes it"))
            continue
        results += check_readers(key, copy, kind, before, (want_x, want_y))
        same_pixels = decoded_pixels(copy) == pixels_before
        results.append((f"{key}:pixels", "pass" if same_pixels else "fail",
                        "the decoded pixels changed"))
        with open(copy, "rb") as picture:
            same_data = IMAGE_DATA[kind](picture.read()) == data_before
        results.append((f"{key}:image-data", "pass" if same_data else "fail",
                        f"the {kind}'s compressed data changed"))
        complaint = validator_complaint(copy, kind)
        checker = VALIDATORS[kind][0]
        if complaint_before is not None:
            results.append((f"{key}:{checker}", "n/a", f"{checker} refuses the input too: "
                            f"{complaint_before}"))
        else:
            results.append((f"{key}:{checker}", "fail" if complaint else "pass",
                            f"{checker} refuses the copy: {complaint}"))
        results += check_property(cli, key, copy, argument, (want_x, want_y))
        if kind == "tiff" and tool("vipsheader"):
            results += tiff_store_print_sizes(cli, key, copy)
    return results


# ---- files cut short: set --allow-cut-short sets a cut in the picture data and refuses others

# Writers' pictures cut at several points each (those present where the writer is installed).
CUT_CASES = ["pillow-exif-96.jpg", "cjpeg-progressive.jpg", "im-cmyk.jpg", "exiv2-xmp.jpg",
             "gm.jpg", "exiv2-raw-profile.png", "pillow-compressed-xmp.png", "pillow-apng.png",
             "inkscape-96.png", "im-interlaced.png", "pillow-raw.tif", "pillow-tiff_lzw.tif",
             "exiv2-xmp.tif", "im-from-psd.tif", "vips-deflate.tif", "tiffcp-lzw.tif", "im-none.tif"]
CUT_TARGET = ("300x150", 300.0, 150.0)
TIFF_TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8,
                   13: 4, 16: 8, 17: 8, 18: 8}
TIFF_DIRECTORY_TAGS = (330, 34665, 34853, 40965)


def tiff_structure(data):
    """(end of the last directory or value, [(start, end)] of the strips and tiles)."""
    order = "<" if data[:2] == b"II" else ">"
    big = struct.unpack(order + "H", data[2:4])[0] == 43
    count_format, entry_size, word, link = ("Q", 20, 8, "Q") if big else ("H", 12, 4, "I")
    structure_end, pieces, pending, seen = 16 if big else 8, [], [], set()
    pending.append(struct.unpack(order + link, data[(8 if big else 4):][:word])[0])
    while pending:
        offset = pending.pop()
        if not offset or offset in seen:
            continue
        seen.add(offset)
        count = struct.unpack(order + count_format, data[offset: offset + struct.calcsize(
            count_format)])[0]
        start = offset + struct.calcsize(count_format)
        end = start + count * entry_size
        structure_end = max(structure_end, end + word)
        tags = {}
        for index in range(count):
            entry = data[start + index * entry_size: start + (index + 1) * entry_size]
            tag, kind = struct.unpack(order + "HH", entry[:4])
            number = struct.unpack(order + link, entry[4: 4 + word])[0]
            size = TIFF_TYPE_SIZES.get(kind, 1) * number
            at = 4 + word
            if size > word:
                value = struct.unpack(order + link, entry[at: at + word])[0]
                structure_end = max(structure_end, value + size)
                raw = data[value: value + size]
            else:
                raw = entry[at: at + size]
            if kind in TIFF_VALUE_SIZES:
                letter = TIFF_VALUE_SIZES[kind][0]
                tags[tag] = list(struct.unpack(order + letter * number, raw[: number *
                                               TIFF_VALUE_SIZES[kind][1]]))
        pending.append(struct.unpack(order + link, data[end: end + word])[0])
        for tag in TIFF_DIRECTORY_TAGS:
            pending += tags.get(tag, [])
        for offsets_tag, counts_tag in TIFF_DATA_TAGS:
            pieces += [(at, at + size) for at, size in zip(tags.get(offsets_tag, []),
                                                           tags.get(counts_tag, [])) if size]
    return structure_end, pieces


def png_chunks(data):
    offset, chunks = 8, []
    while offset + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[offset: offset + 8])
        chunks.append((offset, kind, length))
        offset += 12 + length
    return chunks


def cut_points(data, kind):
    """[(where, cut size, set reads it up to the cut, where the picture data starts)]."""
    if kind == "jpeg":
        scan = len(data) - len(jpeg_image_data(data)[-1])
        header_end = scan + 2 + struct.unpack(">H", data[scan + 2: scan + 4])[0]
        return [("in the segments before the scan", scan // 2, False, scan),
                ("in the scan's header", scan + 3, False, scan),
                ("right after the scan's header", header_end, True, scan),
                ("in the scans", (header_end + len(data)) // 2, True, scan),
                ("inside the EOI", len(data) - 1, True, scan)]
    if kind == "png":
        chunks = png_chunks(data)
        data_chunks = [chunk for chunk in chunks if chunk[1] in (b"IDAT", b"fdAT")]
        first, last = data_chunks[0], data_chunks[-1]
        return [("in IHDR", 20, False, first[0]),
                ("in the first IDAT's header", first[0] + 6, False, first[0]),
                ("in the first IDAT's data", first[0] + 8 + first[2] // 2, True, first[0]),
                ("right after the last image data chunk", last[0] + 12 + last[2], True,
                 first[0]),
                ("in IEND", len(data) - 3, False, first[0])]
    structure_end, pieces = tiff_structure(data)
    last_start, last_end = max(pieces, key=lambda piece: piece[1])
    points = [("in the first directory", struct.unpack(
        ("<" if data[:2] == b"II" else ">") + "I", data[4:8])[0] + 5, False, len(data))]
    if last_end > structure_end and last_end <= len(data):
        start = max(structure_end, last_start)
        points.append(("in the last strip or tile, after every directory and value",
                       (start + last_end) // 2, True, start))
    else:
        points.append(("in the last strip or tile, before a directory or value",
                       (last_start + last_end) // 2, False, len(data)))
    return points


def cut_property(cli, key, copy, argument, want):
    """What issue 22 asks of set's output, for an output cut as its input is: `info` and `check`
    report it cut short, `set` refuses it without the option, and with the option sets it to the
    same bytes again."""
    results = []
    info = run(cli, "info", copy)
    results.append((f"{key}:info", "pass" if info.returncode != 0 and b"is cut short" in
                    info.stderr else "fail", f"info does not say the copy is cut short: "
                    f"{info.stdout.decode()} {info.stderr.decode()}"))
    bounds = ["--min-dpi", f"{min(want):g}", "--max-dpi", f"{max(want):g}"]
    checked = run(cli, "check", *bounds, copy)
    results.append((f"{key}:check", "pass" if checked.returncode != 0 and b"is cut short" in
                    checked.stdout else "fail", f"check does not fail the copy as cut short: "
                    f"{checked.stdout.decode().strip()}"))
    plain = run(cli, "set", "--dpi", argument, "-o", copy + ".plain", copy)
    results.append((f"{key}:set-refuses", "pass" if plain.returncode != 0 and b"is cut short" in
                    plain.stderr else "fail", "set without --allow-cut-short takes the copy"))
    again = copy + ".again"
    second = run(cli, "set", "--allow-cut-short", "--dpi", argument, "-o", again, copy)
    same = second.returncode == 0 and os.path.exists(again) and \
        file_bytes(again) == file_bytes(copy)
    results.append((f"{key}:set-again", "pass" if same else "fail",
                    f"a second set changed the bytes (exit {second.returncode}: "
                    f"{second.stderr.decode().strip()})"))
    return results


def check_cut_point(cli, key, cut, kind, point):
    """One cut of one picture: set --allow-cut-short reads it up to the cut or refuses it."""
    where, size, readable, picture_start = point
    argument, want_x, want_y = CUT_TARGET
    copy = cut + ".set"
    result = run(cli, "set", "--allow-cut-short", "--dpi", argument, "-o", copy, cut)
    error = result.stderr.decode(errors="replace").strip()
    if not readable:
        # A TIFF directory past the end is a damaged file, the rest of a cut a file cut short.
        refused = result.returncode != 0 and ("is cut short" in error or "is damaged" in error)
        gate = run(cli, "check", "--min-dpi", "1", cut)
        return [(f"{key}:refused", "pass" if refused and gate.returncode != 0 else "fail",
                 f"set --allow-cut-short does not refuse a cut {where}, or check passes it: "
                 f"{error} {result.stdout.decode().strip()} {gate.stdout.decode().strip()}")]
    if result.returncode != 0 and kind == "tiff" and "would add bytes at its end" in error:
        return [(f"{key}:set", "n/a", f"set --allow-cut-short refuses a TIFF whose directory or "
                 f"value it would write anew at the end: {error}")]
    if result.returncode != 0:
        return [(f"{key}:set", "fail", f"set --allow-cut-short refuses a cut {where}: {error}")]
    results = [(f"{key}:report", "pass" if b"cut short" in result.stdout else "fail",
                f"the report does not say the input is cut short: {result.stdout.decode()}")]
    before, after = file_bytes(cut), file_bytes(copy)
    kept = len(after) >= len(before) and after[len(after) - (len(before) - picture_start):] == \
        before[picture_start:]
    results.append((f"{key}:picture-data", "pass" if kept else "fail",
                    "the copy does not end with the input's picture data as it is"))
    groups = exiftool_groups(copy, kind)
    results += reader_results(key, "exiftool", groups or [("nothing", None, None, 0)],
                              (want_x, want_y))
    pillow = read_or_refuse(pillow_reads, copy, kind)
    if not isinstance(pillow, str) and pillow:
        results += reader_results(key, "Pillow", pillow, (want_x, want_y))
    results += cut_property(cli, key, copy, argument, (want_x, want_y))
    return results


def check_cuts(cli, name, path, work):
    """Every cut point of one picture."""
    kind = kind_of(path)
    data = file_bytes(path)
    results = []
    for index, point in enumerate(cut_points(data, kind)):
        cut = os.path.join(work, f"cut-{index}-{name}")
        with open(cut, "wb") as stream:
            stream.write(data[: point[1]])
        key = f"{name} cut {point[0]} ({point[1]} of {len(data)} bytes)"
        results += check_cut_point(cli, key, cut, kind, point)
    return results


def check_fixture(cli, data, relative, work):
    """Issue 22's property on one file of the test data; a refusal by set is no fault."""
    results, refusals = [], []
    flat = relative.replace(os.sep, "-")
    for argument, want_x, want_y in TARGETS:
        key = f"data/{relative}@{argument}"
        copy = os.path.join(work, f"data-{argument}-{flat}")
        result = run(cli, "set", "--dpi", argument, "-o", copy, os.path.join(data, relative))
        if result.returncode != 0:
            reason = result.stderr.decode(errors="replace").strip().splitlines()
            refusals.append((relative, argument, reason[0] if reason else f"exit "
                             f"{result.returncode}"))
            continue
        results += check_property(cli, key, copy, argument, (want_x, want_y))
    return results, refusals


def readers_before(path):
    """What each installed reader that reads this kind sees in the input."""
    kind = kind_of(path)
    return {reader: read_or_refuse(read, path, kind) for reader, read in READERS.items()
            if (reader not in READER_TOOLS or tool(READER_TOOLS[reader]))
            and kind in READER_KINDS.get(reader, (kind,))}


def fixtures(data):
    for folder, _, names in os.walk(data):
        for name in names:
            if not name.endswith(".md"):
                yield os.path.relpath(os.path.join(folder, name), data)


def expected_reason(key):
    for pattern, reason in EXPECTED_FAULTS.items():
        if fnmatch.fnmatchcase(key, pattern):
            return reason
    return None


def report(results, refusals):
    counts = {"pass": 0, "fail": 0, "n/a": 0, "expected": 0}
    for key, status, message in sorted(results):
        reason = expected_reason(key)
        if status == "fail" and reason:
            counts["expected"] += 1
            print(f"expected fault {key}: {message} [{reason}]")
        elif status == "fail":
            counts["fail"] += 1
            print(f"FAULT {key}: {message}")
        elif status == "n/a":
            counts["n/a"] += 1
            print(f"not applicable {key}: {message}")
        else:
            counts["pass"] += 1
            if reason:
                print(f"fixed now, take out of EXPECTED_FAULTS: {key}")
    for relative, argument, reason in sorted(refusals):
        print(f"set refuses data/{relative} at {argument}: {reason}")
    print(f"{counts['expected']} expected faults, {counts['n/a']} not applicable, "
          f"{len(refusals)} refusals in the test data")
    print(f"{counts['pass']} passed, {counts['fail']} failed")
    return 1 if counts["fail"] else 0


def main():
    cli, data, work = sys.argv[1:4]
    cli = os.path.abspath(cli)
    shutil.rmtree(work, ignore_errors=True)
    inputs = os.path.join(work, "inputs")
    os.makedirs(inputs)
    cases = write_cases(inputs, data)
    results, refusals = [], []
    # Processes, not threads: Pillow's libtiff decoder closes descriptors that another thread may
    # by then have been given.
    with concurrent.futures.ProcessPoolExecutor(max_workers=min(8, os.cpu_count() or 2)) as pool:
        befores = dict(zip(cases, pool.map(readers_before, cases.values())))
        jobs = [pool.submit(check_case, cli, name, path, work, befores[name])
                for name, path in cases.items()]
        sweeps = [pool.submit(check_fixture, cli, data, relative, work)
                  for relative in fixtures(data)]
        jobs += [pool.submit(check_cuts, cli, name, cases[name], work)
                 for name in CUT_CASES if name in cases]
        for job in jobs:
            results += job.result()
        for sweep in sweeps:
            found, refused = sweep.result()
            results += found
            refusals += refused
    return report(results, refusals)


if __name__ == "__main__":
    sys.exit(main())
