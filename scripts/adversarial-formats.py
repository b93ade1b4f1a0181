#!/usr/bin/python3
"""An adversarial pass over bmpdpi-cli with hand-made hostile files of every kind it sets.

    scripts/adversarial-formats.py [--cli PATH] [--work DIR] [--keep] [--only SUBSTRING]

Builds, by script, TIFF, BigTIFF, PNG, JPEG (with EXIF, XMP and Photoshop segments), JPEG 2000,
WebP, PSD and HEIF files that try to make `set` write over bytes that are not resolution bytes
or make `check` pass a file some reader sees otherwise: resolution values lying over strips,
tiles, thumbnails, other tags' values and other directories, values shared between stores,
values inside other chunks, segments, boxes and resources, both byte orders, duplicated stores,
stores after the image data, huge counts, loops, and each file cut at its structure boundaries.
On each it runs `info`, `info --json`, `check`, `set -o`, `set --in-place` and
`set --in-place=patch` (the two in-place runs on copies) and judges:
- a crash or sanitizer report, an exit status other than 0 or 1, a run over the time limit;
- every `set` that exits 0: each input byte it changed (a byte diff; where the output grew by
  more than one insertion, each unit without a store found whole and in order, and each protected
  byte of a unit with an EXIF block at its place in that unit) lies inside a resolution store that `info --json` lists (its directory's resolution
  entries and values, or the chunk, segment, box or resource holding it) and outside every other
  structure of the file (strips, tiles, thumbnails, other directories and values, image data);
  the in-place results equal the `-o` copy; and the readers (exiftool -a -G1, identify, Pillow,
  exiv2, vips where they read the kind) show the value set;
- every `check` that passes: the readers show a value inside the bounds it passed;
- a refused `set` leaves its input byte for byte and writes no output; no run leaves a file
  behind in the folder it worked in.
Prints one line per fault and a summary of counts; exits 1 if any fault was found. Not part of
CI: it takes a few minutes with the sanitizer build (the default --cli).
"""

import argparse
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib
from concurrent.futures import ThreadPoolExecutor

from PIL import Image

TIME_LIMIT_SECONDS = 60
TARGET_DPI = 300.0
CHECK_TOLERANCE_DPI = 0.06
HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")

# ---------------------------------------------------------------------------------------------
# TIFF and EXIF blocks

TYPE_BYTES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8, 13: 4,
              16: 8, 17: 8, 18: 8}
STORE_TAGS = {282, 283, 296, 700, 34377}
CHILD_IFD_TAGS = {330, 34665, 34853, 40965}


def enc(o, kind, values):
    if kind in (1, 6, 7):
        return bytes(values)
    if kind == 2:
        return values if isinstance(values, bytes) else values.encode() + b"\0"
    letter = {3: "H", 4: "I", 8: "h", 9: "i", 11: "f", 12: "d", 13: "I", 16: "Q", 17: "q",
              18: "Q"}.get(kind)
    if letter:
        return struct.pack(o + letter * len(values), *values)
    letter = "I" if kind == 5 else "i"
    flat = [part for pair in values for part in pair]
    return struct.pack(o + letter * len(flat), *flat)


def build_tiff(o, ifds, big=False, first=None, blobs=(), header=None):
    """A TIFF (or EXIF block) laid out from specs, so that values may be made to lie anywhere.

    ifds: dicts with name, entries [(tag, type, count, bytes or callable(L))], optional at
    (forced directory offset), force {tag: offset or callable(L)} (value written there last, over
    whatever lies there), next (a directory name, an offset, or None). blobs: (name, bytes) laid
    out first. L maps names, and (directory, tag) pairs, to offsets."""
    inline = 8 if big else 4
    cursor = 16 if big else 8
    layout = {}
    for name, data in blobs:
        layout[name] = cursor
        cursor += len(data) + (len(data) & 1)
    for ifd_shape in ifds:
        count = len(ifd_shape["entries"])
        size = (8 + 20 * count + 8) if big else (2 + 12 * count + 4)
        at = ifd_shape.get("at")
        layout[ifd_shape["name"]] = cursor if at is None else at
        if at is None:
            cursor += size + (size & 1)
        for tag, kind, n, _ in ifd_shape["entries"]:
            length = TYPE_BYTES.get(kind, 1) * n
            if length > inline and tag not in ifd_shape.get("force", {}):
                layout[(ifd_shape["name"], tag)] = cursor
                cursor += length + (length & 1)
    for ifd_shape in ifds:
        for tag, where in ifd_shape.get("force", {}).items():
            try:
                layout[(ifd_shape["name"], tag)] = where(layout) if callable(where) else where
            except KeyError:  # a BigTIFF holds the value named inline: no such case
                return None
    out = bytearray(cursor)

    def put(offset, data):
        if offset + len(data) > len(out):
            out.extend(bytes(offset + len(data) - len(out)))
        out[offset:offset + len(data)] = data

    for name, data in blobs:
        put(layout[name], data)
    late = []
    for ifd_shape in ifds:
        at = layout[ifd_shape["name"]]
        table = bytearray(struct.pack(o + ("Q" if big else "H"), len(ifd_shape["entries"])))
        for tag, kind, n, value in ifd_shape["entries"]:
            data = value(layout) if callable(value) else value
            length = TYPE_BYTES.get(kind, 1) * n
            if length <= inline and tag not in ifd_shape.get("force", {}):
                field = data[:inline].ljust(inline, b"\0")
            else:
                field = struct.pack(o + ("Q" if big else "I"), layout[(ifd_shape["name"], tag)])
                late.append((layout[(ifd_shape["name"], tag)], data, tag in ifd_shape.get("force", {})))
            table += struct.pack(o + ("HHQ" if big else "HHI"), tag, kind, n) + field
        following = ifd_shape.get("next")
        following = layout[following] if isinstance(following, str) else (following or 0)
        table += struct.pack(o + ("Q" if big else "I"), following)
        put(at, table)
    for forced in (False, True):
        for offset, data, is_forced in late:
            if is_forced == forced:
                put(offset, data)
    start = layout[ifds[0]["name"]] if first is None else first
    start = layout[start] if isinstance(start, str) else start
    mark = b"II" if o == "<" else b"MM"
    if header is not None:
        put(0, header)
    elif big:
        put(0, mark + struct.pack(o + "HHHQ", 43, 8, 0, start))
    else:
        put(0, mark + struct.pack(o + "HI", 42, start))
    return bytes(out)


def rational(o, x, y=1):
    return enc(o, 5, [(x, y)])


def page_entries(o, pixels_name, width=4, height=4, x=(300, 1), y=(300, 1), unit=2, extra=(),
                 drop=(), replace=None, big=False):
    """The entries of a grey page whose one strip is the blob pixels_name."""
    strip_kind = 16 if big else 4
    entries = {
        256: (256, 3, 1, enc(o, 3, [width])),
        257: (257, 3, 1, enc(o, 3, [height])),
        258: (258, 3, 1, enc(o, 3, [8])),
        259: (259, 3, 1, enc(o, 3, [1])),
        262: (262, 3, 1, enc(o, 3, [1])),
        273: (273, strip_kind, 1, lambda L: enc(o, strip_kind, [L[pixels_name]])),
        277: (277, 3, 1, enc(o, 3, [1])),
        278: (278, 3, 1, enc(o, 3, [height])),
        279: (279, strip_kind, 1, enc(o, strip_kind, [width * height])),
    }
    if x is not None:
        entries[282] = (282, 5, 1, rational(o, *x))
    if y is not None:
        entries[283] = (283, 5, 1, rational(o, *y))
    if unit is not None:
        entries[296] = (296, 3, 1, enc(o, 3, [unit]))
    for entry in extra:
        entries[entry[0]] = entry
    for tag in drop:
        entries.pop(tag, None)
    for tag, entry in (replace or {}).items():
        entries[tag] = entry
    return [entries[tag] for tag in sorted(entries)]


def pixels(width=4, height=4, seed=7):
    return bytes((seed * 31 + i * 17) & 0xFF for i in range(width * height))


def simple_tiff(o="<", big=False, force=None, extra=(), drop=(), replace=None, x=(300, 1),
                y=(300, 1), unit=2, blobs=(), width=4, height=4):
    return build_tiff(o, [{"name": "ifd0",
                           "entries": page_entries(o, "px0", width, height, x, y, unit, extra, drop,
                                                   replace, big),
                           "force": force or {}}],
                      big=big, blobs=[("px0", pixels(width, height))] + list(blobs))


def exif_block(o="<", force=None, x=(150, 1), y=(150, 1), unit=2, ifd1=False, exif_ifd=True,
               extra=(), big=False, header=None, thumbnail=False):
    """An EXIF block (a TIFF without pixels): IFD0, an Exif IFD, an IFD1 with a thumbnail."""
    entries = []
    if x is not None:
        entries.append((282, 5, 1, rational(o, *x)))
    if y is not None:
        entries.append((283, 5, 1, rational(o, *y)))
    if unit is not None:
        entries.append((296, 3, 1, enc(o, 3, [unit])))
    entries.append((305, 2, 8, b"advers\0\0"))
    if exif_ifd:
        entries.append((34665, 4, 1, lambda L: enc(o, 4, [L["exif"]])))
    entries += list(extra)
    entries.sort(key=lambda e: e[0])
    ifds = [{"name": "ifd0", "entries": entries, "force": force or {},
             "next": "ifd1" if ifd1 else None}]
    blobs = []
    if exif_ifd:
        ifds.append({"name": "exif", "entries": [
            (36864, 7, 4, b"0232"), (40962, 4, 1, enc(o, 4, [64])), (40963, 4, 1, enc(o, 4, [48]))]})
    if ifd1:
        one = [(259, 3, 1, enc(o, 3, [6])), (282, 5, 1, rational(o, 72)),
               (283, 5, 1, rational(o, 72)), (296, 3, 1, enc(o, 3, [2]))]
        if thumbnail:
            blobs.append(("thumb", TINY_JPEG))
            one += [(513, 4, 1, lambda L: enc(o, 4, [L["thumb"]])),
                    (514, 4, 1, enc(o, 4, [len(TINY_JPEG)]))]
        ifds.append({"name": "ifd1", "entries": one})
    return build_tiff(o, ifds, big=big, blobs=blobs, header=header)


# ---------------------------------------------------------------------------------------------
# PNG, JPEG, XMP


def png_chunk(kind, data, crc=None):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(
        ">I", zlib.crc32(body) if crc is None else crc)


def png_ihdr(width=4, height=4):
    return png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))


def png_idat(width=4, height=4):
    raw = b"".join(b"\0" + pixels(width, 1, seed=row) for row in range(height))
    return png_chunk(b"IDAT", zlib.compress(raw))


def png_file(*middle, before_idat=True, after=()):
    chunks = [png_ihdr()]
    chunks += list(middle) if before_idat else []
    chunks.append(png_idat())
    chunks += [] if before_idat else list(middle)
    chunks += list(after)
    chunks.append(png_chunk(b"IEND", b""))
    return b"\x89PNG\r\n\x1a\n" + b"".join(chunks)


def phys(ppm_x=11811, ppm_y=11811, unit=1):
    return png_chunk(b"pHYs", struct.pack(">IIB", ppm_x, ppm_y, unit))


def xmp_packet(body=None, x="150/1", y="150/1", unit="2", padding=0):
    if body is None:
        body = (f'<rdf:Description rdf:about="" xmlns:tiff="http://ns.adobe.com/tiff/1.0/" '
                f'tiff:XResolution="{x}" tiff:YResolution="{y}" tiff:ResolutionUnit="{unit}"/>')
    return ('<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>'
            '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF '
            'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
            f'{body}</rdf:RDF></x:xmpmeta>' + " " * padding + '<?xpacket end="w"?>').encode()


def itxt(keyword, text, compressed=False):
    data = zlib.compress(text) if compressed else text
    return png_chunk(b"iTXt", keyword + b"\0" + bytes([1 if compressed else 0, 0]) + b"\0\0" + data)


def raw_profile(kind, payload, chunk=b"zTXt"):
    hexed = payload.hex()
    lines = "\n".join(hexed[i:i + 72] for i in range(0, len(hexed), 72))
    text = f"\n{kind}\n{len(payload):8d}\n{lines}\n".encode()
    keyword = b"Raw profile type " + kind.encode()
    if chunk == b"zTXt":
        return png_chunk(b"zTXt", keyword + b"\0\0" + zlib.compress(text))
    return png_chunk(b"tEXt", keyword + b"\0" + text)


def jpeg_core():
    buffer = io.BytesIO()
    Image.new("L", (8, 8), 90).save(buffer, "JPEG", quality=90)
    data = buffer.getvalue()
    at = 2
    while data[at + 1] in range(0xE0, 0xF0):  # drop Pillow's APP0
        at += 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
    return data[at:]


def segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def jfif(x=72, y=72, units=1):
    return segment(0xE0, b"JFIF\0\x01\x02" + struct.pack(">BHHBB", units, x, y, 0, 0))


def app1_exif(block, ident=b"Exif\0\0"):
    return segment(0xE1, ident + block)


def app1_xmp(packet):
    return segment(0xE1, b"http://ns.adobe.com/xap/1.0/\0" + packet)


def resolution_info(x=150, y=150, unit=1):
    return struct.pack(">IHHIHH", x << 16, unit, 1, y << 16, unit, 1)


def irb(resource_id, data, name=b""):
    pascal = bytes([len(name)]) + name
    if len(pascal) & 1:
        pascal += b"\0"
    return b"8BIM" + struct.pack(">H", resource_id) + pascal + struct.pack(">I", len(data)) + data + (
        b"\0" if len(data) & 1 else b"")


def app13(*blocks):
    return segment(0xED, b"Photoshop 3.0\0" + b"".join(blocks))


def jpeg_file(*segments, tail=b""):
    """SOI, the segments given, then Pillow's tables, frame, scan and EOI."""
    return b"\xff\xd8" + b"".join(segments) + JPEG_CORE + tail


JPEG_CORE = jpeg_core()
TINY_JPEG = b"\xff\xd8" + JPEG_CORE


# ---------------------------------------------------------------------------------------------
# Boxes, chunks and resources of the newer kinds


def box(kind, payload, large=False):
    if large:
        return struct.pack(">I", 1) + kind + struct.pack(">Q", len(payload) + 16) + payload
    return struct.pack(">I", len(payload) + 8) + kind + payload


def parse_boxes(data, start=0, end=None):
    """[(offset, header length, total length, type)] of the boxes in data[start:end]."""
    end = len(data) if end is None else end
    found = []
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        header = 8
        if size == 1 and at + 16 <= end:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
            header = 16
        elif size == 0:
            size = end - at
        if size < header or at + size > end:
            break
        found.append((at, header, size, kind))
        at += size
    return found


def riff_chunk(kind, data):
    return kind + struct.pack("<I", len(data)) + data + (b"\0" if len(data) & 1 else b"")


def webp_image_chunk():
    buffer = io.BytesIO()
    Image.new("RGB", (4, 4), (10, 200, 30)).save(buffer, "WEBP", lossless=True)
    data = buffer.getvalue()
    return data[12:12 + 8 + struct.unpack("<I", data[16:20])[0]]


def webp_file(*chunks, before=(), flags=0x08 | 0x04, riff_size=None, vp8x=True):
    head = riff_chunk(b"VP8X", bytes([flags, 0, 0, 0]) + (3).to_bytes(3, "little") +
                      (3).to_bytes(3, "little")) if vp8x else b""
    image = WEBP_IMAGE + (b"\0" if len(WEBP_IMAGE) & 1 else b"")
    body = b"WEBP" + head + b"".join(before) + image + b"".join(chunks)
    size = len(body) if riff_size is None else riff_size
    return b"RIFF" + struct.pack("<I", size) + body


WEBP_IMAGE = webp_image_chunk()


def psd_file(resources, resources_length=None):
    """A PSD with the image resources given (whole blocks) and a flat grey picture."""
    header = b"8BPS" + struct.pack(">H6sHIIHH", 1, b"", 1, 4, 4, 8, 1)
    section = b"".join(resources)
    length = len(section) if resources_length is None else resources_length
    image = struct.pack(">H", 0) + pixels(4, 4)
    return header + struct.pack(">I", 0) + struct.pack(">I", length) + section + struct.pack(
        ">I", 0) + image


def jp2_file(res_boxes=(), extra_header=(), after=(), before_header=()):
    with open(os.path.join(DATA, "jp2", "opj-compress.jp2"), "rb") as handle:
        seed = handle.read()
    boxes = parse_boxes(seed)
    by_type = {kind: seed[at:at + size] for at, _, size, kind in boxes}
    header_box = [b for b in boxes if b[3] == b"jp2h"][0]
    inner = parse_boxes(seed, header_box[0] + 8, header_box[0] + header_box[2])
    ihdr_colr = b"".join(seed[at:at + size] for at, _, size, kind in inner if kind != b"res ")
    header = box(b"jp2h", ihdr_colr + b"".join(extra_header) + (
        box(b"res ", b"".join(res_boxes)) if res_boxes else b""))
    return (by_type[b"jP  "] + by_type[b"ftyp"] + b"".join(before_header) + header +
            b"".join(after) + by_type[b"jp2c"])


def jp2_res(kind, numerator=3000, denominator=254, exponent=0):
    """resc or resd: 300 dpi is 3000/254 pixels per 0.1 mm... kept simple: pixels per metre."""
    return box(kind, struct.pack(">HHHHbb", numerator, denominator, numerator, denominator,
                                 exponent, exponent))


def seed(kind, name):
    with open(os.path.join(DATA, kind, name), "rb") as handle:
        return handle.read()


# ---------------------------------------------------------------------------------------------
# The hostile files: (name, kind, bytes, dpi argument)


def tiff_cases():
    cases = []
    for o in "<>":
        for big in (False, True):
            tag = f"{'be' if o == '>' else 'le'}{'-big' if big else ''}"
            add = lambda name, data, dpi="300": data is not None and cases.append(
                (f"tiff-{tag}-{name}", "tiff", data, dpi))
            rat = lambda x: rational(o, x)
            add("plain", simple_tiff(o, big))
            add("x-in-strip", simple_tiff(o, big, force={282: lambda L: L["px0"]}))
            add("y-in-strip-end", simple_tiff(o, big, force={283: lambda L: L["px0"] + 8}))
            add("x-on-header", simple_tiff(o, big, force={282: 0}))
            add("x-in-own-table", simple_tiff(o, big, force={282: lambda L: L["ifd0"] + 2}))
            add("x-on-y-same", simple_tiff(o, big, force={282: lambda L: L[("ifd0", 283)]}))
            add("x-on-y-300x150", simple_tiff(o, big, force={282: lambda L: L[("ifd0", 283)]}),
                "300x150")
            add("x-in-software", simple_tiff(o, big, extra=[(305, 2, 24, b"a" * 23 + b"\0")],
                                             force={282: lambda L: L[("ifd0", 305)] + 8}))
            add("x-in-icc", simple_tiff(o, big, extra=[(34675, 7, 64, bytes(range(64)))],
                                        force={282: lambda L: L[("ifd0", 34675)] + 16}))
            add("x-in-xmp", simple_tiff(o, big, extra=[(700, 1, len(xmp_packet()), xmp_packet())],
                                        force={282: lambda L: L[("ifd0", 700)] + 40}))
            add("xmp-in-strip", simple_tiff(o, big, extra=[(700, 1, 16, b"<x:xmpmeta></x>\0")],
                                            force={700: lambda L: L["px0"]}))
            add("xmp-150", simple_tiff(o, big, extra=[(700, 1, len(xmp_packet()), xmp_packet())]))
            add("x-on-next-pointer", simple_tiff(
                o, big, force={282: lambda L: L["ifd0"] + (8 + 20 * 12 if big else 2 + 12 * 12)}))
            thumb = simple_tiff(o, big, blobs=[("th", TINY_JPEG)], extra=[
                (513, 4, 1, lambda L: enc(o, 4, [L["th"]])), (514, 4, 1, enc(o, 4, [len(TINY_JPEG)]))],
                force={282: lambda L: L["th"] + 4})
            add("x-in-jpeg-thumbnail", thumb)
            tiles = page_entries(o, "px0", 16, 16, drop=(273, 278, 279), big=big, extra=[
                (322, 3, 1, enc(o, 3, [16])), (323, 3, 1, enc(o, 3, [16])),
                (324, 4, 1, lambda L: enc(o, 4, [L["px0"]])), (325, 4, 1, enc(o, 4, [256]))])
            add("x-in-tile", build_tiff(o, [{"name": "ifd0", "entries": tiles,
                                             "force": {282: lambda L: L["px0"] + 100}}],
                                        big=big, blobs=[("px0", pixels(16, 16))]))
            two = lambda f0=None, f1=None, n1="ifd1", e0=(), x1=(150, 1): build_tiff(o, [
                {"name": "ifd0", "entries": page_entries(o, "px0", extra=e0, big=big),
                 "force": f0 or {}, "next": n1},
                {"name": "ifd1", "entries": page_entries(o, "px1", x=x1, y=x1, big=big),
                 "force": f1 or {}}], big=big, blobs=[("px0", pixels()), ("px1", pixels(seed=3))])
            add("pages-x-in-page2-table", two(f0={282: lambda L: L["ifd1"] + 2}))
            add("pages-x-shared", two(f1={282: lambda L: L[("ifd0", 282)]}))
            add("pages-x-shared-300x150", two(f1={282: lambda L: L[("ifd0", 283)]}), "300x150")
            add("pages-x-in-page2-strip", two(f0={282: lambda L: L["px1"]}))
            add("pages-loop-self", two(n1="ifd0"))
            loop = build_tiff(o, [
                {"name": "ifd0", "entries": page_entries(o, "px0", big=big), "next": "ifd1"},
                {"name": "ifd1", "entries": page_entries(o, "px0", big=big), "next": "ifd0"}],
                big=big, blobs=[("px0", pixels())])
            add("pages-loop-two", loop)
            sub = lambda target, force=None: build_tiff(o, [
                {"name": "ifd0", "entries": page_entries(o, "px0", big=big, extra=[
                    (330, 4, 1, lambda L: enc(o, 4, [L[target]]))]), "force": force or {}},
                {"name": "sub", "entries": page_entries(o, "px1", 2, 2, x=(75, 1), y=(75, 1),
                                                        big=big)}],
                big=big, blobs=[("px0", pixels()), ("px1", pixels(2, 2))])
            add("subifd", sub("sub"))
            add("subifd-is-ifd0", sub("ifd0"))
            add("x-in-subifd-table", sub("sub", {282: lambda L: L["sub"] + 2}))
            exif_in_tiff = lambda force=None, target="exif", exif_x=False: build_tiff(o, [
                {"name": "ifd0", "entries": page_entries(o, "px0", big=big, extra=[
                    (34665, 4, 1, lambda L: enc(o, 4, [L[target]]))]), "force": force or {}},
                {"name": "exif", "entries": [(36864, 7, 4, b"0232")] + (
                    [(282, 5, 1, rat(96)), (283, 5, 1, rat(96))] if exif_x else [])
                 + [(37510, 7, 16, b"c" * 16)]}],
                big=big, blobs=[("px0", pixels())])
            add("x-in-exif-ifd", exif_in_tiff({282: lambda L: L["exif"] + 2}))
            add("x-in-exif-value", exif_in_tiff({282: lambda L: L[("exif", 37510)] + 4}))
            add("exif-ifd-is-ifd0", exif_in_tiff(target="ifd0"))
            add("exif-ifd-with-resolution", exif_in_tiff(exif_x=True))
            dup = page_entries(o, "px0", big=big)
            dup.insert(10, (282, 5, 1, rat(72)))
            add("x-twice", build_tiff(o, [{"name": "ifd0", "entries": dup}], big=big,
                                      blobs=[("px0", pixels())]))
            add("unsorted", build_tiff(o, [{"name": "ifd0", "entries": list(reversed(
                page_entries(o, "px0", big=big)))}], big=big, blobs=[("px0", pixels())]))
            for label, entry in [("x-short", (282, 3, 1, enc(o, 3, [300]))),
                                 ("x-long", (282, 4, 1, enc(o, 4, [300]))),
                                 ("x-srational", (282, 10, 1, enc(o, 10, [(300, 1)]))),
                                 ("x-srational-negative", (282, 10, 1, enc(o, 10, [(-300, 1)]))),
                                 ("x-double", (282, 12, 1, enc(o, 12, [300.0]))),
                                 ("x-float", (282, 11, 1, enc(o, 11, [300.0]))),
                                 ("x-count2", (282, 5, 2, enc(o, 5, [(300, 1), (150, 1)]))),
                                 ("x-count0", (282, 5, 0, b"")),
                                 ("x-zero-denominator", (282, 5, 1, rat(300)[:4] + bytes(4))),
                                 ("x-huge", (282, 5, 1, enc(o, 5, [(0xFFFFFFFF, 1)]))),

                                 ("unit-0", (296, 3, 1, enc(o, 3, [0]))),
                                 ("unit-4", (296, 3, 1, enc(o, 3, [4]))),
                                 ("unit-ffff", (296, 3, 1, enc(o, 3, [0xFFFF]))),
                                 ("unit-long", (296, 4, 1, enc(o, 4, [3]))),
                                 ("unit-count2", (296, 3, 2, enc(o, 3, [2, 3])))]:
                add(label, simple_tiff(o, big, replace={entry[0]: entry}))
            # A count of 2^28 rationals (2 GiB) whose offset lies inside the file: the value is
            # not laid out, only claimed.
            add("x-count-huge", simple_tiff(o, big, replace={282: (282, 5, 0x10000000, rat(300))},
                                            force={282: lambda L: L["px0"]}))
            add("no-resolution", simple_tiff(o, big, x=None, y=None, unit=None))
            add("x-only", simple_tiff(o, big, y=None))
            add("x-past-end", simple_tiff(o, big, force={282: 100000}))
            add("ifd-past-end", build_tiff(o, [{"name": "ifd0", "entries": page_entries(
                o, "px0", big=big)}], big=big, blobs=[("px0", pixels())], first=1 << 20))
            add("ifd-on-header", build_tiff(o, [{"name": "ifd0", "at": 4, "entries": page_entries(
                o, "px0", big=big)}], big=big, blobs=[("px0", pixels())]))
            add("ifd-in-strip", build_tiff(o, [{"name": "ifd0", "at": 16 if big else 8,
                                                "entries": page_entries(o, "px0", 64, 4, big=big)}],
                                           big=big, blobs=[("px0", pixels(64, 4))]))
            add("strip-past-end", simple_tiff(o, big, replace={
                279: (279, 4, 1, enc(o, 4, [1 << 20]))}))
            ps = irb(1005, resolution_info(150, 150))
            add("photoshop", simple_tiff(o, big, extra=[(34377, 7, len(ps), ps)]))
            add("photoshop-in-strip", simple_tiff(o, big, extra=[(34377, 7, len(ps), ps)],
                                                  force={34377: lambda L: L["px0"]}))
            add("x-in-photoshop", simple_tiff(o, big, extra=[(34377, 7, len(ps), ps)],
                                              force={282: lambda L: L[("ifd0", 34377)] + 12}))
            add("tiny-dpi", simple_tiff(o, big), "0.0006")
    many = []
    for page in range(600):
        many.append({"name": f"p{page}", "entries": page_entries("<", "px0", x=(72 + page, 1),
                                                                 y=(72, 1)),
                     "next": f"p{page + 1}" if page < 599 else None})
    cases.append(("tiff-le-600-pages", "tiff", build_tiff("<", many, blobs=[("px0", pixels())]),
                  "300"))
    return cases


def png_cases():
    add_list = []
    add = lambda name, data, dpi="300": add_list.append((f"png-{name}", "png", data, dpi))
    add("phys", png_file(phys()))
    add("phys-twice", png_file(phys(), phys(5906, 5906)))
    add("phys-after-idat", png_file(phys(), before_idat=False))
    add("phys-short", png_file(png_chunk(b"pHYs", struct.pack(">II", 11811, 11811))))
    add("phys-long", png_file(png_chunk(b"pHYs", struct.pack(">IIBB", 11811, 11811, 1, 0))))
    add("phys-bad-crc", png_file(png_chunk(b"pHYs", struct.pack(">IIB", 11811, 11811, 1), crc=5)))
    add("phys-aspect", png_file(phys(2, 1, 0)))
    add("phys-unit-2", png_file(phys(11811, 11811, 2)))
    add("phys-zero", png_file(phys(0, 0, 1)))
    add("phys-huge", png_file(phys(0xFFFFFFFF, 0xFFFFFFFF, 1)))
    add("no-phys", png_file())
    add("phys-after-iend", png_file() + phys())
    add("chunk-length-huge", png_file(png_chunk(b"tEXt", b"a\0b")[:0] + struct.pack(
        ">I", 0xFFFFFFF0) + b"tEXt" + b"abc"))
    add("no-iend", png_file(phys())[:-12])
    add("apng-phys", png_file(png_chunk(b"acTL", struct.pack(">II", 1, 0)),
                              png_chunk(b"fcTL", struct.pack(">IIIIIHHBB", 0, 4, 4, 0, 0, 1, 1, 0, 0)),
                              phys()))
    for o in "<>":
        t = "le" if o == "<" else "be"
        add(f"exif-{t}", png_file(png_chunk(b"eXIf", exif_block(o))))
        add(f"exif-{t}-x-in-exif-ifd", png_file(png_chunk(b"eXIf", exif_block(
            o, force={282: lambda L: L["exif"] + 2}))))
        add(f"exif-{t}-x-in-ifd1", png_file(png_chunk(b"eXIf", exif_block(
            o, ifd1=True, force={282: lambda L: L["ifd1"] + 2}))))
        add(f"exif-{t}-x-shared-with-ifd1", png_file(png_chunk(b"eXIf", exif_block(
            o, ifd1=True, force={282: lambda L: L[("ifd1", 282)]}))))
        add(f"exif-{t}-x-in-thumbnail", png_file(png_chunk(b"eXIf", exif_block(
            o, ifd1=True, thumbnail=True, force={282: lambda L: L["thumb"] + 6}))))
        add(f"exif-{t}-x-in-maker", png_file(png_chunk(b"eXIf", exif_block(
            o, extra=[(37500, 7, 32, bytes(range(32)))],
            force={282: lambda L: L[("ifd0", 37500)] + 8}))))
        block = exif_block(o, force={282: 400})
        add(f"exif-{t}-x-past-block", png_file(png_chunk(b"eXIf", block[:120]), phys()))
        add(f"exif-{t}-bigtiff", png_file(png_chunk(b"eXIf", exif_block(o, big=True))))
        add(f"exif-{t}-x-only", png_file(png_chunk(b"eXIf", exif_block(o, y=None))))
        add(f"exif-{t}-no-unit-phys-cm", png_file(phys(11811, 11811, 1),
                                                  png_chunk(b"eXIf", exif_block(o, unit=None))))
        add(f"exif-{t}-x-on-y-300x150", png_file(png_chunk(b"eXIf", exif_block(
            o, force={282: lambda L: L[("ifd0", 283)]}))), "300x150")
    add("exif-twice", png_file(png_chunk(b"eXIf", exif_block()), png_chunk(b"eXIf", exif_block(
        x=(96, 1), y=(96, 1)))))
    add("exif-after-idat", png_file(png_chunk(b"eXIf", exif_block()), before_idat=False))
    add("exif-with-exif-prefix", png_file(png_chunk(b"eXIf", b"Exif\0\0" + exif_block())))
    add("exif-ifd-loop", png_file(png_chunk(b"eXIf", build_tiff("<", [
        {"name": "ifd0", "entries": [(282, 5, 1, rational("<", 150)), (283, 5, 1, rational("<", 150)),
                                     (296, 3, 1, enc("<", 3, [2]))], "next": "ifd0"}]))))
    xmp = xmp_packet()
    add("itxt-xmp", png_file(itxt(b"XML:com.adobe.xmp", xmp)))
    add("itxt-xmp-compressed", png_file(itxt(b"XML:com.adobe.xmp", xmp, True)))
    add("text-xmp", png_file(png_chunk(b"tEXt", b"XML:com.adobe.xmp\0" + xmp)))
    add("itxt-xmp-twice", png_file(itxt(b"XML:com.adobe.xmp", xmp),
                                   itxt(b"XML:com.adobe.xmp", xmp_packet(x="96/1", y="96/1"))))
    add("itxt-xmp-doctype", png_file(itxt(b"XML:com.adobe.xmp",
                                          b'<!DOCTYPE x [<!ENTITY a "aaaaaaaaaa">'
                                          b'<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">'
                                          b'<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>'
                                          + xmp.replace(b'"150/1"', b'"&c;"', 1))))
    add("itxt-xmp-utf16", png_file(itxt(b"XML:com.adobe.xmp", xmp.decode().encode("utf-16"))))
    deep = "<a>" * 20000 + "</a>" * 20000
    add("itxt-xmp-deep", png_file(itxt(b"XML:com.adobe.xmp", xmp_packet(
        body='<rdf:Description rdf:about="" xmlns:tiff="http://ns.adobe.com/tiff/1.0/" '
             'tiff:XResolution="150/1" tiff:YResolution="150/1" tiff:ResolutionUnit="2">'
             + deep + '</rdf:Description>'))))
    add("itxt-xmp-control-characters", png_file(itxt(b"XML:com.adobe.xmp", xmp_packet(
        unit="\x1b]0;owned\x07\x1b[2J"))))
    add("itxt-xmp-seq", png_file(itxt(b"XML:com.adobe.xmp", xmp_packet(
        body='<rdf:Description rdf:about="" xmlns:tiff="http://ns.adobe.com/tiff/1.0/">'
             '<tiff:XResolution><rdf:Seq><rdf:li>150/1</rdf:li></rdf:Seq></tiff:XResolution>'
             '</rdf:Description>'))))
    add("itxt-xmp-two-descriptions", png_file(itxt(b"XML:com.adobe.xmp", xmp_packet(
        body='<rdf:Description rdf:about="" xmlns:tiff="http://ns.adobe.com/tiff/1.0/" '
             'tiff:XResolution="150/1" tiff:YResolution="150/1" tiff:ResolutionUnit="2"/>'
             '<rdf:Description rdf:about="" xmlns:t="http://ns.adobe.com/tiff/1.0/" '
             't:XResolution="96/1" t:YResolution="96/1"/>'))))
    add("itxt-xmp-not-xml", png_file(itxt(b"XML:com.adobe.xmp", b"<x:xmpmeta tiff:XResolution=")))
    add("raw-exif-ztxt", png_file(raw_profile("exif", b"Exif\0\0" + exif_block())))
    add("raw-exif-text", png_file(raw_profile("exif", b"Exif\0\0" + exif_block(), b"tEXt")))
    add("raw-exif-and-exif", png_file(raw_profile("exif", b"Exif\0\0" + exif_block()),
                                      png_chunk(b"eXIf", exif_block(x=(96, 1), y=(96, 1)))))
    add("raw-exif-x-in-exif-ifd", png_file(raw_profile("exif", b"Exif\0\0" + exif_block(
        force={282: lambda L: L["exif"] + 2}))))
    add("raw-exif-bad-hex", png_file(png_chunk(b"tEXt", b"Raw profile type exif\0\nexif\n      40\n"
                                                         b"45786966zz\n")))
    add("raw-exif-length-lies", png_file(png_chunk(b"tEXt", b"Raw profile type exif\0\nexif\n"
                                                            b"99999999\n4578696600\n")))
    add("raw-8bim", png_file(raw_profile("8bim", irb(1005, resolution_info()))))
    add("raw-8bim-twice", png_file(raw_profile("8bim", irb(1005, resolution_info()) + irb(
        1005, resolution_info(96, 96)))))
    add("raw-xmp", png_file(raw_profile("xmp", xmp)))
    return add_list


def jpeg_cases():
    found = []
    add = lambda name, data, dpi="300": found.append((f"jpeg-{name}", "jpeg", data, dpi))
    add("jfif", jpeg_file(jfif()))
    add("jfif-aspect", jpeg_file(jfif(2, 1, 0)))
    add("jfif-zero", jpeg_file(jfif(0, 0, 1)))
    add("jfif-twice", jpeg_file(jfif(), jfif(96, 96)))
    add("jfif-short", jpeg_file(segment(0xE0, b"JFIF\0\x01\x02\x01\x00")))
    add("jfxx", jpeg_file(jfif(), segment(0xE0, b"JFXX\0\x10" + bytes(8))))
    add("none", jpeg_file())
    for o in "<>":
        t = "le" if o == "<" else "be"
        add(f"exif-{t}", jpeg_file(jfif(), app1_exif(exif_block(o))))
        add(f"exif-{t}-only", jpeg_file(app1_exif(exif_block(o))))
        add(f"exif-{t}-x-in-exif-ifd", jpeg_file(app1_exif(exif_block(
            o, force={282: lambda L: L["exif"] + 2}))))
        add(f"exif-{t}-x-in-ifd1", jpeg_file(app1_exif(exif_block(
            o, ifd1=True, force={282: lambda L: L["ifd1"] + 2}))))
        add(f"exif-{t}-x-shared-ifd1", jpeg_file(app1_exif(exif_block(
            o, ifd1=True, force={283: lambda L: L[("ifd1", 283)]}))))
        add(f"exif-{t}-x-in-thumbnail", jpeg_file(app1_exif(exif_block(
            o, ifd1=True, thumbnail=True, force={282: lambda L: L["thumb"] + 10}))))
        block = exif_block(o, force={282: 300})
        add(f"exif-{t}-x-past-segment", jpeg_file(app1_exif(block[:110]), jfif(),
                                                  app1_xmp(xmp_packet())))
        add(f"exif-{t}-bigtiff", jpeg_file(app1_exif(exif_block(o, big=True))))
        add(f"exif-{t}-ifd0-in-header", jpeg_file(app1_exif(build_tiff(o, [
            {"name": "ifd0", "at": 2, "entries": [(282, 5, 1, rational(o, 150))]}]))))
        add(f"exif-{t}-unit-cm", jpeg_file(app1_exif(exif_block(o, unit=3))))
        add(f"exif-{t}-no-unit", jpeg_file(jfif(1, 1, 0), app1_exif(exif_block(o, unit=None))))
    add("exif-twice", jpeg_file(app1_exif(exif_block()), app1_exif(exif_block(
        x=(96, 1), y=(96, 1)))))
    add("exif-after-sos", jpeg_file(jfif()).replace(b"\xff\xd9", b"") + app1_exif(
        exif_block()) + b"\xff\xd9")
    add("exif-after-eoi", jpeg_file(jfif(), tail=app1_exif(exif_block())))
    add("exif-ifd-loop", jpeg_file(app1_exif(build_tiff("<", [
        {"name": "ifd0", "entries": [(282, 5, 1, rational("<", 150)), (283, 5, 1, rational("<", 150)),
                                     (296, 3, 1, enc("<", 3, [2]))], "next": "ifd0"}]))))
    xmp = xmp_packet()
    add("xmp", jpeg_file(jfif(), app1_xmp(xmp)))
    add("xmp-padded", jpeg_file(app1_xmp(xmp_packet(padding=2000))))
    add("xmp-full-segment", jpeg_file(app1_xmp(xmp_packet(padding=65533 - 29 - len(xmp)))))
    add("xmp-twice", jpeg_file(app1_xmp(xmp), app1_xmp(xmp_packet(x="96/1", y="96/1"))))
    add("xmp-extended", jpeg_file(app1_xmp(xmp), segment(
        0xE1, b"http://ns.adobe.com/xmp/extension/\0" + b"0" * 32 + struct.pack(">II", len(xmp), 0)
        + xmp)))
    add("xmp-x-only", jpeg_file(app1_xmp(xmp_packet(
        body='<rdf:Description rdf:about="" xmlns:tiff="http://ns.adobe.com/tiff/1.0/" '
             'tiff:XResolution="150/1"/>'))))
    add("xmp-elements-cdata", jpeg_file(app1_xmp(xmp_packet(
        body='<rdf:Description rdf:about="" xmlns:tiff="http://ns.adobe.com/tiff/1.0/">'
             '<tiff:XResolution><![CDATA[150/1]]></tiff:XResolution>'
             '<tiff:YResolution>&#49;50/1</tiff:YResolution>'
             '<tiff:ResolutionUnit>2</tiff:ResolutionUnit></rdf:Description>'))))
    add("xmp-in-comment", jpeg_file(app1_xmp(xmp_packet(
        body='<!-- tiff:XResolution="150/1" --><rdf:Description rdf:about=""/>'))))
    ps = resolution_info()
    add("photoshop", jpeg_file(jfif(), app13(irb(1005, ps))))
    add("photoshop-twice-in-one", jpeg_file(app13(irb(1005, ps), irb(1005, resolution_info(96, 96)))))
    add("photoshop-two-segments", jpeg_file(app13(irb(1005, ps)), app13(irb(
        1005, resolution_info(96, 96)))))
    add("photoshop-odd-name", jpeg_file(app13(irb(1005, ps, b"ab"))))
    add("photoshop-length-lies", jpeg_file(app13(b"8BIM" + struct.pack(">HHI", 1005, 0, 4000) + ps)))
    add("photoshop-short", jpeg_file(app13(irb(1005, ps[:8]))))
    add("photoshop-exif-resource", jpeg_file(app13(irb(1058, exif_block()))))
    add("photoshop-xmp-resource", jpeg_file(app13(irb(1060, xmp))))
    add("all-stores", jpeg_file(jfif(150, 150), app1_exif(exif_block(ifd1=True, thumbnail=True)),
                                app1_xmp(xmp), app13(irb(1005, ps))))
    add("segment-length-1", jpeg_file(b"\xff\xe2\x00\x01" + jfif()))
    add("fill-bytes", jpeg_file(b"\xff\xff\xff" + jfif()[1:]))
    add("no-eoi", jpeg_file(jfif())[:-2])
    add("two-soi", b"\xff\xd8" + jpeg_file(jfif()))
    add("app1-empty", jpeg_file(segment(0xE1, b""), jfif()))
    return found


def new_kind_cases():
    found = []
    add = lambda name, kind, data, dpi="300": found.append((f"{kind}-{name}", kind, data, dpi))
    exif = riff_chunk(b"EXIF", exif_block())
    xmp = riff_chunk(b"XMP ", xmp_packet())
    add("exif", "webp", webp_file(exif))
    add("exif-xmp", "webp", webp_file(exif, xmp, flags=0x0C))
    add("exif-twice", "webp", webp_file(exif, riff_chunk(b"EXIF", exif_block(x=(96, 1), y=(96, 1)))))
    add("exif-before-image", "webp", webp_file(before=[exif]))
    add("exif-prefix", "webp", webp_file(riff_chunk(b"EXIF", b"Exif\0\0" + exif_block())))
    add("exif-odd", "webp", webp_file(riff_chunk(b"EXIF", exif_block() + b"z")))
    add("exif-x-past-chunk", "webp", webp_file(riff_chunk(b"EXIF", exif_block(force={282: 300})[:110]),
                                               xmp))
    add("exif-x-in-exif-ifd", "webp", webp_file(riff_chunk(b"EXIF", exif_block(
        force={282: lambda L: L["exif"] + 2}))))
    add("exif-bigtiff", "webp", webp_file(riff_chunk(b"EXIF", exif_block(big=True))))
    add("exif-no-flag", "webp", webp_file(exif, flags=0))
    add("flag-no-exif", "webp", webp_file())
    add("riff-size-big", "webp", webp_file(exif, riff_size=1 << 30))
    add("riff-size-small", "webp", webp_file(exif, riff_size=40))
    add("exif-length-huge", "webp", webp_file(b"EXIF" + struct.pack("<I", 0xFFFFFFF0) + exif_block()))
    add("simple-with-exif", "webp", webp_file(exif, vp8x=False))
    add("xmp-doctype", "webp", webp_file(riff_chunk(b"XMP ", b'<!DOCTYPE a [<!ENTITY x "1">]>' +
                                                    xmp_packet()), flags=0x04))
    ri = irb(1005, resolution_info())
    add("resolution", "psd", psd_file([ri]))
    add("resolution-twice", "psd", psd_file([ri, irb(1005, resolution_info(96, 96))]))
    add("resolution-short", "psd", psd_file([irb(1005, resolution_info()[:10])]))
    add("resolution-empty", "psd", psd_file([irb(1005, b"")]))
    add("resolution-cm", "psd", psd_file([irb(1005, resolution_info(59, 59, 2))]))
    add("resolution-zero", "psd", psd_file([irb(1005, resolution_info(0, 0))]))
    add("resource-length-lies", "psd", psd_file([b"8BIM" + struct.pack(">HHI", 1005, 0, 9000) +
                                                 resolution_info()]))
    add("section-length-huge", "psd", psd_file([ri], resources_length=0x7FFFFFF0))
    add("section-length-short", "psd", psd_file([ri], resources_length=10))
    add("odd-name", "psd", psd_file([irb(1005, resolution_info(), b"abc")]))
    add("mesa", "psd", psd_file([b"MeSa" + ri[4:]]))
    add("exif-xmp", "psd", psd_file([ri, irb(1058, exif_block()), irb(1060, xmp_packet())]))
    add("exif-x-in-exif-ifd", "psd", psd_file([ri, irb(1058, exif_block(
        force={282: lambda L: L["exif"] + 2}))]))
    add("exif-x-past-resource", "psd", psd_file([ri, irb(1058, exif_block(force={282: 300})[:110]),
                                                 irb(1060, xmp_packet())]))
    add("no-resolution", "psd", psd_file([irb(1036, bytes(40))]))
    add("resc", "jp2", jp2_file([jp2_res(b"resc")]))
    add("resd", "jp2", jp2_file([jp2_res(b"resd")]))
    add("resc-resd", "jp2", jp2_file([jp2_res(b"resc"), jp2_res(b"resd", 96, 1)]))
    add("resc-twice", "jp2", jp2_file([jp2_res(b"resc"), jp2_res(b"resc", 96, 1)]))
    add("res-empty", "jp2", jp2_file(extra_header=[box(b"res ", b"")]))
    add("res-top-level", "jp2", jp2_file(after=[box(b"res ", jp2_res(b"resc"))]))
    add("res-twice", "jp2", jp2_file([jp2_res(b"resc")], extra_header=[box(b"res ", jp2_res(
        b"resc", 96, 1))]))
    add("resc-short", "jp2", jp2_file([box(b"resc", b"\0\1\0\1")]))
    add("resc-zero", "jp2", jp2_file([jp2_res(b"resc", 0, 1)]))
    add("resc-zero-denominator", "jp2", jp2_file([jp2_res(b"resc", 300, 0)]))
    for exponent in (-1, -128, 127, 5):
        add(f"resc-exponent{exponent}", "jp2", jp2_file([jp2_res(b"resc", 118, 1, exponent)]))
    add("res-large-box", "jp2", jp2_file(extra_header=[box(b"res ", jp2_res(b"resc"), large=True)]))
    exif_uuid = bytes.fromhex("4a704754696666457869662d3e4a5032")
    add("uuid-exif", "jp2", jp2_file(after=[box(b"uuid", exif_uuid + b"Exif\0\0" + exif_block())]))
    add("uuid-exif-x-in-exif-ifd", "jp2", jp2_file(after=[box(b"uuid", exif_uuid + b"Exif\0\0" +
                                                             exif_block(force={282: lambda L: L["exif"] + 2}))]))
    add("xml-xmp", "jp2", jp2_file(after=[box(b"xml ", xmp_packet())]))
    add("res-before-header", "jp2", jp2_file(before_header=[box(b"res ", jp2_res(b"resc"))]))
    return found


def cuts_of(name, kind, data):
    """The file cut at each structure boundary it has, and one byte either side."""
    bounds = set()
    if kind == "png":
        at = 8
        while at + 12 <= len(data):
            bounds.update((at, at + 8))
            at += 12 + struct.unpack(">I", data[at:at + 4])[0]
    elif kind == "jpeg":
        at = 2
        while at + 4 <= len(data) and data[at] == 0xFF and data[at + 1] not in (0xDA, 0xD9):
            bounds.update((at, at + 4))
            at += 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
        bounds.add(at)
    elif kind in ("webp",):
        at = 12
        while at + 8 <= len(data):
            bounds.update((at, at + 8))
            size = struct.unpack("<I", data[at + 4:at + 8])[0]
            at += 8 + size + (size & 1)
    elif kind in ("jp2", "heif"):
        stack = [(0, len(data))]
        while stack:
            start, end = stack.pop()
            for at, header, size, box_kind in parse_boxes(data, start, end):
                bounds.update((at, at + header))
                if box_kind in (b"jp2h", b"res ", b"meta", b"iprp", b"ipco", b"iinf", b"dinf"):
                    skip = 4 if box_kind in (b"meta", b"iinf") else 0
                    stack.append((at + header + skip + (2 if box_kind == b"iinf" else 0), at + size))
    elif kind == "psd":
        bounds.update((26, 30, 34, 38, len(data) - 18))
    elif kind == "tiff":
        bounds.update(range(8, min(len(data), 200), 12))
    for bound in sorted(bounds):
        for cut in (bound - 1, bound, bound + 1):
            if 0 < cut < len(data):
                yield (f"{name}-cut{cut}", kind, data[:cut], "300")


def heif_cases():
    found = []
    for name in sorted(os.listdir(os.path.join(DATA, "heif"))):
        if not name.endswith((".heic", ".avif")):
            continue
        data = seed("heif", name)
        found.append((f"heif-seed-{name}", "heif", data, "300"))
        found += list(cuts_of(f"heif-{name}", "heif", data))
        meta = [b for b in parse_boxes(data) if b[3] == b"meta"]
        if meta:
            at, header, size, _ = meta[0]
            for child_at, child_header, child_size, kind in parse_boxes(data, at + header + 4, at + size):
                if kind == b"iloc":
                    words = range(child_at + child_header + 4, child_at + child_size - 3, 2)
                    for word in list(words)[::max(1, len(words) // 6)]:
                        for value in (0, len(data) - 8, 0xFFFFFFFF):
                            lying = bytearray(data)
                            lying[word:word + 4] = struct.pack(">I", value)
                            found.append((f"heif-{name}-iloc{word}={value}", "heif", bytes(lying),
                                          "300"))
    return found


TWO_DESCRIPTIONS = xmp_packet(
    body='<rdf:Description rdf:about="" xmlns:tiff="http://ns.adobe.com/tiff/1.0/" '
         'tiff:XResolution="150/1" tiff:YResolution="150/1" tiff:ResolutionUnit="2"/>'
         '<rdf:Description rdf:about="" xmlns:t="http://ns.adobe.com/tiff/1.0/" '
         't:XResolution="96/1" t:YResolution="96/1"/>')
UNIT_ELEMENT = xmp_packet(
    body='<rdf:Description rdf:about="" xmlns:tiff="http://ns.adobe.com/tiff/1.0/">'
         '<tiff:ResolutionUnit>3</tiff:ResolutionUnit></rdf:Description>')


def cross_kind_cases():
    """The same trap in every kind: a packet whose second rdf:Description holds other values, and
    one holding only an element-form ResolutionUnit (which ImageMagick 6.9 applies)."""
    two = TWO_DESCRIPTIONS
    return [
        ("tiff-xmp-two-descriptions", "tiff", simple_tiff(x=(150, 1), y=(150, 1), extra=[
            (700, 1, len(two), two)]), "300"),
        ("webp-xmp-two-descriptions", "webp", webp_file(riff_chunk(b"XMP ", two), flags=0x04), "300"),
        ("psd-xmp-two-descriptions", "psd", psd_file([irb(1005, resolution_info()), irb(1060, two)]),
         "300"),
        ("jp2-xmp-two-descriptions", "jp2", jp2_file([jp2_res(b"resc")], after=[box(
            b"uuid", bytes.fromhex("be7acfcb97a942e89c71999491e3afac") + two)]), "300"),
        ("jpeg-exif-x-only", "jpeg", jpeg_file(jfif(), app1_exif(exif_block(y=None))), "300"),
        ("tiff-xmp-unit-element", "tiff", simple_tiff(extra=[(700, 1, len(UNIT_ELEMENT),
                                                             UNIT_ELEMENT)]), "300"),
        ("jpeg-xmp-unit-element", "jpeg", jpeg_file(jfif(300, 300), app1_xmp(UNIT_ELEMENT)), "300"),
    ]


def all_cases():
    cases = tiff_cases() + png_cases() + jpeg_cases() + new_kind_cases() + cross_kind_cases()
    bases = {"png": png_file(phys(), png_chunk(b"eXIf", exif_block(ifd1=True)),
                             itxt(b"XML:com.adobe.xmp", xmp_packet())),
             "jpeg": jpeg_file(jfif(), app1_exif(exif_block(ifd1=True, thumbnail=True)),
                               app1_xmp(xmp_packet()), app13(irb(1005, resolution_info()))),
             "webp": webp_file(riff_chunk(b"EXIF", exif_block()), riff_chunk(b"XMP ", xmp_packet())),
             "jp2": jp2_file([jp2_res(b"resc"), jp2_res(b"resd")],
                             after=[box(b"xml ", xmp_packet())]),
             "psd": psd_file([irb(1005, resolution_info()), irb(1058, exif_block())]),
             "tiff": simple_tiff(extra=[(700, 1, len(xmp_packet()), xmp_packet())])}
    for kind, data in bases.items():
        cases.append((f"{kind}-base", kind, data, "300"))
        cases += list(cuts_of(f"{kind}-base", kind, data))
    return cases + heif_cases()


# ---------------------------------------------------------------------------------------------
# Which bytes a set may change: the resolution stores that info lists, less every other structure


class Mask:
    """Per input byte: may a set change it (allowed and not protected)?"""

    def __init__(self, size):
        self.allowed = bytearray(size)
        self.protected = bytearray(size)
        self.size = size
        self.boundaries = set()

    def allow(self, start, end):
        start, end = max(0, start), min(self.size, end)
        if start < end:
            self.allowed[start:end] = b"\1" * (end - start)

    def protect(self, start, end):
        start, end = max(0, start), min(self.size, end)
        if start < end:
            self.protected[start:end] = b"\1" * (end - start)

    def may_change(self, at):
        return self.allowed[at] and not self.protected[at]

    def inside_protected(self, at):
        """Whether an insertion before byte at splits a protected structure."""
        return 0 < at < self.size and at not in self.boundaries and self.protected[at - 1] and \
            self.protected[at]


def walk_tiff(data, base, mask, store_offsets, limit=4096):
    """Marks an EXIF block or TIFF at base: the resolution entries and values of the directories
    info lists (absolute offsets), and the links that a directory written anew re-points, may
    change; the header, every other entry and value, strips, tiles and thumbnails may not."""
    if base + 8 > len(data) or data[base:base + 2] not in (b"II", b"MM"):
        return
    o = "<" if data[base:base + 2] == b"II" else ">"
    magic = struct.unpack(o + "H", data[base + 2:base + 4])[0]
    big = magic == 43
    if magic not in (42, 43):
        return
    word, head = ("Q", 16) if big else ("I", 8)
    if base + head > len(data):
        return
    mask.protect(base, base + (8 if big else 4))
    mask.allow(base + head - (8 if big else 4), base + head)
    pending = [struct.unpack(o + word, data[base + head - (8 if big else 4):base + head])[0]]
    seen = set()
    while pending and len(seen) < limit:
        rel = pending.pop()
        at = base + rel
        if rel == 0 or at in seen or at + (8 if big else 2) > len(data):
            continue
        seen.add(at)
        count = struct.unpack(o + ("Q" if big else "H"), data[at:at + (8 if big else 2)])[0]
        entry_bytes, inline = (20, 8) if big else (12, 4)
        table = at + (8 if big else 2)
        if count > 100000 or table + count * entry_bytes + inline > len(data):
            mask.protect(at, min(len(data), table + count * entry_bytes))
            continue
        listed = at in store_offsets
        mask.protect(at, table)
        pairs = {}
        for index in range(count):
            entry = table + index * entry_bytes
            tag, kind, n = struct.unpack(o + ("HHQ" if big else "HHI"), data[entry:entry + (
                12 if big else 8)])
            field = entry + (12 if big else 8)
            length = TYPE_BYTES.get(kind, 1) * n
            if length <= inline:
                value_at, value_end = field, field + length
            else:
                value_at = struct.unpack(o + word, data[field:field + inline])[0] + base
                value_end = value_at + length
            is_store = tag in STORE_TAGS and listed
            values = []
            if value_end <= len(data) and length <= 1 << 20 and kind in (3, 4, 13, 16, 18):
                letter = {3: "H", 4: "I", 13: "I", 16: "Q", 18: "Q"}[kind]
                size = TYPE_BYTES[kind]
                values = [struct.unpack(o + letter, data[value_at + i * size:value_at + (i + 1) * size])[0]
                          for i in range(min(n, 4096))]
            if is_store:
                mask.allow(entry, entry + entry_bytes)
                if length > inline:
                    mask.allow(value_at, value_end)
            elif tag == 330:
                mask.protect(entry, field)
                mask.allow(value_at, value_end)  # a SubIFD written anew is re-pointed here
            else:
                mask.protect(entry, entry + entry_bytes)
                if length > inline:
                    mask.protect(value_at, value_end)
            pairs[tag] = values
            if tag in CHILD_IFD_TAGS:
                pending += values
        for offsets_tag, counts_tag in ((273, 279), (324, 325), (513, 514)):
            for start, length in zip(pairs.get(offsets_tag, []), pairs.get(counts_tag, [])):
                mask.protect(base + start, base + start + length)
        next_at = table + count * entry_bytes
        mask.allow(next_at, next_at + inline)
        pending.append(struct.unpack(o + word, data[next_at:next_at + inline])[0])


def tiff_header_before(data, offset):
    """The start of the TIFF header whose first directory is at offset, or None."""
    for start in range(offset - 8, max(-1, offset - 70000), -1):
        mark = data[start:start + 2]
        if mark in (b"II", b"MM"):
            o = "<" if mark == b"II" else ">"
            if data[start + 2:start + 4] == struct.pack(o + "H", 42) and \
                    struct.unpack(o + "I", data[start + 4:start + 8])[0] == offset - start:
                return start
    return None


SUPERBOXES = (b"jp2h", b"res ", b"meta", b"iprp", b"ipco", b"iinf", b"dinf")


def container_units(kind, data):
    """[(start, end, fields that may change, is exif)]: the chunks, segments, boxes or resources."""
    units = []
    if kind == "png":
        at = 8
        while at + 12 <= len(data):
            length = struct.unpack(">I", data[at:at + 4])[0]
            end = min(len(data), at + 12 + length)
            units.append((at, end, [(at, at + 4), (end - 4, end)], data[at + 4:at + 8] == b"eXIf"))
            at = end
    elif kind == "jpeg":
        at = 2
        while at + 4 <= len(data) and data[at] == 0xFF and data[at + 1] not in (0xDA, 0xD9):
            if data[at + 1] == 0xFF:
                at += 1
                continue
            end = at + 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
            units.append((at, end, [(at + 2, at + 4)], data[at + 4:at + 10] == b"Exif\0\0"))
            at = end
    elif kind == "webp":
        at = 12
        while at + 8 <= len(data):
            size = struct.unpack("<I", data[at + 4:at + 8])[0]
            end = min(len(data), at + 8 + size + (size & 1))
            units.append((at, end, [(at + 4, at + 8)], data[at:at + 4] == b"EXIF"))
            at = end
    elif kind == "psd" and len(data) > 30:
        start = 30 + struct.unpack(">I", data[26:30])[0]
        if start + 4 <= len(data):
            end = min(len(data), start + 4 + struct.unpack(">I", data[start:start + 4])[0])
            at = start + 4
            while at + 12 <= end and data[at:at + 4] in (b"8BIM", b"MeSa"):
                name_length = data[at + 6] + 1
                name_length += name_length & 1
                size_at = at + 6 + name_length
                size = struct.unpack(">I", data[size_at:size_at + 4])[0]
                unit_end = min(end, size_at + 4 + size + (size & 1))
                units.append((at, unit_end, [(size_at, size_at + 4)],
                              data[at + 4:at + 6] == b"\x04\x22"))
                at = unit_end
    elif kind in ("jp2", "heif"):
        stack = [(0, len(data))]
        while stack:
            start, end = stack.pop()
            for at, header, size, box_kind in parse_boxes(data, start, end):
                units.append((at, at + size, [(at, at + header)], box_kind == b"uuid"))
                if box_kind in (b"jp2h", b"res ", b"meta", b"iprp", b"ipco", b"iinf", b"dinf"):
                    skip = 4 if box_kind in (b"meta",) else 0
                    stack.append((at + header + skip, at + size))
    return units


def change_mask(kind, data, report):
    mask = Mask(len(data))
    stores = report.get("stores", [])
    offsets = {store["offset"] for store in stores}
    exif_offsets = {store["offset"] for store in stores if "exif" in store["store"] or
                    store["store"].startswith("tiff-page") or store["store"] == "tiff-subifd"}
    if kind == "tiff":
        walk_tiff(data, 0, mask, exif_offsets)
        for store in stores:
            if store["store"] in ("tiff-xmp", "tiff-photoshop") or store["store"].startswith(
                    "tiff-photoshop"):
                pass  # the 700 and 34377 values of a listed page are allowed by the walk
        return mask
    units = container_units(kind, data)
    if kind == "webp":
        mask.allow(4, 8)  # the RIFF size follows a chunk added or grown
    for start, end, fields, _ in units:
        mask.boundaries.update((start, end))
        if kind == "webp" and data[start:start + 4] == b"VP8X":
            mask.allow(start + 8, start + 9)  # its flags say which chunks there are
            continue
        if kind in ("jp2", "heif") and data[start + 4:start + 8] in SUPERBOXES:
            mask.allow(*fields[0])  # a superbox's size follows what it holds
            continue
        holds = [offset for offset in offsets if start <= offset < end]
        unit_only_xmp = (b"http://ns.adobe.com/xap/1.0/" in data[start:end]
                         and b"ResolutionUnit" in data[start:end])
        if not holds and unit_only_xmp:
            mask.allow(start, end)  # an XMP packet's ResolutionUnit alone, set to the pages' unit
            continue
        if not holds:
            mask.protect(start, end)
            continue
        for field in fields:
            mask.allow(*field)
        exif_held = [offset for offset in holds if offset in exif_offsets]
        if not exif_held or (kind in ("png", "jpeg") and not [
                s for s in stores if s["offset"] in exif_held and s["store"] in ("exif", "png-exif",
                                                                                  "photoshop-exif")]):
            if kind != "heif":
                mask.allow(start, end)  # a text chunk, JFIF, XMP or resolution box is rewritten
    for offset in exif_offsets:
        header = tiff_header_before(data, offset)
        if header is not None:
            walk_tiff(data, header, mask, exif_offsets)
    for store in stores:
        if store["store"].endswith("xmp") and kind == "heif":
            end = data.find(b"<?xpacket end", store["offset"])
            end = data.find(b">", end) + 1 if end >= 0 else store["offset"]
            mask.allow(store["offset"], end)
    if kind == "heif":
        for start, end, _, _ in units:
            if data[start + 4:start + 8] == b"iloc":
                mask.allow(start, end)
    for offset in exif_offsets:  # a raw profile's hex, a Photoshop block: rewritten whole
        for start, end, _, is_exif in units:
            if start <= offset < end and kind in ("png",) and not is_exif:
                mask.allow(start, end)
    return mask


# The bytes that tell a unit's kind: a chunk's type, a segment's marker and identifier, a box's
# type, a resource's signature and id.
UNIT_KEYS = {"png": lambda d, at: d[at + 4:at + 8],
             "jpeg": lambda d, at: d[at:at + 2] + d[at + 4:at + 10],
             "webp": lambda d, at: d[at:at + 4],
             "jp2": lambda d, at: d[at + 4:at + 8],
             "heif": lambda d, at: d[at + 4:at + 8],
             "psd": lambda d, at: d[at:at + 6]}


def structural_changes(kind, before, after, mask):
    """Input bytes that may not change and are not in the output where they belong: each unit
    (chunk, segment, box, resource) without a store must appear whole, in order; a unit holding an
    EXIF block must keep every protected byte at its place in the same unit of the output; the
    image data after the units must end the output. Immune to a byte diff's chance alignments."""
    lost = []
    units_after = container_units(kind, after)
    position = 0
    for start, end, _, _ in sorted(container_units(kind, before)):
        if kind in ("jp2", "heif") and before[start + 4:start + 8] in SUPERBOXES:
            continue  # its children are judged one by one
        inside = range(start, min(end, mask.size))
        if not any(mask.allowed[at] for at in inside):
            found = after.find(before[start:end], position)
            if found < 0:
                lost += list(inside)
            else:
                position = found + end - start
            continue
        key = UNIT_KEYS[kind]
        twins = [u for u in units_after if key(after, u[0]) == key(before, start)]
        twin = min(twins, key=lambda u: abs(u[0] - start), default=None)
        shift = (twin[0] - start) if twin else 0
        for at in inside:
            if mask.protected[at] and (at + shift >= len(after) or after[at + shift] != before[at]):
                lost.append(at)
    last = max((end for _, end, _, _ in container_units(kind, before)), default=0)
    if last < len(before) and not after.endswith(before[last:]):
        lost.append(last)
    return lost


def changed_input_bytes(before, after, kind):
    """([input offsets changed or removed], [input offsets before which bytes were inserted])."""
    if len(after) >= len(before) and after[:len(before)] == before:
        return [], ([len(before)] if len(after) > len(before) else [])
    if len(after) > len(before) and kind == "tiff":  # a TIFF grows only at its end
        prefix = after[:len(before)]
        changed = [i for i in range(len(before)) if prefix[i] != before[i]]
        if len(changed) < 64:
            return changed, [len(before)]
    if len(after) == len(before):
        return [i for i in range(len(before)) if after[i] != before[i]], []
    head = 0
    while head < min(len(before), len(after)) and before[head] == after[head]:
        head += 1
    grown = len(after) - len(before)
    if grown > 0 and before[head:] == after[head + grown:]:
        while head > 0 and before[head - 1] == after[head - 1 + grown]:
            head -= 1  # the same insertion, told at its earliest place
        return [], [head]
    return None, None  # not a pure insertion: judged by structural_changes


# ---------------------------------------------------------------------------------------------
# Readers we did not write

INCHES_PER_CM = 2.54
READER_KINDS = {  # which readers read a resolution of the kind at all
    "exiftool": {"tiff", "png", "jpeg", "webp", "psd", "jp2", "heif"},
    "identify": {"tiff", "png", "jpeg", "psd"},
    "pillow": {"tiff", "png", "jpeg"},
    "exiv2": {"tiff", "png", "jpeg", "webp", "psd"},
    "vips": {"tiff", "png", "jpeg"},
}


def run(command, timeout=TIME_LIMIT_SECONDS):
    try:
        return subprocess.run(command, capture_output=True, check=False, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def exiftool_seen(path, kind):
    # -G1:4 names a repeated tag's copies apart ("Jpeg2000:Copy1:CaptureXResolution").
    result = run(["exiftool", "-j", "-n", "-a", "-G1:4", "-*Resolution*", path])
    if result is None or result.returncode != 0:
        return []
    tags = json.loads(result.stdout)[0]
    seen = []
    for key, x in tags.items():
        group, _, name = key.rpartition(":")
        if name in ("CaptureXResolution", "DisplayXResolution"):
            box_name = name[:-len("XResolution")]
            y = tags.get(f"{group}:{box_name}YResolution")
            scale = [10.0 ** tags.get(f"{group}:{box_name}{axis}ResolutionUnit", 0) * 0.0254
                     for axis in "XY"]
            seen.append((f"exiftool {group} {box_name}", float(x) * scale[0],
                         None if y is None else float(y) * scale[1]))
            continue
        family = group.split(":")[0]
        if name != "XResolution" or (family == "IFD1" and kind != "tiff"):
            continue
        if family in ("ExifIFD", "InteropIFD", "GPS", "ExifOffset"):
            continue  # an XResolution inside the Exif IFD is no resolution store of any reader
        # -G1:4 numbers the copies of a tag name across groups: JFIF's unit may be a "Copy1".
        units = [value for other, value in tags.items() if other.split(":")[0] == family and
                 other.endswith(":ResolutionUnit")]
        unit = tags.get(f"{group}:ResolutionUnit", units[0] if units else 2)
        if family == "JFIF":  # units 0 none, 1 per inch, 2 per centimetre
            if unit not in (1, 2):
                continue
            factor = INCHES_PER_CM if unit == 2 else 1.0
        elif unit in (2, 3):  # TIFF's: 1 none, 2 per inch, 3 per centimetre
            factor = INCHES_PER_CM if unit == 3 else 1.0
        else:
            continue
        y = tags.get(f"{group}:YResolution")
        if not isinstance(x, (int, float)) or not isinstance(y, (int, float, type(None))):
            continue
        seen.append((f"exiftool {group}", float(x) * factor, None if y is None else float(y) * factor))
    return seen


def identify_seen(path):
    result = run(["identify", "-format", "%x %y %U\n", path])
    if result is None or result.returncode != 0:
        return None
    seen = []
    for line in result.stdout.decode(errors="replace").splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] in ("PixelsPerInch", "PixelsPerCentimeter"):
            factor = INCHES_PER_CM if parts[2] == "PixelsPerCentimeter" else 1.0
            seen.append(("identify", float(parts[0]) * factor, float(parts[1]) * factor))
    return seen


def pillow_seen(path):
    try:
        with Image.open(path) as image:
            seen = []
            for frame in range(min(getattr(image, "n_frames", 1), 64)):
                image.seek(frame)
                dpi = image.info.get("dpi")
                if dpi:
                    seen.append((f"Pillow frame {frame}", float(dpi[0]), float(dpi[1])))
            image.load()
            return seen
    except Exception:  # Pillow refuses the file: it sees nothing to disagree with
        return None


def exiv2_seen(path):
    result = run(["exiv2", "-q", "-K", "Exif.Image.XResolution", "-K", "Exif.Image.YResolution",
                  "-K", "Exif.Image.ResolutionUnit", "-Pkv", path])
    if result is None or result.returncode not in (0, 253):
        return []
    values = {}
    for line in result.stdout.decode(errors="replace").splitlines():
        parts = line.split()
        if len(parts) == 2:
            values.setdefault(parts[0], parts[1])
    try:
        x = values.get("Exif.Image.XResolution")
        y = values.get("Exif.Image.YResolution")
        if x is None:
            return []
        to_float = lambda text: float(text.split("/")[0]) / float(text.split("/")[1]) if "/" in text \
            else float(text)
        unit = values.get("Exif.Image.ResolutionUnit", "2")
        if unit not in ("2", "3"):
            return []
        factor = INCHES_PER_CM if unit == "3" else 1.0
        return [("exiv2", to_float(x) * factor, None if y is None else to_float(y) * factor)]
    except (ValueError, ZeroDivisionError):
        return []


def vips_seen(path):
    result = run(["vipsheader", "-f", "xres", path])
    other = run(["vipsheader", "-f", "yres", path])
    if result is None or other is None or result.returncode != 0 or other.returncode != 0:
        return []
    try:
        return [("vips", float(result.stdout) * 25.4, float(other.stdout) * 25.4)]
    except ValueError:
        return []


def readers_without_resolution(report):
    """The readers that info says find no resolution: a default of theirs is no disagreement."""
    found = set()
    for choice in report.get("readers", []):
        if choice.get("store") is None and choice.get("seenDpiX") is None:
            found.update(name.strip() for name in choice.get("readers", "").split(","))
    return found


def readers_seen(path, kind):
    seen = []
    seen += exiftool_seen(path, kind)
    if kind in READER_KINDS["identify"]:
        seen += identify_seen(path) or []
    if kind in READER_KINDS["pillow"]:
        seen += pillow_seen(path) or []
    if kind in READER_KINDS["exiv2"]:
        seen += exiv2_seen(path)
    if kind in READER_KINDS["vips"]:
        seen += vips_seen(path)
    return seen


def without_defaults(seen, report):
    """vips always shows an xres: 72 dpi (PNG, JPEG, TIFF) where it finds none."""
    if "vips" not in readers_without_resolution(report):
        return seen
    return [each for each in seen if not (each[0] == "vips" and abs(each[1] - 72) < 0.1)]


def disagreeing(seen, low_x, high_x, low_y, high_y, tolerance):
    wrong = []
    tolerance = max(tolerance, 1e-7 * max(high_x, high_y))
    for reader, x, y in seen:
        if x is None or not (low_x - tolerance <= x <= high_x + tolerance) or (
                y is not None and not (low_y - tolerance <= y <= high_y + tolerance)):
            wrong.append(f"{reader} shows {x} x {y}")
    return wrong


# ---------------------------------------------------------------------------------------------
# The runs

EXTENSIONS = {"tiff": ".tif", "png": ".png", "jpeg": ".jpg", "webp": ".webp", "psd": ".psd",
              "jp2": ".jp2", "heif": ".heic"}


class Tally:
    def __init__(self):
        self.counts = {"files": 0, "runs": 0, "crashes": 0, "sanitizer reports": 0,
                       "timeouts": 0, "bytes written outside stores": 0, "sets accepted": 0,
                       "checks passed": 0, "reader disagreements after set": 0,
                       "fail-opens": 0, "files damaged": 0, "files left behind": 0,
                       "in-place differing from -o": 0}
        self.faults = []


def cli_run(cli, arguments, tally, label, faults):
    result = run([cli, *arguments])
    tally_runs = 1
    if result is None:
        faults.append(f"{label}: {arguments[0]} still running after {TIME_LIMIT_SECONDS} s")
        return None, tally_runs, "timeouts"
    stderr = result.stderr.decode(errors="replace")
    if "Sanitizer" in stderr or "runtime error" in stderr:
        faults.append(f"{label}: {' '.join(arguments[:3])}: sanitizer: "
                      f"{stderr.strip().splitlines()[0][:200]}")
        return result, tally_runs, "sanitizer reports"
    if result.returncode not in (0, 1):
        faults.append(f"{label}: {' '.join(arguments[:3])}: exit {result.returncode}: {stderr[:200]}")
        return result, tally_runs, "crashes"
    return result, tally_runs, None


def dpi_target(argument):
    if "x" in argument:
        x, y = argument.split("x")
        return float(x), float(y)
    return float(argument), float(argument)


def one_case(cli, work, case):
    name, kind, data, dpi = case
    folder = os.path.join(work, name.replace("/", "_"))
    os.makedirs(folder, exist_ok=True)
    extension = ".avif" if name.endswith(".avif") or ".avif-" in name else EXTENSIONS[kind]
    source = os.path.join(folder, "in" + extension)
    with open(source, "wb") as handle:
        handle.write(data)
    faults, events = [], []
    runs = 0
    expected = {"in" + extension}

    def call(*arguments):
        nonlocal runs
        result, count, event = cli_run(cli, list(arguments), None, name, faults)
        runs += count
        if event:
            events.append(event)
        return result

    def left_behind():
        extra = sorted(set(os.listdir(folder)) - expected)
        if extra:
            faults.append(f"{name}: left behind: {extra}")
            events.append("files left behind")

    call("info", source)
    info = call("info", "--json", source)
    report = {}
    if info is not None and info.stdout:
        try:
            report = json.loads(info.stdout)
        except json.JSONDecodeError:
            faults.append(f"{name}: info --json printed no JSON")
    dpis = [value for store in report.get("stores", []) for value in (store.get("dpiX"), store.get("dpiY"))
            if value is not None]
    low, high = (min(dpis), max(dpis)) if dpis else (1.0, 1e6)
    checked = call("check", "--min-dpi", f"{low:.6f}", "--max-dpi", f"{high:.6f}", source)
    if checked is not None and checked.returncode == 0:
        events.append("checks passed")
        seen = without_defaults(readers_seen(source, kind), report)
        wrong = disagreeing(seen, low, high, low, high, CHECK_TOLERANCE_DPI)
        if wrong:
            faults.append(f"{name}: fail-open: check passes {low}..{high} dpi but " + "; ".join(wrong))
            events.append("fail-opens")
        if kind in READER_KINDS["identify"] and identify_seen(source) is None and \
                (kind not in READER_KINDS["pillow"] or pillow_seen(source) is None):
            faults.append(f"{name}: fail-open: check passes a file that identify and Pillow refuse")
            events.append("fail-opens")
    left_behind()
    target_x, target_y = dpi_target(dpi)
    output = os.path.join(folder, "out" + extension)
    copy = None
    result = call("set", "--dpi", dpi, "-o", output, source)
    if result is not None and result.returncode == 0 and os.path.exists(output):
        expected.add("out" + extension)
        events.append("sets accepted")
        with open(output, "rb") as handle:
            copy = handle.read()
        mask = change_mask(kind, data, report)
        changed, inserted = changed_input_bytes(data, copy, kind)
        if changed is None:
            outside = structural_changes(kind, data, copy, mask)
        else:
            outside = [at for at in changed if not mask.may_change(at)]
            outside += [at for at in inserted if mask.inside_protected(at)]
        if outside:
            faults.append(f"{name}: set -o changed {len(outside)} bytes outside the stores listed, "
                          f"first at {outside[:8]}")
            events += ["bytes written outside stores"] * len(outside)
        if dpi != "0.0006":
            seen = readers_seen(output, kind)
            wrong = disagreeing(seen, target_x, target_x, target_y, target_y, 0.05)
            if wrong:
                faults.append(f"{name}: after set {dpi}: " + "; ".join(wrong))
                events.append("reader disagreements after set")
            bounds = ["--min-dpi", str(min(target_x, target_y)), "--max-dpi", str(max(target_x, target_y))]
            again = call("check", *bounds, output)
            if again is not None and again.returncode != 0:
                faults.append(f"{name}: check does not pass what set wrote: "
                              f"{again.stdout.decode(errors='replace').strip()[:200]}")
        elif b" 0 x 0" in result.stdout:
            faults.append(f"{name}: a tiny value is reported as 0")
    elif result is not None and os.path.exists(output):
        faults.append(f"{name}: a refused set left {output}")
        events.append("files left behind")
    left_behind()
    for mode in ("--in-place", "--in-place=patch"):
        target = os.path.join(folder, "work" + extension)
        with open(target, "wb") as handle:
            handle.write(data)
        expected.add("work" + extension)
        result = call("set", "--dpi", dpi, mode, target)
        with open(target, "rb") as handle:
            now = handle.read()
        if result is not None and result.returncode == 0:
            if copy is None:
                faults.append(f"{name}: set {mode} accepts what set -o refused")
            elif now != copy:
                faults.append(f"{name}: set {mode} wrote other bytes than set -o")
                events.append("in-place differing from -o")
        elif result is not None and now != data:
            faults.append(f"{name}: a refused set {mode} changed the file")
            events.append("files damaged")
        left_behind()
    if not faults:
        shutil.rmtree(folder)
    return faults, events, runs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default=os.path.join(HERE, "..", "build", "sanitize", "src", "cli",
                                                      "bmpdpi-cli"))
    parser.add_argument("--work", default=None)
    parser.add_argument("--only", default="")
    parser.add_argument("--jobs", type=int, default=3)
    arguments = parser.parse_args()
    cli = os.path.abspath(arguments.cli)
    work = arguments.work or tempfile.mkdtemp(prefix="bmpdpi-adversarial-formats-")
    os.makedirs(work, exist_ok=True)
    cases = [case for case in all_cases() if arguments.only in case[0]]
    tally = Tally()
    with ThreadPoolExecutor(arguments.jobs) as pool:
        for faults, events, runs in pool.map(lambda case: one_case(cli, work, case), cases):
            tally.counts["files"] += 1
            tally.counts["runs"] += runs
            for event in events:
                tally.counts[event] += 1
            for fault in faults:
                print(fault, flush=True)
                tally.faults.append(fault)
    print(", ".join(f"{value} {key}" for key, value in tally.counts.items()))
    print(f"{len(tally.faults)} faults; the faulty cases' files are kept under {work}")
    return 1 if tally.faults else 0


if __name__ == "__main__":
    sys.exit(main())
