#!/usr/bin/python3
"""A manual sweep for files that `bmpdpi-cli check` passes while a reader shows another resolution.

    scripts/sweep-fail-open.py [--cli PATH] [--work DIR] [--only SUBSTRING] [--keep]
                               [--seeds tests/data] [--per-store N]

Builds JPEG, PNG, TIFF and BMP variants in code, each a combination of resolution stores with
odd values, units, identifiers, orders and duplicates (about 760, XMP unit elements as
ImageMagick reads them among them), and with --seeds also copies
of the test data's pictures of every kind (JPEG, PNG, TIFF, WebP, PSD, JPEG 2000, HEIF) with one
byte changed near a store (N a store, 40 by default). Runs `check --json --min-dpi 0.000001` on
each. For every file that passes, every reader is asked what it shows: Pillow, ImageMagick
(`identify`, every page), GraphicsMagick, exiftool (`-a -G1`, every group but a JPEG's IFD1, the
thumbnail's), exiv2, vips (not for WebP and HEIF, where its xres is its default), tiffinfo
(every page) and Qt (a small program built here with the Qt 6 development files). A reader that
shows a resolution other than the stores' (beyond its own rounding, or half a dot where a JFIF
holds whole dots per inch; a lone axis compared alone) is a fail-open; a reader that shows none,
or only its default (Qt's 96 dpi, GraphicsMagick's 72 without units), is not. Prints one line
per fail-open and a summary; exits 1 if any was found. Not part of CI. Needs the packages of
`scripts/install-deps.sh test`.
"""

import argparse
import io
import json
import itertools
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import zlib
from concurrent.futures import ThreadPoolExecutor

from PIL import Image

INCHES_PER_CM = 2.54
MM_PER_INCH = 25.4
QT_DEFAULT_DOTS_PER_METRE = 3780
QT_PROGRAM = r"""
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <cstdio>
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    for (int i = 1; i < argc; ++i) {
        QImageReader reader(QString::fromLocal8Bit(argv[i]));
        const QImage image = reader.read();
        std::printf("%d %d %d\n", image.isNull() ? 1 : 0, image.dotsPerMeterX(),
                    image.dotsPerMeterY());
    }
}
"""


def run(*command):
    return subprocess.run([str(part) for part in command], capture_output=True, check=False)


# ---------------------------------------------------------------------------------------------
# Builders


def tiff_block(entries, order="<", big_endian_values=None):
    """A classic TIFF structure with one directory of (tag, type, values) entries: RATIONAL
    values are (numerator, denominator) pairs; out-of-line values follow the directory."""
    count = len(entries)
    data_offset = 8 + 2 + 12 * count + 4
    directory = b""
    data = b""
    for tag, kind, values in sorted(entries, key=lambda entry: entry[0]):
        if kind in (5, 10):
            packed = b"".join(struct.pack(order + ("II" if kind == 5 else "ii"), *value)
                              for value in values)
        elif kind == 3:
            packed = b"".join(struct.pack(order + "H", value) for value in values)
        elif kind in (1, 7):
            packed = bytes(values)
        else:
            packed = b"".join(struct.pack(order + "I", value) for value in values)
        if len(packed) <= 4:
            field = packed.ljust(4, b"\0")
        else:
            field = struct.pack(order + "I", data_offset + len(data))
            data += packed
        directory += struct.pack(order + "HHI", tag, kind, len(values)) + field
    head = (b"II*\0" if order == "<" else b"MM\0*") + struct.pack(order + "I", 8)
    return head + struct.pack(order + "H", count) + directory + b"\0\0\0\0" + data


def resolution_entries(x=(300, 1), y=(300, 1), unit=2, unit_type=3):
    entries = []
    if x is not None:
        entries.append((282, 5, [x]))
    if y is not None:
        entries.append((283, 5, [y]))
    if unit is not None:
        entries.append((296, unit_type, [unit]))
    return entries


def plain_jpeg():
    stream = io.BytesIO()
    Image.new("RGB", (8, 8), (120, 60, 30)).save(stream, "JPEG")
    data = stream.getvalue()
    length = struct.unpack(">H", data[4:6])[0]
    return data[:2], data[4 + length:]  # SOI, and everything after Pillow's JFIF segment


def segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def jfif(units, x, y):
    return segment(0xE0, b"JFIF\0\x01\x02" + struct.pack(">BHHBB", units, x, y, 0, 0))


def exif(entries, identifier=b"Exif\0\0", order="<"):
    return segment(0xE1, identifier + tiff_block(entries, order))


def xmp_text(x="300/1", y="300/1", unit="2", form="attributes", prefix="tiff",
             namespace="http://ns.adobe.com/tiff/1.0/"):
    fields = [(name, value) for name, value in
              (("XResolution", x), ("YResolution", y), ("ResolutionUnit", unit)) if value]
    if form == "attributes":
        body = (f'<rdf:Description rdf:about="" xmlns:{prefix}="{namespace}" ' +
                " ".join(f'{prefix}:{name}="{value}"' for name, value in fields) + "/>")
    else:
        body = (f'<rdf:Description rdf:about="" xmlns:{prefix}="{namespace}">' +
                "".join(f"<{prefix}:{name}>{value}</{prefix}:{name}>" for name, value in fields)
                + "</rdf:Description>")
    return ('<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>'
            '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF '
            'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">' + body +
            "</rdf:RDF></x:xmpmeta>" + " " * 64 + '<?xpacket end="w"?>').encode()


def unit_packet(*units, prefix="tiff", namespace="http://ns.adobe.com/tiff/1.0/"):
    """A packet with one rdf:Description per unit, each a tiff:ResolutionUnit element (an
    attribute for a unit given as ("attribute", value)), as ImageMagick reads them."""
    body = ""
    for unit in units:
        if isinstance(unit, tuple):
            body += (f'<rdf:Description rdf:about="" xmlns:{prefix}="{namespace}" '
                     f'{prefix}:ResolutionUnit="{unit[1]}"/>')
        else:
            body += (f'<rdf:Description rdf:about="" xmlns:{prefix}="{namespace}">'
                     f"<{prefix}:ResolutionUnit>{unit}</{prefix}:ResolutionUnit></rdf:Description>")
    return ('<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>'
            '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF '
            'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">' + body +
            "</rdf:RDF></x:xmpmeta>" + " " * 64 + '<?xpacket end="w"?>').encode()


# The unit elements ImageMagick 6.9 takes: the last rdf:Description's, any namespace, its names.
UNIT_PACKETS = {"2-3": ("2", "3"), "attr2-3": (("attribute", "2"), "3"), "3-2": ("3", "2"),
                "1": ("1",), "cm-name": ("PixelsPerCentimeter",), "3.0": ("3.0",)}


XMP_ID = b"http://ns.adobe.com/xap/1.0/\0"


def xmp(identifier=b"http://ns.adobe.com/xap/1.0/\0", **fields):
    return segment(0xE1, identifier + xmp_text(**fields))


def resolution_info(dpi=300, unit=1, fixed=None):
    value = fixed if fixed is not None else int(dpi * 65536)
    return struct.pack(">IHHIHH", value, unit, 1, value, unit, 1)


def resource(resource_id, data):
    padded = data + (b"\0" if len(data) % 2 else b"")
    return b"8BIM" + struct.pack(">H", resource_id) + b"\0\0" + struct.pack(">I", len(data)) + \
        padded


def photoshop(*resources, identifier=b"Photoshop 3.0\0"):
    return segment(0xED, identifier + b"".join(resources))


def build_jpeg(*segments):
    soi, rest = plain_jpeg()
    return soi + b"".join(segments) + rest


def among_scans_jpeg(lead, extra, progressive):
    """A JPEG with lead after SOI and extra before its second SOS (progressive) or its EOI."""
    stream = io.BytesIO()
    Image.new("RGB", (16, 16), (120, 60, 30)).save(stream, "JPEG", progressive=progressive)
    data = stream.getvalue()
    length = struct.unpack(">H", data[4:6])[0]
    data = data[:2] + lead + data[4 + length:]
    at = len(data) - 2
    if progressive:
        at = data.index(b"\xff\xda", data.index(b"\xff\xda") + 2)
    return data[:at] + extra + data[at:]


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def plain_png():
    stream = io.BytesIO()
    Image.new("RGB", (8, 8), (10, 200, 30)).save(stream, "PNG")
    data = stream.getvalue()
    return data[:33], data[33:]  # signature and IHDR, then IDAT and IEND


def phys(x, y, unit=1):
    return png_chunk(b"pHYs", struct.pack(">IIB", x, y, unit))


def build_png(before_idat=(), after_idat=()):
    head, rest = plain_png()
    idat_end = rest.index(b"IEND") - 4
    return head + b"".join(before_idat) + rest[:idat_end] + b"".join(after_idat) + \
        rest[idat_end:]


def text_chunk(kind, keyword, text):
    if kind == b"tEXt":
        return png_chunk(kind, keyword + b"\0" + text)
    if kind == b"zTXt":
        return png_chunk(kind, keyword + b"\0\0" + zlib.compress(text))
    return png_chunk(kind, keyword + b"\0\0\0\0\0" + text)


def raw_profile(name, data, kind=b"zTXt"):
    digits = data.hex()
    lines = "\n".join(digits[i:i + 72] for i in range(0, len(digits), 72))
    text = f"\n{name}\n{len(data):8d}\n{lines}\n".encode()
    return text_chunk(kind, b"Raw profile type " + name.encode(), text)


def build_tiff(pages, order="<"):
    """pages: lists of resolution entries; each page 4 x 4 grey, one strip."""
    out = bytearray((b"II*\0" if order == "<" else b"MM\0*") + b"\0\0\0\0")
    link = 4
    for extra in pages:
        strip = len(out)
        out += bytes(range(16))
        entries = [(256, 3, [4]), (257, 3, [4]), (258, 3, [8]), (259, 3, [1]), (262, 3, [1]),
                   (273, 4, [strip]), (277, 3, [1]), (278, 3, [4]), (279, 4, [16])] + extra
        while len(out) % 2:
            out += b"\0"
        ifd_offset = len(out)
        block = tiff_block(entries, order)
        # tiff_block lays its directory at offset 8: move it to ifd_offset.
        count = len(entries)
        directory = bytearray(block[8:8 + 2 + 12 * count + 4])
        data = block[8 + 2 + 12 * count + 4:]
        shift = ifd_offset - 8
        sizes = {1: 1, 3: 2, 4: 4, 5: 8, 7: 1, 10: 8}
        for index in range(count):
            at = 2 + 12 * index
            _, kind, number = struct.unpack(order + "HHI", directory[at:at + 8])
            if sizes[kind] * number > 4:
                value = struct.unpack(order + "I", directory[at + 8:at + 12])[0]
                directory[at + 8:at + 12] = struct.pack(order + "I", value + shift)
        struct.pack_into(order + "I", out, link, ifd_offset)
        out += directory + data
        link = ifd_offset + 2 + 12 * count
    return bytes(out)


def build_bmp(x_ppm, y_ppm, header=40):
    pixels = b"\0" * 16 * 2
    info = struct.pack("<IiiHHIIiiII", header, 4, 2, 1, 24, 0, len(pixels), x_ppm, y_ppm, 0, 0)
    info = info.ljust(header, b"\0")
    offset = 14 + header
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + info + pixels


# ---------------------------------------------------------------------------------------------
# Variants


ODD_VALUES = [(300, 1), (72, 1), (1, 1), (299999, 1000), (1, 3), (16777217, 1), (5000001, 10),
              (4294967295, 4294967294), (54546084, 1), (0, 1), (300, 0), (1, 4294967295)]
EXIF_IDENTIFIERS = [b"Exif\0\0", b"Exif\0\0\0", b"Exif\0\0 "]


def jpeg_variants():
    for units, x, y in ((1, 300, 300), (2, 118, 118), (0, 1, 1), (1, 300, 150), (3, 300, 300),
                        (1, 0, 0), (1, 65535, 65535)):
        yield f"jfif-{units}-{x}-{y}", build_jpeg(jfif(units, x, y))
    for order in "<>":
        for value in ODD_VALUES:
            for unit in (2, 3, 1, None, 0, 4):
                entries = resolution_entries(value, value, unit)
                yield f"exif{order}-{value}-{unit}", build_jpeg(exif(entries, order=order))
                if unit == 2:
                    yield (f"jfif300-exif{order}-{value}",
                           build_jpeg(jfif(1, 300, 300), exif(entries, order=order)))
    for identifier in EXIF_IDENTIFIERS:
        yield f"exif-id-{identifier!r}", build_jpeg(exif(resolution_entries(), identifier))
    for unit_type in (4, 3):
        yield (f"exif-unit-type{unit_type}",
               build_jpeg(exif(resolution_entries(unit=3, unit_type=unit_type))))
    for x, y in (((300, 1), None), (None, (300, 1)), ((300, 1), (150, 1))):
        for lead in ((), (jfif(1, 300, 300),), (jfif(2, 118, 118),)):
            yield f"exif-xy-{x}-{y}-{len(lead)}", build_jpeg(*lead, exif(resolution_entries(x, y)))
    # A second IFD0 value: a later EXIF segment, and IFD1 (the thumbnail's) at another value.
    yield "exif-exif", build_jpeg(exif(resolution_entries()), exif(resolution_entries((150, 1),
                                                                                      (150, 1))))
    for form in ("attributes", "elements"):
        for x, unit in (("300/1", "2"), ("300", "2"), ("118/1", "3"), ("300/1", ""),
                        ("300/1", "1"), ("3e2", "2"), (" 300/1 ", "2"), ("300.0", "2"),
                        ("+300", "2"), ("0x12C", "2"), ("300/0", "2"), ("600/2", "2")):
            yield (f"xmp-{form}-{x}-{unit}",
                   build_jpeg(xmp(x=x, y=x, unit=unit, form=form)))
            yield (f"jfif300-xmp-{form}-{x}-{unit}",
                   build_jpeg(jfif(1, 300, 300), xmp(x=x, y=x, unit=unit, form=form)))
    for prefix, namespace in (("t", "http://ns.adobe.com/tiff/1.0/"),
                              ("tiff", "http://ns.adobe.com/tiff/1.0"),
                              ("exif", "http://ns.adobe.com/exif/1.0/")):
        yield (f"xmp-ns-{prefix}-{namespace[-5:]}",
               build_jpeg(jfif(1, 300, 300), xmp(x="150/1", y="150/1", prefix=prefix,
                                                 namespace=namespace)))
    for identifier in (b"http://ns.adobe.com/xap/1.0/\0", b"http://ns.adobe.com/xap/1.0/ ",
                       b"http://ns.adobe.com/xap/1.0/", b"HTTP://ns.adobe.com/xap/1.0/\0",
                       b"http://ns.adobe.com/xmp/extension/\0"):
        yield (f"xmp-id-{identifier[-6:]!r}",
               build_jpeg(jfif(1, 300, 300), xmp(identifier=identifier, x="150/1", y="150/1")))
    for dpi, unit in ((300, 1), (118, 2), (300, 0), (300, 3), (0.5, 1), (65535.99, 1)):
        info = resolution_info(dpi, unit)
        yield f"photoshop-{dpi}-{unit}", build_jpeg(jfif(1, 300, 300), photoshop(resource(0x03ED,
                                                                                           info)))
        yield f"photoshop-only-{dpi}-{unit}", build_jpeg(photoshop(resource(0x03ED, info)))
    for identifier in (b"Photoshop 3.0\0", b"Photoshop 3.0 ", b"Photoshop 2.5\0",
                       b"Adobe_Photoshop2.5:", b"photoshop 3.0\0"):
        yield (f"photoshop-id-{identifier!r}",
               build_jpeg(jfif(1, 300, 300), photoshop(resource(0x03ED, resolution_info(150)),
                                                       identifier=identifier)))
    for signature in (b"8BIM", b"8B64", b"PHUT", b"DCSR", b"AgHg", b"MeSa"):
        block = signature + struct.pack(">H", 0x03ED) + b"\0\0" + struct.pack(">I", 16) + \
            resolution_info(150)
        yield f"photoshop-sig-{signature!r}", build_jpeg(jfif(1, 300, 300), photoshop(block))
    for name, units in UNIT_PACKETS.items():
        packet = unit_packet(*units)
        yield f"xmp-unit-{name}", build_jpeg(jfif(1, 300, 300), segment(0xE1, XMP_ID + packet))
        yield (f"photoshop-xmp-unit-{name}",
               build_jpeg(jfif(1, 300, 300), photoshop(resource(0x0424, packet))))
        yield (f"xmp2-photoshop-xmp-unit-{name}",
               build_jpeg(jfif(1, 300, 300), segment(0xE1, XMP_ID + unit_packet("2")),
                          photoshop(resource(0x0424, packet))))
    yield "xmp-unit-elsewhere", build_jpeg(jfif(1, 300, 300), segment(
        0xE1, XMP_ID + unit_packet("3", namespace="http://example.com/t/")))
    yield "xmp-two-packets-unit", build_jpeg(jfif(1, 300, 300), xmp(), segment(
        0xE1, XMP_ID + unit_packet("3")))
    for identifier in (b"JFIF\0", b"JFXX\0", b"JFIF", b"jfif\0"):
        payload = identifier + b"\x01\x02" + struct.pack(">BHHBB", 1, 150, 150, 0, 0)
        yield f"jfif-id-{identifier!r}", build_jpeg(jfif(1, 300, 300), segment(0xE0, payload))
        yield f"jfif-id-alone-{identifier!r}", build_jpeg(segment(0xE0, payload),
                                                          exif(resolution_entries()))
    # Segments among the scans (libjpeg hands them to ImageMagick while decoding) and after EOI.
    among = {"jfif": jfif(1, 150, 150), "exif": exif(resolution_entries((150, 1), (150, 1))),
             "xmp": xmp(x="150/1", y="150/1"),
             "photoshop": photoshop(resource(0x03ED, resolution_info(150))),
             "comment": segment(0xFE, b"among the scans")}
    for progressive in (False, True):
        for name, extra in among.items():
            yield (f"among-scans-{name}-{'progressive' if progressive else 'baseline'}",
                   among_scans_jpeg(jfif(1, 300, 300), extra, progressive))
    yield "after-eoi-exif", build_jpeg(jfif(1, 300, 300)) + build_jpeg(among["exif"])
    spiff = (b"SPIFF\0" + bytes([1, 2, 1, 3, 0, 0]) + struct.pack(">II", 8, 8) +
             bytes([3, 8, 5, 1]) + struct.pack(">II", 150, 150))
    yield "spiff", build_jpeg(segment(0xE8, spiff), jfif(1, 300, 300))
    yield ("exif-directory-resolution",
           build_jpeg(jfif(1, 300, 300), segment(0xE1, b"Exif\0\0" + exif_directory_block())))


def exif_directory_block(order="<"):
    """An EXIF block whose IFD0 holds 300 dpi and whose Exif directory an XResolution of 150."""
    ifd0_entries = 4
    rationals = 8 + 2 + 12 * ifd0_entries + 4
    exif = rationals + 16
    exif_value = exif + 2 + 12 + 4

    def entry(tag, kind, count, value):
        return struct.pack(order + "HHI", tag, kind, count) + value

    ifd0 = struct.pack(order + "H", ifd0_entries) + b"".join((
        entry(282, 5, 1, struct.pack(order + "I", rationals)),
        entry(283, 5, 1, struct.pack(order + "I", rationals + 8)),
        entry(296, 3, 1, struct.pack(order + "HH", 2, 0)),
        entry(34665, 4, 1, struct.pack(order + "I", exif)))) + b"\0\0\0\0"
    header = (b"II*\0" if order == "<" else b"MM\0*") + struct.pack(order + "I", 8)
    return (header + ifd0 + struct.pack(order + "IIII", 300, 1, 300, 1) +
            struct.pack(order + "H", 1) + entry(282, 5, 1, struct.pack(order + "I", exif_value)) +
            b"\0\0\0\0" + struct.pack(order + "II", 150, 1))


def png_variants():
    # Chunks exiftool reads and libpng's readers do not: after IEND, and zxIf.
    block = tiff_block(resolution_entries((150, 1), (150, 1)))
    for name, chunk in (("phys", phys(5906, 5906)), ("exif", png_chunk(b"eXIf", block)),
                        ("xmp", text_chunk(b"iTXt", b"XML:com.adobe.xmp",
                                           xmp_text(x="150/1", y="150/1")))):
        yield f"after-iend-{name}", build_png([phys(11811, 11811)]) + chunk
    compressed = b"\0" + struct.pack(">I", len(block)) + zlib.compress(block)
    yield "zxif", build_png([phys(11811, 11811), png_chunk(b"zxIf", compressed)])
    for order in "<>":
        yield (f"exif-directory-resolution-{order}",
               build_png([phys(11811, 11811), png_chunk(b"eXIf", exif_directory_block(order))]))
    for x, y, unit in ((11811, 11811, 1), (11811, 5906, 1), (2835, 2835, 0), (0, 0, 1),
                       (1, 1, 1), (2147483647, 2147483647, 1), (2147483648, 2147483648, 1),
                       (11811, 11811, 2), (11811, 11811, 255), (4294967295, 1, 1)):
        yield f"phys-{x}-{y}-{unit}", build_png([phys(x, y, unit)])
        yield f"phys-after-idat-{x}-{unit}", build_png([], [phys(x, y, unit)])
    yield "phys-twice", build_png([phys(11811, 11811), phys(5906, 5906)])
    yield "phys-before-ihdr-like", build_png([phys(11811, 11811)], [phys(11811, 11811)])
    for value in ODD_VALUES[:6]:
        for unit in (2, 3, None):
            for order in "<>":
                block = tiff_block(resolution_entries(value, value, unit), order)
                yield (f"exif-chunk-{value}-{unit}-{order}",
                       build_png([phys(11811, 11811), png_chunk(b"eXIf", block)]))
                yield (f"exif-chunk-alone-{value}-{unit}-{order}",
                       build_png([png_chunk(b"eXIf", block)]))
    block = tiff_block(resolution_entries())
    yield "exif-chunk-with-identifier", build_png([phys(11811, 11811),
                                                    png_chunk(b"eXIf", b"Exif\0\0" + block)])
    yield "exif-chunk-after-idat", build_png([phys(11811, 11811)], [png_chunk(b"eXIf", block)])
    for kind in (b"tEXt", b"zTXt", b"iTXt"):
        for keyword in (b"XML:com.adobe.xmp", b"xml:com.adobe.xmp", b"XML:com.adobe.xmp "):
            yield (f"xmp-{kind!r}-{keyword!r}",
                   build_png([phys(11811, 11811),
                              text_chunk(kind, keyword, xmp_text("150/1", "150/1"))]))
        for name in ("exif", "APP1", "xmp", "8bim", "iptc", "EXIF"):
            if name in ("exif", "APP1", "EXIF"):
                data = b"Exif\0\0" + tiff_block(resolution_entries((150, 1), (150, 1)))
            elif name == "xmp":
                data = xmp_text("150/1", "150/1")
            else:
                data = resource(0x03ED, resolution_info(150))
            yield (f"raw-{name}-{kind!r}",
                   build_png([phys(11811, 11811), raw_profile(name, data, kind)]))
    for name, units in UNIT_PACKETS.items():
        packet = unit_packet(*units)
        for kind in (b"tEXt", b"zTXt", b"iTXt"):
            yield (f"raw-xmp-unit-{name}-{kind!r}",
                   build_png([phys(11811, 11811), raw_profile("xmp", packet, kind)]))
            yield (f"xmp-unit-{name}-{kind!r}",
                   build_png([phys(11811, 11811), text_chunk(kind, b"XML:com.adobe.xmp", packet)]))
        yield (f"raw-8bim-raw-xmp-unit-{name}",
               build_png([phys(11811, 11811), raw_profile("8bim", resource(
                   0x03ED, resolution_info(300))), raw_profile("xmp", packet, b"tEXt")]))
    bare = tiff_block(resolution_entries((150, 1), (150, 1)))
    yield "raw-exif-bare", build_png([phys(11811, 11811), raw_profile("exif", bare)])
    yield "raw-exif-after-idat", build_png([phys(11811, 11811)],
                                           [raw_profile("exif", b"Exif\0\0" + bare)])


def tiff_variants():
    for order in "<>":
        for value in ODD_VALUES:
            for unit in (2, 3, 1, None, 0, 4):
                yield f"tiff{order}-{value}-{unit}", build_tiff([resolution_entries(value, value,
                                                                                    unit)], order)
        for x, y in (((300, 1), None), (None, (300, 1)), (None, None), ((300, 1), (150, 1))):
            for unit in (2, 3, 1):
                yield (f"tiff{order}-partial-{x}-{y}-{unit}",
                       build_tiff([resolution_entries(x, y, unit)], order))
        for pages in ([resolution_entries(), resolution_entries()],
                      [resolution_entries(), resolution_entries(unit=3)],
                      [resolution_entries(), resolution_entries((300, 1), None)],
                      [resolution_entries(), []],
                      [resolution_entries(unit=None), resolution_entries(unit=2)],
                      [resolution_entries(), resolution_entries(), resolution_entries((150, 1),
                                                                                      (150, 1))]):
            yield f"tiff{order}-pages-{len(pages)}-{hash(str(pages)) % 1000}", build_tiff(pages,
                                                                                        order)
        for name, units in UNIT_PACKETS.items():
            packet = list(unit_packet(*units))
            for unit in (2, 3):
                yield (f"tiff{order}-xmp-unit-{name}-{unit}",
                       build_tiff([resolution_entries(unit=unit) + [(700, 1, packet)]], order))
                yield (f"tiff{order}-photoshop-xmp-unit-{name}-{unit}",
                       build_tiff([resolution_entries(unit=unit) +
                                   [(34377, 7, list(resource(0x0424, bytes(packet))))]], order))
            yield (f"tiff{order}-page2-xmp-unit-{name}",
                   build_tiff([resolution_entries(), resolution_entries() + [(700, 1, packet)]],
                              order))
        yield f"tiff{order}-unit-long", build_tiff([resolution_entries(unit_type=4)], order)
        yield f"tiff{order}-srational", build_tiff([[(282, 10, [(300, 1)]), (283, 10, [(300, 1)]),
                                                     (296, 3, [2])]], order)
        yield f"tiff{order}-two-values", build_tiff([[(282, 5, [(300, 1), (150, 1)]),
                                                      (283, 5, [(300, 1)]), (296, 3, [2])]],
                                                    order)


def bmp_variants():
    for x, y in ((11811, 11811), (11811, 5906), (0, 0), (1, 1), (2147483647, 2147483647),
                 (-11811, -11811), (-1, 11811), (2835, 2835)):
        for header in (40, 108, 124, 52, 56, 64):
            yield f"bmp-{header}-{x}-{y}", build_bmp(x, y, header)


SEED_FOLDERS = ["jpeg", "png", "tiff/files", "webp", "psd", "jp2", "heif", "cli"]
SEED_EXTENSIONS = (".jpg", ".png", ".tif", ".webp", ".psd", ".psb", ".jp2", ".heic", ".avif")


def seed_variants(cli, data_folder, per_store, rng):
    """Copies of the test data's pictures with one byte changed near a store: at a random
    offset from 8 bytes before a store's to 40 after, set to 0, 0xFF, its other letter case, or
    one more or less."""
    for folder in SEED_FOLDERS:
        directory = os.path.join(data_folder, folder)
        for name in sorted(os.listdir(directory)):
            if not name.endswith(SEED_EXTENSIONS):
                continue
            path = os.path.join(directory, name)
            with open(path, "rb") as handle:
                data = handle.read()
            report = json.loads(run(cli, "info", "--json", path).stdout or b"{}")
            offsets = [store["offset"] for store in report.get("stores", [])] or [0]
            stem, extension = os.path.splitext(name)
            for offset in sorted(set(offsets)):
                for _ in range(per_store):
                    at = offset + rng.randrange(-8, 40)
                    if not 0 <= at < len(data):
                        continue
                    old = data[at]
                    new = rng.choice([0, 0xFF, old ^ 0x20, (old + 1) % 256, (old - 1) % 256])
                    if new == old:
                        continue
                    changed = bytearray(data)
                    changed[at] = new
                    yield f"{folder.replace('/', '-')}-{stem}-{at}={new}", extension, \
                        bytes(changed)


def variants():
    for extension, generator in ((".jpg", jpeg_variants), (".png", png_variants),
                                 (".tif", tiff_variants), (".bmp", bmp_variants)):
        for label, data in generator():
            yield re.sub(r"[^A-Za-z0-9.+-]+", "_", label.replace("<", "le").replace(">", "be")), \
                extension, data


# ---------------------------------------------------------------------------------------------
# Readers: each returns [(reader, x dpi, y dpi)] for what it shows, nothing where it shows none.


def pillow(path):
    try:
        with Image.open(path) as image:
            dpi = image.info.get("dpi")
    except Exception:  # a reader that cannot open the file shows nothing
        return []
    return [("Pillow", float(dpi[0]), float(dpi[1]))] if dpi else []


def magick(program, path):
    command = ["identify"] if program == "ImageMagick" else ["gm", "identify"]
    result = run(*command, "-format", "%x %y %U\n", path)
    seen = []
    for line in result.stdout.decode(errors="replace").splitlines():
        fields = line.split()
        if len(fields) < 3:
            continue
        try:
            x, y = float(fields[0]), float(fields[1])
        except ValueError:
            continue
        unit = fields[-1]
        if unit == "PixelsPerInch":
            seen.append((program, x, y))
        elif unit == "PixelsPerCentimeter":
            seen.append((program, x * INCHES_PER_CM, y * INCHES_PER_CM))
    return seen


def number(value):
    """exiftool's value as a number: a rational or number written as text with spaces around it
    is the same value to a person; None for no value or text that is no number."""
    if isinstance(value, (int, float)) or value is None:
        return value
    numerator, _, denominator = str(value).strip().partition("/")
    try:
        return float(numerator) / float(denominator or 1)
    except (ValueError, ZeroDivisionError):
        return float("nan")


def exiftool(path, is_jpeg):
    result = run("exiftool", "-j", "-a", "-G1", "-n", "-XResolution", "-YResolution",
                 "-ResolutionUnit", "-PixelsPerUnitX", "-PixelsPerUnitY", "-PixelUnits", path)
    try:
        found = json.loads(result.stdout)[0]
    except (ValueError, IndexError):
        return []
    seen = []
    groups = {key.split(":")[0] for key in found if ":" in key}
    for group in sorted(groups):
        if group == "IFD1" and is_jpeg:
            continue  # the thumbnail's own resolution
        if group == "PNG-pHYs":
            if found.get("PNG-pHYs:PixelUnits") == 1:
                seen.append(("exiftool " + group, found["PNG-pHYs:PixelsPerUnitX"] * 0.0254,
                             found["PNG-pHYs:PixelsPerUnitY"] * 0.0254))
            continue
        x = found.get(f"{group}:XResolution")
        y = found.get(f"{group}:YResolution")
        unit = found.get(f"{group}:ResolutionUnit")
        x, y = number(x), number(y)
        if x is None and y is None:
            continue
        if group == "Photoshop":
            factor = 1.0
        elif group in ("JFIF", "SPIFF"):  # both count 1 for inches, 2 for centimetres
            factor = {1: 1.0, 2: INCHES_PER_CM}.get(unit)
        else:
            factor = {None: 1.0, 2: 1.0, 3: INCHES_PER_CM}.get(unit)
        if factor is not None:
            seen.append(("exiftool " + group, None if x is None else x * factor,
                         None if y is None else y * factor))
    return seen


def exiv2(path):
    result = run("exiv2", "-q", "-K", "Exif.Image.XResolution", "-K", "Exif.Image.YResolution",
                 "-K", "Exif.Image.ResolutionUnit", "-Pkv", path)
    values = {}
    for line in result.stdout.decode(errors="replace").splitlines():
        fields = line.split()
        if len(fields) >= 2:
            values.setdefault(fields[0], fields[1])
    def rational(text):
        if text is None:
            return None
        numerator, _, denominator = text.partition("/")
        try:
            return float(numerator) / float(denominator or 1)
        except (ValueError, ZeroDivisionError):
            return None
    x = rational(values.get("Exif.Image.XResolution"))
    y = rational(values.get("Exif.Image.YResolution"))
    if x is None or y is None:
        return []
    factor = {"2": 1.0, "3": INCHES_PER_CM, None: 1.0}.get(values.get("Exif.Image.ResolutionUnit"))
    return [("exiv2", x * factor, y * factor)] if factor else []


def vips(path):
    result = run("vipsheader", "-a", path)
    fields = {}
    for line in result.stdout.decode(errors="replace").splitlines():
        name, _, value = line.partition(": ")
        fields.setdefault(name.strip(), value.strip())
    if "resolution-unit" not in fields:
        return []
    try:
        return [("vips", float(fields["xres"]) * MM_PER_INCH, float(fields["yres"]) * MM_PER_INCH)]
    except (KeyError, ValueError):
        return []


def tiffinfo(path):
    result = run("tiffinfo", path)
    seen = []
    for x, y, unit in re.findall(r"Resolution: ([-\d.e+]+), ([-\d.e+]+)(?: pixels/(inch|cm))?",
                                 result.stdout.decode(errors="replace")):
        factor = {"inch": 1.0, "cm": INCHES_PER_CM}.get(unit)
        if factor:
            seen.append(("tiffinfo", float(x) * factor, float(y) * factor))
    return seen


def qt(program, paths):
    result = run(program, *paths)
    seen = {}
    for path, line in zip(paths, result.stdout.decode().splitlines()):
        null, x, y = (int(field) for field in line.split())
        if null or (x == QT_DEFAULT_DOTS_PER_METRE and y == QT_DEFAULT_DOTS_PER_METRE):
            seen[path] = []
        else:
            seen[path] = [("Qt", x * 0.0254, y * 0.0254)]
    return seen


def readers(path):
    seen = pillow(path) + magick("ImageMagick", path) + magick("GraphicsMagick", path)
    seen += exiftool(path, path.endswith(".jpg")) + exiv2(path)
    # vips keeps its default xres (1 pixel per mm) for WebP and HEIF, labelled per inch where the
    # EXIF has a ResolutionUnit: a default, not a reading (README).
    if not path.endswith((".webp", ".heic", ".avif")):
        seen += vips(path)
    if path.endswith(".tif"):
        seen += tiffinfo(path)
    return seen


def differs(seen, dpi, least_step):
    """Whether what a reader shows differs from the stores' dpi by more than the rounding of a
    reader's own output or half the coarsest store's step (JFIF's whole dots per inch); an axis
    the reader shows no value for (exiftool's for a lone XResolution) is not compared."""
    reader, x, y = seen
    # tiffinfo, GraphicsMagick and `vipsheader -a` print 6 significant digits; the others all
    # they hold. Pillow counts a BMP's pixels per metre at 39.3701 to the inch, the program at
    # 39.370079: 5e-7 apart, which at 2147483647 per metre is 29 dpi (left alone).
    relative = 2e-5 if reader in ("tiffinfo", "GraphicsMagick", "vips") else 1e-6
    def far(shown, asked):
        if shown is None:
            return False
        return not abs(shown - asked) <= max(0.02, abs(asked) * relative, least_step / 2)
    return far(x, dpi[0]) or far(y, dpi[1])


def build_qt(work):
    source = os.path.join(work, "qt-dpi.cpp")
    program = os.path.join(work, "qt-dpi")
    with open(source, "w") as out:
        out.write(QT_PROGRAM)
    flags = run("pkg-config", "--cflags", "--libs", "Qt6Gui").stdout.decode().split()
    built = run("g++", "-std=c++17", "-fPIC", "-o", program, source, *flags)
    if built.returncode != 0:
        sys.exit("could not build the Qt reader: " + built.stderr.decode())
    return program


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default="build/default/src/cli/bmpdpi-cli")
    parser.add_argument("--work", default="/tmp/bmpdpi-fail-open")
    parser.add_argument("--only", default="")
    parser.add_argument("--keep", action="store_true", help="keep every file, not only faulty")
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--seeds", default="", help="also change bytes of the pictures of this "
                        "test data folder (tests/data) near their stores")
    parser.add_argument("--per-store", type=int, default=40)
    parser.add_argument("--random-seed", type=int, default=20261226)
    arguments = parser.parse_args()
    cli = os.path.realpath(arguments.cli)
    shutil.rmtree(arguments.work, ignore_errors=True)
    os.makedirs(arguments.work)
    qt_program = build_qt(arguments.work)
    paths = []
    generated = variants()
    if arguments.seeds:
        generated = itertools.chain(generated, seed_variants(
            cli, arguments.seeds, arguments.per_store, random.Random(arguments.random_seed)))
    for index, (label, extension, data) in enumerate(generated):
        if arguments.only in label + extension:
            path = os.path.join(arguments.work, f"{index:04d}-{label}{extension}")
            with open(path, "wb") as out:
                out.write(data)
            paths.append(path)

    def check(path):
        result = run(cli, "check", "--json", "--min-dpi", "0.000001", path)
        try:
            report = json.loads(result.stdout or b"{}")
        except ValueError:
            return path, None, []
        if not report.get("pass"):
            return path, None, []
        store = report["stores"][0]
        # JFIF holds whole dots per inch: the program takes a store within half a dot of it.
        least_step = 1.0 if any(each["store"] == "jfif" for each in report["stores"]) else 0.0
        return path, (store["dpiX"], store["dpiY"], least_step), readers(path)

    with ThreadPoolExecutor(arguments.jobs) as pool:
        results = list(pool.map(check, paths))
    passed = [path for path, dpi, _ in results if dpi]
    qt_seen = qt(qt_program, passed) if passed else {}
    fail_opens = 0
    for path, dpi, seen in results:
        if dpi is None:
            continue
        wrong = [entry for entry in seen + qt_seen.get(path, []) if differs(entry, dpi, dpi[2])]
        if wrong:
            fail_opens += 1
            shown = "; ".join(f"{reader} {x} x {y}" for reader, x, y in wrong)
            print(f"{path}: check passes at {dpi[0]:g} x {dpi[1]:g} dpi, but {shown}")
        elif not arguments.keep:
            os.unlink(path)
    for path, dpi, _ in results:
        if dpi is None and not arguments.keep:
            os.unlink(path)
    print(f"{len(paths)} variants, {len(passed)} passed check, {fail_opens} fail-opens")
    return 1 if fail_opens else 0


if __name__ == "__main__":
    sys.exit(main())
