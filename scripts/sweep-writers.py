#!/usr/bin/python3
"""A manual sweep of bmpdpi-cli over files from many writers and layouts, checked by other programs.

    scripts/sweep-writers.py [--cli PATH] [--work DIR] [--only SUBSTRING] [--keep]

Writes PNG, JPEG, TIFF and BMP files with ImageMagick, Pillow, exiftool, exiv2, vips and libtiff's
tools in many odd-but-valid layouts, then for each file and each resolution asked (300 dpi,
72.5 dpi, 300 x 150 dpi, 118 dpcm, a 10 cm print width):

- `info`, `info --json` and `set -o` succeed, and `check --min-dpi` passes on the copy;
- Pillow, ImageMagick, exiftool (every group it knows), vips and the command itself read the
  asked resolution from the copy;
- every byte outside the resolution stores is the input's: the same metadata tags besides the
  resolution (exiftool), the same segments or chunks besides the stores, the same image data
  (JPEG from SOS on, PNG's IDAT chunks, TIFF strips and tiles, BMP pixels);
- `exiftool -validate`, pngcheck, jpeginfo and djpeg report nothing the input did not have;
- the copy decodes to the input's pixels, and a second `set` changes nothing.

Prints one line per fault and a summary; exits 1 if any fault was found. Not part of CI (it
takes a few minutes). Needs the packages of `scripts/install-deps.sh test`.
"""

import argparse
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import warnings
import zlib

from PIL import Image, PngImagePlugin

TOLERANCE_DPI = 0.06
INCHES_PER_CM = 2.54
RESOLUTION_TAGS = {"XResolution", "YResolution", "ResolutionUnit", "PixelsPerUnitX",
                   "PixelsPerUnitY", "PixelUnits", "PixelsPerMeterX", "PixelsPerMeterY",
                   "JFIFVersion", "DisplayedUnitsX", "DisplayedUnitsY", "ImageSize",
                   "Megapixels", "XMPToolkit", "CurrentIPTCDigest", "Warning", "Validate"}


def run(*command, stdin=None):
    return subprocess.run([str(part) for part in command], capture_output=True, input=stdin,
                          check=False)


# ---------------------------------------------------------------------------------------------
# Writers


def gradient(size=(48, 32), mode="RGB"):
    base = Image.linear_gradient("L").resize(size)
    if mode == "L":
        return base
    rgb = Image.merge("RGB", (base, base.rotate(90).resize(size), base.transpose(0)))
    return rgb.convert(mode) if mode != "RGB" else rgb


def exif_bytes(order="<", resolution=(72, 1), unit=2, with_ifd1=False, extra=True):
    """A TIFF-structured EXIF block (without the "Exif\\0\\0" head), by Pillow's Exif class."""
    exif = Image.Exif()
    exif[282] = resolution[0] / resolution[1]
    exif[283] = resolution[0] / resolution[1]
    if unit is not None:
        exif[296] = unit
    if extra:
        exif[271] = "SweepCam"
        exif[305] = "sweep-writers"
    exif.endian = order
    return exif.tobytes()[len(b"Exif\0\0"):]


def photoshop_resolution_block(dpi=72):
    fixed = int(dpi * 65536)
    info = struct.pack(">IHHIHH", fixed, 1, 1, fixed, 1, 1)
    resource = b"8BIM" + struct.pack(">H", 0x03ED) + b"\0\0" + struct.pack(">I", len(info)) + info
    caption = b"8BIM" + struct.pack(">H", 0x0404) + b"\0\0" + struct.pack(">I", 6) + \
        b"\x1c\x02\x00\x00\x00\x00"
    return b"Photoshop 3.0\0" + caption + resource


def insert_segment(jpeg, marker, payload, after_soi=True):
    segment = bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload
    if after_soi:
        return jpeg[:2] + segment + jpeg[2:]
    # after the last APPn
    position = 2
    while jpeg[position + 1] in range(0xE0, 0xF0):
        position += 2 + struct.unpack(">H", jpeg[position + 2:position + 4])[0]
    return jpeg[:position] + segment + jpeg[position:]


def strip_app0(jpeg):
    if jpeg[2:4] == b"\xff\xe0":
        length = struct.unpack(">H", jpeg[4:6])[0]
        return jpeg[:2] + jpeg[4 + length:]
    return jpeg


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_chunks(data):
    position = 8
    while position + 12 <= len(data):
        length = struct.unpack(">I", data[position:position + 4])[0]
        yield data[position + 4:position + 8], data[position:position + 12 + length]
        position += 12 + length


def png_insert_before(data, before_kind, chunk):
    out = bytearray(data[:8])
    inserted = False
    for kind, raw in png_chunks(data):
        if kind == before_kind and not inserted:
            out += chunk
            inserted = True
        out += raw
    return bytes(out)


def png_split_idat(data, piece):
    """Re-cuts the IDAT stream into chunks of piece bytes (a 1-byte piece: many tiny chunks)."""
    stream = b"".join(raw[8:-4] for kind, raw in png_chunks(data) if kind == b"IDAT")
    out = bytearray(data[:8])
    done = False
    for kind, raw in png_chunks(data):
        if kind == b"IDAT":
            if not done:
                for start in range(0, len(stream), piece):
                    out += png_chunk(b"IDAT", stream[start:start + piece])
                done = True
            continue
        out += raw
    return bytes(out)


def xmp_packet(dpi="72", unit="2", form="attributes", padding=2048, wrapper=True):
    if form == "attributes":
        body = (f'<rdf:Description rdf:about="" xmlns:tiff="http://ns.adobe.com/tiff/1.0/" '
                f'tiff:XResolution="{dpi}/1" tiff:YResolution="{dpi}/1" '
                f'tiff:ResolutionUnit="{unit}"/>')
    else:
        body = ('<rdf:Description rdf:about="" xmlns:tiff="http://ns.adobe.com/tiff/1.0/">'
                f'<tiff:XResolution>{dpi}/1</tiff:XResolution>'
                f'<tiff:YResolution>{dpi}/1</tiff:YResolution>'
                f'<tiff:ResolutionUnit>{unit}</tiff:ResolutionUnit></rdf:Description>')
    rdf = ('<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF '
           'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">' + body +
           '</rdf:RDF></x:xmpmeta>')
    if not wrapper:
        return rdf.encode()
    pad = ("\n" + " " * 99) * (padding // 100)
    return ('<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>' + rdf + pad +
            '<?xpacket end="w"?>').encode()


def srgb_profile():
    from PIL import ImageCms
    return ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()


EXIF = b"Exif\0\0"
XMP_HEAD = b"http://ns.adobe.com/xap/1.0/\0"


class Writers:
    def __init__(self, folder):
        self.folder = folder
        self.made = []

    def path(self, name):
        return os.path.join(self.folder, name)

    def icc_path(self):
        path = self.path("srgb.icc.data")
        with open(path, "wb") as out:
            out.write(srgb_profile())
        return path

    def keep(self, name):
        self.made.append(name)

    def magick(self, name, *options, source=("-size", "48x32", "gradient:red-blue")):
        if run("convert", *source, *options, self.path(name)).returncode == 0:
            self.keep(name)

    def pillow(self, name, image, **options):
        image.save(self.path(name), **options)
        self.keep(name)

    def raw(self, name, data):
        with open(self.path(name), "wb") as out:
            out.write(data)
        self.keep(name)

    def derived(self, name, source, *command):
        """Copies source to name, then runs command with {} standing for the copy."""
        shutil.copy(self.path(source), self.path(name))
        result = run(*[self.path(name) if part == "{}" else part for part in command])
        if result.returncode == 0 and os.path.exists(self.path(name)):
            self.keep(name)
        else:
            print(f"(writer failed for {name}: {result.stderr.decode(errors='replace')[:200]})")

    def pillow_bytes(self, image, **options):
        buffer = io.BytesIO()
        image.save(buffer, **options)
        return buffer.getvalue()


def write_jpegs(w):
    w.magick("im-jfif72.jpg", "-units", "PixelsPerInch", "-density", "72")
    w.magick("im-jfif-cm.jpg", "-units", "PixelsPerCentimeter", "-density", "28")
    w.magick("im-undefined-units.jpg", "-units", "Undefined", "-density", "72")
    w.magick("im-progressive.jpg", "-interlace", "Plane", "-units", "PixelsPerInch",
             "-density", "200")
    w.magick("im-cmyk.jpg", "-colorspace", "CMYK", "-units", "PixelsPerInch", "-density", "96")
    w.magick("im-gray.jpg", "-colorspace", "Gray", "-density", "96")
    w.magick("im-nodensity.jpg")
    w.magick("im-sampling444.jpg", "-sampling-factor", "1x1", "-density", "150")
    w.magick("im-restart.jpg", "-define", "jpeg:restart-interval=1", "-density", "72")
    w.magick("im-arith.jpg", "-define", "jpeg:arithmetic-coding=true", "-density", "72")
    w.magick("im-icc.jpg", "-profile", w.icc_path(), "-density", "72")
    w.magick("im-comment.jpg", "-comment", "hello", "-density", "72")
    w.magick("im-strip.jpg", "-strip")

    image = gradient()
    w.pillow("pil-plain.jpg", image)
    w.pillow("pil-dpi300.jpg", image, dpi=(300, 300))
    w.pillow("pil-dpi-uneven.jpg", image, dpi=(300, 150))
    w.pillow("pil-progressive.jpg", image, progressive=True, dpi=(96, 96))
    w.pillow("pil-sub420.jpg", image, subsampling=2, dpi=(72, 72))
    w.pillow("pil-sub444.jpg", image, subsampling=0)
    w.pillow("pil-optimize.jpg", image, optimize=True, dpi=(72, 72))
    w.pillow("pil-cmyk.jpg", image.convert("CMYK"), dpi=(72, 72))
    w.pillow("pil-gray.jpg", image.convert("L"), dpi=(72, 72))
    w.pillow("pil-exif-le.jpg", image, exif=EXIF + exif_bytes("<"))
    w.pillow("pil-exif-be.jpg", image, exif=EXIF + exif_bytes(">"))
    w.pillow("pil-exif-be-dpi.jpg", image, exif=EXIF + exif_bytes(">", (150, 1)), dpi=(72, 72))
    w.pillow("pil-exif-nounit.jpg", image, exif=EXIF + exif_bytes("<", unit=None))
    w.pillow("pil-exif-cm.jpg", image, exif=EXIF + exif_bytes("<", (28, 1), unit=3))
    w.pillow("pil-exif-frac.jpg", image, exif=EXIF + exif_bytes("<", (145, 2)))
    w.pillow("pil-exif-bare.jpg", image, exif=EXIF + exif_bytes("<", extra=False))
    profile = srgb_profile()
    w.pillow("pil-icc.jpg", image, icc_profile=profile, dpi=(72, 72))
    w.pillow("pil-icc-exif.jpg", image, icc_profile=profile, exif=EXIF + exif_bytes(">"))
    # A big ICC profile split over several APP2 segments.
    w.pillow("pil-icc-multi.jpg", image, icc_profile=profile * 30, dpi=(72, 72))

    plain = w.pillow_bytes(image, format="JPEG", dpi=(72, 72))
    no_jfif = strip_app0(plain)
    w.raw("raw-no-jfif.jpg", no_jfif)
    w.raw("raw-exif-only.jpg", insert_segment(no_jfif, 0xE1, b"Exif\0\0" + exif_bytes(">")))
    w.raw("raw-xmp-only.jpg", insert_segment(no_jfif, 0xE1, XMP_HEAD + xmp_packet()))
    w.raw("raw-xmp-elements.jpg",
          insert_segment(plain, 0xE1, XMP_HEAD + xmp_packet(form="elements"), after_soi=False))
    w.raw("raw-xmp-nopad.jpg",
          insert_segment(plain, 0xE1, XMP_HEAD + xmp_packet(padding=0), after_soi=False))
    w.raw("raw-xmp-nowrapper.jpg",
          insert_segment(plain, 0xE1, XMP_HEAD + xmp_packet(wrapper=False), after_soi=False))
    w.raw("raw-xmp-cm.jpg",
          insert_segment(plain, 0xE1, XMP_HEAD + xmp_packet("28", "3"), after_soi=False))
    w.raw("raw-photoshop.jpg",
          insert_segment(plain, 0xED, photoshop_resolution_block(), after_soi=False))
    w.raw("raw-photoshop-only.jpg", insert_segment(no_jfif, 0xED, photoshop_resolution_block()))
    w.raw("raw-exif-before-jfif.jpg",
          insert_segment(plain, 0xE1, b"Exif\0\0" + exif_bytes("<")))
    w.raw("raw-jfxx.jpg", insert_segment(plain, 0xE0, b"JFXX\0\x13" + b"\0" * 0, False))
    w.raw("raw-fill-bytes.jpg", plain[:2] + b"\xff\xff" + plain[2:])
    all_stores = insert_segment(plain, 0xE1, b"Exif\0\0" + exif_bytes(">"), after_soi=False)
    all_stores = insert_segment(all_stores, 0xE1, XMP_HEAD + xmp_packet(), after_soi=False)
    all_stores = insert_segment(all_stores, 0xED, photoshop_resolution_block(), after_soi=False)
    w.raw("raw-all-stores.jpg", all_stores)

    w.derived("et-exif.jpg", "pil-plain.jpg", "exiftool", "-q", "-overwrite_original",
              "-EXIF:XResolution=150", "-EXIF:YResolution=150", "-EXIF:ResolutionUnit=inches",
              "-Make=Sweep", "{}")
    w.derived("et-exif-mm.jpg", "pil-plain.jpg", "exiftool", "-q", "-overwrite_original",
              "-ExifByteOrder=MM", "-EXIF:XResolution=150", "-EXIF:YResolution=150",
              "-EXIF:ResolutionUnit=cm", "-Artist=Me", "{}")
    w.derived("et-xmp.jpg", "pil-plain.jpg", "exiftool", "-q", "-overwrite_original",
              "-XMP-tiff:XResolution=150", "-XMP-tiff:YResolution=150",
              "-XMP-tiff:ResolutionUnit=inches", "-XMP-dc:Title=sweep", "{}")
    w.derived("et-xmp-compact.jpg", "pil-plain.jpg", "exiftool", "-q", "-overwrite_original",
              "-XMP-tiff:XResolution=150", "-XMP-tiff:YResolution=150", "-Compact=all",
              "{}")
    w.derived("et-everything.jpg", "pil-plain.jpg", "exiftool", "-q", "-overwrite_original",
              "-EXIF:XResolution=96", "-EXIF:YResolution=96", "-EXIF:ResolutionUnit=inches",
              "-XMP-tiff:XResolution=96", "-XMP-tiff:YResolution=96", "-IPTC:Keywords=sweep",
              "-ThumbnailImage<=" + w.path("pil-sub444.jpg"), "-GPSLatitude=10",
              "-GPSLatitudeRef=N", "{}")
    w.derived("et-thumb-be.jpg", "pil-plain.jpg", "exiftool", "-q", "-overwrite_original",
              "-ExifByteOrder=MM", "-EXIF:XResolution=96", "-EXIF:YResolution=96",
              "-IFD1:XResolution=10", "-IFD1:YResolution=10",
              "-ThumbnailImage<=" + w.path("pil-sub444.jpg"), "{}")
    w.derived("et-photoshop.jpg", "raw-photoshop.jpg", "exiftool", "-q", "-overwrite_original",
              "-Photoshop:XResolution=96", "-Photoshop:YResolution=96", "{}")
    w.derived("exiv2-exif.jpg", "pil-plain.jpg", "exiv2", "-q",
              "-M", "set Exif.Image.XResolution 150/1", "-M", "set Exif.Image.YResolution 150/1",
              "-M", "set Exif.Image.ResolutionUnit 2", "mo", "{}")
    w.derived("exiv2-xmp.jpg", "pil-plain.jpg", "exiv2", "-q",
              "-M", "set Xmp.tiff.XResolution 150/1", "-M", "set Xmp.tiff.YResolution 150/1",
              "-M", "set Xmp.tiff.ResolutionUnit 2", "mo", "{}")
    w.derived("exiv2-exif-be.jpg", "et-exif-mm.jpg", "exiv2", "-q",
              "-M", "set Exif.Image.XResolution 200/1", "mo", "{}")
    if run("vips", "copy", w.path("pil-icc-exif.jpg"),
           w.path("vips-copy.jpg") + "[Q=90]").returncode == 0:
        w.keep("vips-copy.jpg")
    if run("vips", "copy", w.path("pil-plain.jpg"),
           w.path("vips-res.jpg") + "[interlace]").returncode == 0:
        w.keep("vips-res.jpg")
    if run("jpegtran", "-progressive", "-copy", "all", "-outfile", w.path("jt-progressive.jpg"),
           w.path("et-everything.jpg")).returncode == 0:
        w.keep("jt-progressive.jpg")


def write_pngs(w):
    w.magick("im-density.png", "-units", "PixelsPerInch", "-density", "72")
    w.magick("im-density-cm.png", "-units", "PixelsPerCentimeter", "-density", "28")
    w.magick("im-undefined.png", "-units", "Undefined", "-density", "72")
    w.magick("im-interlaced.png", "-interlace", "PNG", "-density", "150")
    w.magick("im-16bit.png", "-depth", "16", "-density", "96")
    w.magick("im-palette.png", "-colors", "16", "-type", "Palette", "-density", "96")
    w.magick("im-png8.png", "-density", "96", source=("-size", "48x32", "gradient:red-blue",
                                                    "-colors", "8"))
    w.magick("im-gray.png", "-colorspace", "Gray", "-density", "96")
    w.magick("im-nophys.png", "-define", "png:exclude-chunk=pHYs")
    w.magick("im-exclude-all.png", "-define", "png:exclude-chunks=all")
    w.magick("im-include-text.png", "-density", "96", "-set", "comment", "hi",
             "-define", "png:include-chunk=tEXt,pHYs")
    w.magick("im-compression-1.png", "-define", "png:compression-level=1", "-density", "72")
    w.magick("im-alpha.png", "-alpha", "set", "-channel", "A", "-evaluate", "set", "50%",
             "-density", "72")
    w.magick("im-strip.png", "-strip")

    image = gradient()
    w.pillow("pil-plain.png", image)
    w.pillow("pil-dpi.png", image, dpi=(72, 72))
    w.pillow("pil-dpi-uneven.png", image, dpi=(300, 150))
    w.pillow("pil-palette.png", image.convert("P"), dpi=(72, 72))
    w.pillow("pil-gray16.png", image.convert("L").convert("I"), dpi=(72, 72))
    w.pillow("pil-rgba.png", image.convert("RGBA"), dpi=(72, 72))
    w.pillow("pil-1bit.png", image.convert("1"), dpi=(72, 72))
    info = PngImagePlugin.PngInfo()
    info.add_text("Title", "sweep")
    info.add_text("Comment", "compressed " * 20, zip=True)
    info.add_itxt("Description", "international", lang="en", tkey="Description")
    w.pillow("pil-text.png", image, pnginfo=info, dpi=(72, 72))
    w.pillow("pil-text-nophys.png", image, pnginfo=info)
    w.pillow("pil-exif-le.png", image, exif=EXIF + exif_bytes("<"))
    w.pillow("pil-exif-be.png", image, exif=EXIF + exif_bytes(">", (150, 1)), dpi=(72, 72))
    profile = srgb_profile()
    w.pillow("pil-icc.png", image, icc_profile=profile)
    frames = [gradient(), gradient().rotate(180)]
    frames[0].save(w.path("pil-apng.png"), save_all=True, append_images=frames[1:],
                   duration=100, dpi=(72, 72))
    w.keep("pil-apng.png")
    frames[0].save(w.path("pil-apng-nophys.png"), save_all=True, append_images=frames[1:],
                   duration=100)
    w.keep("pil-apng-nophys.png")

    plain = w.pillow_bytes(image, format="PNG", dpi=(72, 72))
    w.raw("raw-many-idat.png", png_split_idat(plain, 7))
    w.raw("raw-one-byte-idat.png", png_split_idat(w.pillow_bytes(image, format="PNG"), 1))
    w.raw("raw-empty-idat.png", png_insert_before(plain, b"IDAT", png_chunk(b"IDAT", b"")))
    w.raw("raw-aspect-phys.png", png_insert_before(w.pillow_bytes(image, format="PNG"), b"IDAT",
                                                   png_chunk(b"pHYs", struct.pack(">IIB", 2, 1,
                                                                                   0))))
    w.raw("raw-private-chunk.png", png_insert_before(plain, b"IDAT", png_chunk(b"prIv", b"x")))
    w.raw("raw-exif-and-phys.png", png_insert_before(plain, b"IDAT", png_chunk(
        b"eXIf", exif_bytes(">", (96, 1)))))
    w.raw("raw-exif-after-idat.png", png_insert_before(plain, b"IEND", png_chunk(
        b"eXIf", exif_bytes("<", (96, 1)))))
    w.raw("raw-zero-phys.png", png_insert_before(w.pillow_bytes(image, format="PNG"), b"IDAT",
                                                 png_chunk(b"pHYs", struct.pack(">IIB", 0, 0,
                                                                                 1))))
    w.raw("raw-after-iend.png", plain + b"trailing bytes")

    w.derived("et-exif.png", "pil-dpi.png", "exiftool", "-q", "-overwrite_original",
              "-EXIF:XResolution=150", "-EXIF:YResolution=150", "-EXIF:ResolutionUnit=inches",
              "{}")
    w.derived("et-xmp.png", "pil-dpi.png", "exiftool", "-q", "-overwrite_original",
              "-XMP-tiff:XResolution=150", "-XMP-tiff:YResolution=150", "{}")
    w.derived("et-text.png", "pil-plain.png", "exiftool", "-q", "-overwrite_original",
              "-PNG:Title=sweep", "-PNG:Comment=c", "{}")
    w.derived("exiv2-exif.png", "pil-dpi.png", "exiv2", "-q",
              "-M", "set Exif.Image.XResolution 150/1", "mo", "{}")
    if run("vips", "copy", w.path("pil-plain.png"),
           w.path("vips-copy.png") + "[interlace]").returncode == 0:
        w.keep("vips-copy.png")


def write_tiffs(w):
    w.magick("im-none.tif", "-compress", "None", "-density", "72", "-units", "PixelsPerInch")
    w.magick("im-lzw.tif", "-compress", "LZW", "-density", "72", "-units", "PixelsPerInch")
    w.magick("im-zip.tif", "-compress", "Zip", "-density", "28", "-units",
             "PixelsPerCentimeter")
    w.magick("im-jpeg.tif", "-compress", "JPEG", "-density", "72", "-units", "PixelsPerInch")
    w.magick("im-msb.tif", "-endian", "MSB", "-density", "72", "-units", "PixelsPerInch")
    w.magick("im-nores.tif", "-compress", "None")
    w.magick("im-cmyk.tif", "-colorspace", "CMYK", "-density", "72", "-units", "PixelsPerInch")
    w.magick("im-16bit.tif", "-depth", "16", "-density", "72", "-units", "PixelsPerInch")
    w.magick("im-tiles.tif", "-define", "tiff:tile-geometry=16x16", "-density", "72",
             "-units", "PixelsPerInch")
    w.magick("im-rows.tif", "-define", "tiff:rows-per-strip=3", "-density", "72", "-units",
             "PixelsPerInch")
    w.magick("im-pages.tif", "-density", "72", "-units", "PixelsPerInch",
             source=("-size", "48x32", "gradient:red-blue", "gradient:green-yellow",
                     "xc:white"))
    w.magick("im-bigtiff.tif", "-density", "72", "-units", "PixelsPerInch",
             source=("-size", "48x32", "gradient:red-blue"))
    if "im-bigtiff.tif" in w.made:
        w.made.remove("im-bigtiff.tif")
        if run("convert", w.path("im-bigtiff.tif"), "-density", "72",
               "TIFF64:" + w.path("im-bigtiff.tif")).returncode == 0:
            w.keep("im-bigtiff.tif")

    image = gradient()
    w.pillow("pil-plain.tif", image)
    w.pillow("pil-dpi.tif", image, dpi=(72, 72))
    w.pillow("pil-lzw.tif", image, dpi=(72, 72), compression="tiff_lzw")
    w.pillow("pil-deflate.tif", image, dpi=(72, 72), compression="tiff_adobe_deflate")
    w.pillow("pil-packbits.tif", image, compression="packbits")
    w.pillow("pil-gray.tif", image.convert("L"), dpi=(72, 72))
    frames = [gradient(), gradient((20, 10))]
    frames[0].save(w.path("pil-pages.tif"), save_all=True, append_images=frames[1:],
                   dpi=(72, 72))
    w.keep("pil-pages.tif")

    for name, options in [("tcp-lzw.tif", ["-c", "lzw"]), ("tcp-zip.tif", ["-c", "zip"]),
                          ("tcp-jpeg.tif", ["-c", "jpeg"]),
                          ("tcp-tiles.tif", ["-t", "-w", "16", "-l", "16"]),
                          ("tcp-bigtiff.tif", ["-8"]), ("tcp-be.tif", ["-B"]),
                          ("tcp-strip1.tif", ["-r", "1"])]:
        if run("tiffcp", *options, w.path("pil-dpi.tif"), w.path(name)).returncode == 0:
            w.keep(name)
    if run("tiffcp", "-8", "-t", "-w", "16", "-l", "16", w.path("im-nores.tif"),
           w.path("tcp-bigtiff-tiles-nores.tif")).returncode == 0:
        w.keep("tcp-bigtiff-tiles-nores.tif")
    if run("tiffcp", w.path("im-none.tif"), w.path("im-nores.tif"), w.path("pil-dpi.tif"),
           w.path("tcp-mixed-pages.tif")).returncode == 0:
        w.keep("tcp-mixed-pages.tif")
    if run("tiffcp", "-B", w.path("im-nores.tif"), w.path("im-nores.tif"),
           w.path("tcp-be-nores-pages.tif")).returncode == 0:
        w.keep("tcp-be-nores-pages.tif")
    w.derived("et-exif.tif", "im-none.tif", "exiftool", "-q", "-overwrite_original",
              "-Make=Sweep", "-XMP-dc:Title=sweep", "-IPTC:Keywords=k", "{}")
    w.derived("tiffset-res.tif", "im-nores.tif", "tiffset", "-s", "282", "150", "{}")
    if run("vips", "copy", w.path("pil-dpi.tif"),
           w.path("vips-tiles.tif") + "[tile,tile-width=16,tile-height=16]").returncode == 0:
        w.keep("vips-tiles.tif")
    if run("vips", "copy", w.path("pil-dpi.tif"),
           w.path("vips-pyramid.tif") + "[tile,pyramid,tile-width=16,tile-height=16]"
           ).returncode == 0:
        w.keep("vips-pyramid.tif")


def write_bmps(w):
    w.magick("im-v5.bmp", "-density", "96", "-units", "PixelsPerInch")
    w.magick("im-v3.bmp", "-density", "96", "-units", "PixelsPerInch", "-define",
             "bmp:format=bmp3")
    w.magick("im-palette.bmp", "-colors", "16", "-type", "Palette", "-density", "72")
    w.pillow("pil.bmp", gradient(), dpi=(96, 96))
    w.pillow("pil-gray.bmp", gradient().convert("L"))


# ---------------------------------------------------------------------------------------------
# Readers


def readers(path):
    """{reader: [x dpi, y dpi] or None} for the first page (ImageMagick: every page)."""
    seen = {}
    try:
        with Image.open(path) as image:
            dpi = image.info.get("dpi")
            seen["Pillow"] = [float(dpi[0]), float(dpi[1])] if dpi else None
    except Exception as error:  # noqa: BLE001 - any failure of Pillow is a finding
        seen["Pillow"] = f"error {error}"
    lines = run("identify", "-format", "%x %y %U\n", path).stdout.decode().split("\n")
    for page, line in enumerate(part for part in lines if part):
        x, y, unit = line.split()
        factor = {"PixelsPerInch": 1.0, "PixelsPerCentimeter": INCHES_PER_CM}.get(unit)
        seen[f"ImageMagick[{page}]"] = [float(x) * factor, float(y) * factor] if factor else None
    fields = {}
    for line in run("vipsheader", "-a", path).stdout.decode(errors="replace").splitlines():
        name, _, value = line.partition(": ")
        fields[name.strip()] = value.strip()
    if "xres" in fields:
        seen["vips"] = [float(fields["xres"]) * 25.4, float(fields["yres"]) * 25.4]
    return seen


def exiftool_stores(path):
    """{group: [x dpi, y dpi]} for every store exiftool finds (every TIFF page)."""
    data = json.loads(run("exiftool", "-j", "-n", "-a", "-G1", "-XResolution", "-YResolution",
                          "-ResolutionUnit", "-PixelsPerUnitX", "-PixelsPerUnitY",
                          "-PixelUnits", "-PixelsPerMeterX", "-PixelsPerMeterY",
                          path).stdout)[0]
    stores = {}
    for key, value in data.items():
        group, _, tag = key.partition(":")
        if tag != "XResolution" or group in ("IFD1",):
            continue
        unit = data.get(f"{group}:ResolutionUnit")
        if group == "Photoshop":
            factor = 1.0
        elif group == "JFIF":
            factor = {1: 1.0, 2: INCHES_PER_CM}.get(unit)
        else:
            factor = {None: 1.0, 2: 1.0, 3: INCHES_PER_CM}.get(unit)
        y = data.get(f"{group}:YResolution")
        stores[group] = [value * factor, y * factor] if factor and y is not None else None
    if data.get("PNG:PixelUnits") == 1:
        stores["PNG-pHYs"] = [data["PNG:PixelsPerUnitX"] * 0.0254,
                              data["PNG:PixelsPerUnitY"] * 0.0254]
    for group in ("BMP", "File"):
        if f"{group}:PixelsPerMeterX" in data:
            stores["BMP"] = [data[f"{group}:PixelsPerMeterX"] * 0.0254,
                             data[f"{group}:PixelsPerMeterY"] * 0.0254]
    return stores


def metadata_besides_resolution(path):
    raw = run("exiftool", "-j", "-a", "-G1", "-b", "-u", path).stdout
    tags = json.loads(raw)[0]
    return {key: value for key, value in tags.items()
            if key != "SourceFile"
            and key.partition(":")[0] not in ("System", "File", "ExifTool", "Composite")
            and key.partition(":")[2] not in RESOLUTION_TAGS}


def validation_warnings(path):
    out = run("exiftool", "-validate", "-warning", "-error", "-a", "-s", path).stdout.decode()
    return {line.split(":", 1)[1].strip() for line in out.splitlines()
            if line.startswith(("Warning", "Error"))}


def other_checkers(path):
    """What pngcheck, jpeginfo and djpeg say is wrong, or an empty set."""
    said = set()
    if path.endswith(".png"):
        result = run("pngcheck", "-q", path)
        if result.returncode != 0:
            said.add("pngcheck: " + result.stdout.decode().replace(path, "FILE").strip())
    if path.endswith(".jpg"):
        result = run("jpeginfo", "-c", path)
        text = result.stdout.decode().replace(path, "FILE")
        if result.returncode != 0 or "WARNING" in text or "ERROR" in text:
            said.add("jpeginfo: " + " ".join(text.split()[-3:]))
        result = run("djpeg", "-outfile", "/dev/null", path)
        if result.returncode != 0 or result.stderr:
            said.add("djpeg: " + result.stderr.decode().replace(path, "FILE").strip())
    return said


def pixels(path):
    """Every page's pixels as Pillow decodes them, else ImageMagick's signature of each page."""
    pages = []
    try:
        image = Image.open(path)
    except Exception:  # noqa: BLE001 - Pillow does not read every TIFF compression
        return run("identify", "-format", "%#\n", path).stdout
    with image:
        for frame in range(getattr(image, "n_frames", 1)):
            image.seek(frame)
            pages.append((image.mode, image.size, image.tobytes()))
    return pages


# ---------------------------------------------------------------------------------------------
# Structure: what must be byte-identical


def jpeg_parts(data):
    """(list of (marker, segment bytes) before SOS, bytes from SOS on)."""
    segments = []
    position = 2
    while position + 4 <= len(data):
        if data[position] != 0xFF:
            raise ValueError(f"no marker at {position}")
        marker = data[position + 1]
        if marker == 0xFF:
            position += 1
            continue
        if marker == 0xDA:
            return segments, data[position:]
        length = struct.unpack(">H", data[position + 2:position + 4])[0]
        segments.append((marker, data[position:position + 2 + length]))
        position += 2 + length
    raise ValueError("no SOS")


def jpeg_store_kind(marker, segment):
    payload = segment[4:]
    if marker == 0xE0 and payload.startswith(b"JFIF\0"):
        return "jfif"
    if marker == 0xE1 and payload.startswith(b"Exif\0"):
        return "exif"
    if marker == 0xE1 and payload.startswith(XMP_HEAD):
        return "xmp"
    if marker == 0xED and payload.startswith(b"Photoshop 3.0\0"):
        return "photoshop"
    return None


def png_parts(data):
    return [(kind, raw) for kind, raw in png_chunks(data)], data[8:]


def tiff_image_data(path):
    """Every page's strips or tiles, read with Pillow's tag table."""
    with open(path, "rb") as handle:
        data = handle.read()
    blocks = []
    try:
        image = Image.open(path)
    except Exception:  # noqa: BLE001 - Pillow does not read every TIFF compression
        text = run("tiffinfo", "-d", path).stdout.decode(errors="replace")
        return [line for line in text.splitlines() if "Resolution" not in line]
    with image:
        for frame in range(getattr(image, "n_frames", 1)):
            image.seek(frame)
            tags = image.tag_v2
            offsets = tags.get(273) or tags.get(324) or ()
            counts = tags.get(279) or tags.get(325) or ()
            if isinstance(offsets, int):
                offsets, counts = (offsets,), (counts,)
            blocks.append([data[o:o + c] for o, c in zip(offsets, counts)])
            other = {tag: value for tag, value in tags.items()
                     if tag not in (273, 324, 282, 283, 296, 279, 325)}
            blocks.append(repr(sorted(other.items())))
    return blocks


def structure_faults(name, before, after, before_path, after_path):
    faults = []
    if name.endswith(".jpg"):
        old_segments, old_scan = jpeg_parts(before)
        new_segments, new_scan = jpeg_parts(after)
        if old_scan != new_scan:
            faults.append("the bytes from SOS on changed")
        old_rest = [s for m, s in old_segments if jpeg_store_kind(m, s) is None]
        new_rest = [s for m, s in new_segments if jpeg_store_kind(m, s) is None]
        if old_rest != new_rest:
            faults.append("a segment that holds no resolution changed")
        old_kinds = [jpeg_store_kind(m, s) for m, s in old_segments if jpeg_store_kind(m, s)]
        new_kinds = [jpeg_store_kind(m, s) for m, s in new_segments if jpeg_store_kind(m, s)]
        if old_kinds != new_kinds and ["jfif"] + old_kinds != new_kinds:
            faults.append(f"stores {old_kinds} became {new_kinds}")
        for (old_marker, old), (new_marker, new) in zip(
                [p for p in old_segments if jpeg_store_kind(*p) in ("exif", "photoshop")],
                [p for p in new_segments if jpeg_store_kind(*p) in ("exif", "photoshop")]):
            if len(old) != len(new):
                faults.append(f"the {jpeg_store_kind(old_marker, old)} segment changed size")
    elif name.endswith(".png"):
        old_chunks, _ = png_parts(before)
        new_chunks, _ = png_parts(after)
        def holds_no_store(kind, raw):
            return kind not in (b"pHYs", b"eXIf") and not raw[8:].startswith(b"XML:com.adobe.xmp")
        old_rest = [raw for kind, raw in old_chunks if holds_no_store(kind, raw)]
        new_rest = [raw for kind, raw in new_chunks if holds_no_store(kind, raw)]
        if old_rest != new_rest:
            faults.append("a chunk that holds no resolution changed")
        if before[8 + sum(len(raw) for _, raw in old_chunks):] != \
                after[8 + sum(len(raw) for _, raw in new_chunks):]:
            faults.append("the bytes after the chunks changed")
        old_kinds = [kind for kind, _ in old_chunks]
        new_kinds = [kind for kind, _ in new_chunks]
        if b"pHYs" not in old_kinds:
            first_idat = old_kinds.index(b"IDAT")
            old_kinds.insert(first_idat, b"pHYs")
        if old_kinds != new_kinds:
            faults.append(f"chunk order {old_kinds} became {new_kinds}")
        phys = [raw for kind, raw in new_chunks if kind == b"pHYs"]
        if len(phys) != 1:
            faults.append(f"{len(phys)} pHYs chunks")
        elif new_kinds.index(b"pHYs") > new_kinds.index(b"IDAT"):
            faults.append("pHYs after IDAT")
    elif name.endswith(".tif"):
        if tiff_image_data(before_path) != tiff_image_data(after_path):
            faults.append("the strips, tiles or other tags changed")
        if len(after) < len(before):
            faults.append("the file shrank")
    elif name.endswith(".bmp"):
        if len(before) != len(after) or before[:38] != after[:38] or before[46:] != after[46:]:
            faults.append("bytes besides biXPelsPerMeter and biYPelsPerMeter changed")
    return faults


# ---------------------------------------------------------------------------------------------
# The sweep

TARGETS = [
    ("300", ["--dpi", "300"], (300.0, 300.0)),
    ("72.5", ["--dpi", "72.5"], (72.5, 72.5)),
    ("300x150", ["--dpi", "300x150"], (300.0, 150.0)),
    ("118dpcm", ["--dpcm", "118"], (118 * INCHES_PER_CM, 118 * INCHES_PER_CM)),
    ("10cm", ["--print-width", "10cm"], None),  # 48 px over 10 cm
]


def near(value, wanted, tolerance):
    return isinstance(value, list) and all(abs(a - b) <= tolerance for a, b in zip(value, wanted))


def tolerance_for(reader, wanted, whole=False):
    """JFIF holds whole numbers per inch (so Pillow, ImageMagick and vips, which follow it in a
    JPEG, see the asked dpi rounded) and BMP whole pixels per metre; vips keeps pixels per mm to
    3 decimals; ImageMagick prints 4 significant digits."""
    return max(TOLERANCE_DPI, 0.51 if whole or reader.startswith(("JFIF", "BMP")) else 0.0,
               0.0003 * max(wanted) + 0.02)


def sweep_file(cli, name, source, out_folder, stats):
    faults = []
    with open(source, "rb") as handle:
        before = handle.read()
    result = run(cli, "info", source)
    if result.returncode != 0:
        return [f"info failed: {result.stderr.decode().strip()}"]
    result = run(cli, "info", "--json", source)
    try:
        report = json.loads(result.stdout.decode().splitlines()[0])
    except (ValueError, IndexError):
        return [f"info --json printed no JSON: {result.stdout[:200]!r} {result.stderr[:200]!r}"]
    width = report.get("width")
    before_warnings = validation_warnings(source)
    before_checkers = other_checkers(source)
    before_metadata = metadata_besides_resolution(source)
    before_pixels = pixels(source)
    extension = os.path.splitext(name)[1]
    for label, options, wanted in TARGETS:
        stats["runs"] += 1
        if wanted is None:
            dpi = width / (10 / INCHES_PER_CM)
            wanted = (dpi, dpi)
        out = os.path.join(out_folder, f"{os.path.splitext(name)[0]}.{label}{extension}")
        result = run(cli, "set", *options, "-o", out, source)
        if result.returncode != 0:
            faults.append(f"[{label}] set failed: {result.stderr.decode().strip()}")
            continue
        with open(out, "rb") as handle:
            after = handle.read()
        for reader, value in readers(out).items():
            if not near(value, wanted, tolerance_for(reader, wanted, name.endswith(".jpg"))):
                faults.append(f"[{label}] {reader} sees {value}, not {list(wanted)}")
        for group, value in exiftool_stores(out).items():
            if not near(value, wanted, tolerance_for(group, wanted)):
                faults.append(f"[{label}] exiftool's {group} says {value}, not {list(wanted)}")
        ours = run(cli, "info", "--json", out)
        try:
            for line in ours.stdout.decode().splitlines():
                mine = json.loads(line)
                if not mine.get("storesAgree"):
                    faults.append(f"[{label}] info on the copy: the stores disagree")
                for store in mine.get("stores", []):
                    value = [store.get("dpiX"), store.get("dpiY")]
                    if None in value or not near(value, wanted, tolerance_for(
                            "JFIF" if store["store"] in ("jfif", "bmp") else "", wanted)):
                        faults.append(f"[{label}] info on the copy: {store['store']} page "
                                      f"{store.get('page')} {value}")
        except ValueError:
            faults.append(f"[{label}] info --json on the copy printed no JSON")
        faults += [f"[{label}] {fault}" for fault in structure_faults(name, before, after,
                                                                      source, out)]
        if metadata_besides_resolution(out) != before_metadata:
            old, new = before_metadata, metadata_besides_resolution(out)
            changed = sorted(k for k in set(old) | set(new) if old.get(k) != new.get(k))
            faults.append(f"[{label}] exiftool sees other tags change: {changed[:6]}")
        for warning in validation_warnings(out) - before_warnings:
            faults.append(f"[{label}] exiftool -validate: {warning}")
        for said in other_checkers(out) - before_checkers:
            faults.append(f"[{label}] {said}")
        if pixels(out) != before_pixels:
            faults.append(f"[{label}] the pixels changed")
        again = out + ".again" + extension
        result = run(cli, "set", *options, "-o", again, out)
        if result.returncode != 0:
            faults.append(f"[{label}] a second set failed: {result.stderr.decode().strip()}")
        else:
            with open(again, "rb") as handle:
                if handle.read() != after:
                    faults.append(f"[{label}] a second set changed the file again")
        if label == "300":
            result = run(cli, "check", "--min-dpi", "300", out)
            if result.returncode != 0:
                faults.append(f"[{label}] check --min-dpi 300 fails the copy: "
                              f"{result.stdout.decode().strip()}")
    return faults


def main():
    warnings.simplefilter("ignore")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default="build/default/src/cli/bmpdpi-cli")
    parser.add_argument("--work", default="/tmp/bmpdpi-sweep")
    parser.add_argument("--only", default="")
    parser.add_argument("--keep", action="store_true", help="keep the files of an earlier run")
    arguments = parser.parse_args()
    cli = os.path.realpath(arguments.cli)
    inputs = os.path.join(arguments.work, "in")
    outputs = os.path.join(arguments.work, "out")
    if not arguments.keep:
        shutil.rmtree(arguments.work, ignore_errors=True)
        os.makedirs(inputs)
        writers = Writers(inputs)
        for write in (write_jpegs, write_pngs, write_tiffs, write_bmps):
            write(writers)
    shutil.rmtree(outputs, ignore_errors=True)
    os.makedirs(outputs)
    names = sorted(name for name in os.listdir(inputs)
                   if arguments.only in name and name.endswith((".jpg", ".png", ".tif", ".bmp")))
    stats = {"runs": 0}
    faulty = 0
    for name in names:
        faults = sweep_file(cli, name, os.path.join(inputs, name), outputs, stats)
        if faults:
            faulty += 1
        for fault in faults:
            print(f"{name}: {fault}")
        sys.stdout.flush()
    print(f"{len(names)} files, {stats['runs']} sets checked, {faulty} files with faults")
    return 1 if faulty else 0


if __name__ == "__main__":
    sys.exit(main())
