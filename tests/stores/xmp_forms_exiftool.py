#!/usr/bin/python3
"""Each form an XMP packet can give its resolution in, checked against exiftool's reading.

    xmp_forms_exiftool.py BMPDPI_CLI

For each case a small packet goes into a JPEG's APP1 segment; `bmpdpi-cli set --dpi 300x150`
rewrites it, and exiftool (`-a -G1 -n -XMP:all`, and `-v2` for every occurrence it reads, not
only the first it reports) must then read 300 and 150 in every TIFF property, and the old
values of the lookalikes that are not TIFF properties. `check` must fail the input, which
exiftool reads otherwise, and pass the output. Packets that are not well-formed, or that this
program does not read, are refused by `set` and failed by `check`.
"""

import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BASE_JPEG = os.path.join(HERE, "..", "data", "jpeg", "pillow-plain.jpg")
XMP_IDENTIFIER = b"http://ns.adobe.com/xap/1.0/\0"
RDF = 'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"'
TIFF = 'xmlns:tiff="http://ns.adobe.com/tiff/1.0/"'
TIFF_T = 'xmlns:t="http://ns.adobe.com/tiff/1.0/"'
WANTED = {"XResolution": 300, "YResolution": 150, "ResolutionUnit": 2}
WANTED_TEXT = {"XResolution": "300/1", "YResolution": "150/1", "ResolutionUnit": "2"}


def packet(body, padding=20):
    return (
        '<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>'
        f'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF {RDF}>{body}</rdf:RDF></x:xmpmeta>'
        + " " * padding
        + '<?xpacket end="w"?>'
    ).encode("utf-8")


def description(inside, attributes=TIFF):
    return f'<rdf:Description rdf:about="" {attributes}>{inside}</rdf:Description>'


# name, packet, the TIFF properties exiftool must report after set (XMP-tiff group), the values
# of other resolution-named tags it reports after set (lookalikes keep theirs), and how many
# occurrences of the TIFF properties -v2 must show.
CASES = [
    ("attributes", packet(f'<rdf:Description {TIFF} tiff:XResolution="72/1" '
                          'tiff:YResolution="72/1" tiff:ResolutionUnit="2"/>'),
     ["XResolution", "YResolution", "ResolutionUnit"], {}, 3),
    ("elements under another prefix", packet(description(
        "<t:XResolution>72/1</t:XResolution><t:YResolution>72/1</t:YResolution>"
        "<t:ResolutionUnit>3</t:ResolutionUnit>", TIFF_T)),
     ["XResolution", "YResolution", "ResolutionUnit"], {}, 3),
    ("elements with CDATA", packet(description(
        "<tiff:XResolution><![CDATA[72/1]]></tiff:XResolution>"
        "<tiff:YResolution> <![CDATA[72/1]]> </tiff:YResolution>")),
     ["XResolution", "YResolution"], {}, 2),
    ("rdf:parseType Resource with rdf:value", packet(description(
        '<tiff:XResolution rdf:parseType="Resource"><rdf:value>72/1</rdf:value>'
        "</tiff:XResolution><tiff:YResolution><rdf:Description><rdf:value>72/1</rdf:value>"
        '</rdf:Description></tiff:YResolution><tiff:ResolutionUnit rdf:value="3"/>')),
     ["XResolution", "YResolution", "ResolutionUnit"], {}, 3),
    ("character references", packet(f'<rdf:Description {TIFF} tiff:XResolution="72&#x2F;1" '
                                    'tiff:YResolution="7&#50;/1"/>'),
     ["XResolution", "YResolution"], {}, 2),
    ("text in a comment, a CDATA section and an instruction is ignored", packet(description(
        "<!-- <tiff:XResolution>5/1</tiff:XResolution> -->"
        "<?note tiff:YResolution='5/1'?>"
        '<dc:title xmlns:dc="http://purl.org/dc/elements/1.1/"><![CDATA['
        "<tiff:XResolution>5/1</tiff:XResolution>]]></dc:title>"
        "<tiff:XResolution>72/1</tiff:XResolution><tiff:YResolution>72/1</tiff:YResolution>")),
     ["XResolution", "YResolution"], {}, 2),
    ("a tiff prefix bound to another namespace, and TIFF names in a structure",
     packet(description("<tiff:XResolution>1/1</tiff:XResolution>", 'xmlns:tiff="http://e/"')
            + description('<ex:S rdf:parseType="Resource"><t:XResolution>9/1</t:XResolution>'
                          "</ex:S><t:XResolution>72/1</t:XResolution>"
                          "<t:YResolution>72/1</t:YResolution>",
                          'xmlns:ex="http://ex/" ' + TIFF_T)),
     ["XResolution", "YResolution"], {"XMP-tmp0:XResolution": "1/1", "XMP-ex:SXResolution": "9/1"},
     2),
    # exiftool does not bind a default namespace (it reports the group XMP); exiv2 reads it as
    # Xmp.tiff, as XML's namespaces define it.
    ("the default namespace", packet(description(
        "<XResolution>72/1</XResolution><YResolution>72/1</YResolution>",
        'xmlns="http://ns.adobe.com/tiff/1.0/"')),
     [], {"XMP:XResolution": "300/1", "XMP:YResolution": "150/1"}, 0),
    ("several rdf:Description blocks", packet(
        f'<rdf:Description {TIFF} tiff:XResolution="72/1"/>'
        + description("<t:XResolution>96/1</t:XResolution><t:YResolution>72/1</t:YResolution>",
                      TIFF_T)
        + f'<rdf:Description {TIFF} tiff:YResolution="96/1" tiff:ResolutionUnit="3"/>'),
     ["XResolution", "YResolution", "ResolutionUnit"], {}, 5),
    ("only XResolution", packet(f'<rdf:Description {TIFF} tiff:XResolution="72/1"/>', 0),
     ["XResolution", "YResolution"], {}, 2),
    ("only YResolution, as an element", packet(description(
        "<tiff:YResolution>72/1</tiff:YResolution>")),
     ["XResolution", "YResolution"], {}, 2),
    ("nonsense old values", packet(f'<rdf:Description {TIFF} tiff:XResolution="-72" '
                                   'tiff:YResolution="1e308"/>'),
     ["XResolution", "YResolution"], {}, 2),
    ("growth past the padding", packet(f'<rdf:Description {TIFF} tiff:XResolution="1" '
                                       'tiff:YResolution="1"/>', 0),
     ["XResolution", "YResolution"], {}, 2),
]

REFUSED = [
    ("not well-formed: an unclosed element",
     packet(f'<rdf:Description {TIFF} tiff:XResolution="72/1">'), "not well-formed XML"),
    ("not well-formed: an unbound prefix",
     packet('<rdf:Description tiff:XResolution="72/1" tiff:YResolution="72/1"/>'),
     "not well-formed XML"),
    ("UTF-16", packet(f'<rdf:Description {TIFF} tiff:XResolution="72/1" '
                      'tiff:YResolution="72/1"/>').decode("utf-8").encode("utf-16"), "UTF-16"),
]

# Packets from which exiftool reports XResolution 72 where this program writes no TIFF property:
# refused, so that check fails them and set leaves them, rather than passing them for packets
# without a resolution.
UNWRITTEN = [
    ("exif:XResolution alone", packet(
        '<rdf:Description xmlns:exif="http://ns.adobe.com/exif/1.0/" exif:XResolution="72/1" '
        'exif:YResolution="72/1"/>'), "outside the TIFF namespace"),
    ("a tiff prefix bound to another namespace alone", packet(description(
        "<tiff:XResolution>72/1</tiff:XResolution>", 'xmlns:tiff="http://e/"')),
     "outside the TIFF namespace"),
    ("tiff:XResolution as an rdf:Seq", packet(description(
        "<tiff:XResolution><rdf:Seq><rdf:li>72/1</rdf:li></rdf:Seq></tiff:XResolution>"
        "<tiff:YResolution>72/1</tiff:YResolution>")), "as a list or structure"),
]


# Packets whose first occurrences hold 300 x 150 dpi, beside a JFIF of 300 x 150, but where
# exiftool -a also lists another value: check must fail them.
LATER_VALUES = [
    ("a later XResolution", packet(f'<rdf:Description {TIFF} tiff:XResolution="300/1" '
                                   f'tiff:YResolution="150/1"/><rdf:Description {TIFF} '
                                   'tiff:XResolution="72/1"/>')),
    ("a later ResolutionUnit", packet(description(
        "<tiff:XResolution>300/1</tiff:XResolution><tiff:YResolution>150/1</tiff:YResolution>"
        "<tiff:ResolutionUnit>2</tiff:ResolutionUnit>")
        + f'<rdf:Description {TIFF} tiff:ResolutionUnit="3"/>')),
]


def jpeg_with(xmp, base_path=BASE_JPEG):
    """The JPEG at base_path with an XMP segment holding xmp after its first segment."""
    with open(base_path, "rb") as base:
        data = base.read()
    payload = XMP_IDENTIFIER + xmp
    segment = b"\xff\xe1" + (len(payload) + 2).to_bytes(2, "big") + payload
    at = 2
    if base_path != BASE_JPEG:
        at += 2 + int.from_bytes(data[4:6], "big")
    return data[:at] + segment + data[at:]


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, check=False)


def exiftool_tags(path):
    output = run("exiftool", "-a", "-G1", "-n", "-j", "-XMP:all", path).stdout
    tags = json.loads(output)[0]
    return {key: value for key, value in tags.items()
            if re.search(r"(Resolution|ResolutionUnit)$", key)}


def tiff_occurrences(path):
    """Every value exiftool reads from a TIFF property of the packet (-v2 lists them all)."""
    lines = run("exiftool", "-v2", path).stdout.splitlines()
    found = []
    for value_line, tag_line in zip(lines, lines[1:]):
        tag = re.match(r"[\s|]*- Tag '(.*)'$", tag_line)
        value = re.match(r"[\s|]*(\w+) = (.*)$", value_line)
        if not tag or not value:
            continue
        steps = [step for step in tag.group(1).split("/")
                 if step not in ("x:xmpmeta", "rdf:RDF", "rdf:Description", "rdf:value")]
        if len(steps) == 1 and steps[0].startswith("tiff:"):
            found.append((steps[0][len("tiff:"):], value.group(2)))
    return found


def check_case(cli, folder, case, failures):
    name, xmp, properties, others, occurrences = case
    source = os.path.join(folder, "in.jpg")
    output = os.path.join(folder, "out.jpg")
    with open(source, "wb") as file:
        file.write(jpeg_with(xmp))
    bounds = ["--min-dpi", "150", "--max-dpi", "300"]
    if run(cli, "check", *bounds, source).returncode != 1:
        failures.append(f"{name}: check passed the input, which exiftool reads otherwise")
    result = run(cli, "set", "--dpi", "300x150", "-o", output, source)
    if result.returncode != 0:
        failures.append(f"{name}: set failed: {result.stderr.strip()}")
        return
    tags = exiftool_tags(output)
    wanted = {f"XMP-tiff:{prop}": WANTED[prop] for prop in properties}
    seen_tiff = {key: value for key, value in tags.items() if key.startswith("XMP-tiff:")}
    if seen_tiff != wanted:
        failures.append(f"{name}: exiftool reads {seen_tiff}, not {wanted}")
    for key, value in others.items():
        if str(tags.get(key)) != value and tags.get(key) != eval_number(value):
            failures.append(f"{name}: {key} is {tags.get(key)!r}, not {value}")
    every = tiff_occurrences(output)
    if len(every) != occurrences or any(WANTED_TEXT[p] != v for p, v in every):
        failures.append(f"{name}: exiftool -v2 reads {every}")
    if run(cli, "check", *bounds, output).returncode != 0:
        failures.append(f"{name}: check fails the output")
    again = run(cli, "set", "--dpi", "300x150", "-o", source, output)
    if again.returncode != 0:
        failures.append(f"{name}: a second set failed: {again.stderr.strip()}")
    elif open(source, "rb").read() != open(output, "rb").read():
        failures.append(f"{name}: a second set changed the file")


def eval_number(text):
    numerator, _, denominator = text.partition("/")
    return float(numerator) / float(denominator or 1)


def check_refused(cli, folder, case, failures):
    name, xmp, words = case
    source = os.path.join(folder, "bad.jpg")
    with open(source, "wb") as file:
        file.write(jpeg_with(xmp))
    result = run(cli, "set", "--dpi", "300", "-o", os.path.join(folder, "bad-out.jpg"), source)
    if result.returncode == 0 or words not in result.stderr:
        failures.append(f"{name}: set gave {result.returncode}: {result.stderr.strip()}")
    checked = run(cli, "check", "--min-dpi", "1", source)
    if checked.returncode != 1:
        failures.append(f"{name}: check gave {checked.returncode}: {checked.stdout.strip()}")


def check_later_values(cli, folder, failures):
    base = os.path.join(folder, "jfif-300x150.jpg")
    run(cli, "set", "--dpi", "300x150", "-o", base, BASE_JPEG)
    for name, xmp in LATER_VALUES:
        source = os.path.join(folder, "later.jpg")
        with open(source, "wb") as file:
            file.write(jpeg_with(xmp, base))
        checked = run(cli, "check", "--min-dpi", "150", "--max-dpi", "300", source)
        if checked.returncode != 1:
            failures.append(f"{name}: check passed what exiftool -a lists otherwise: "
                            f"{checked.stdout.strip()}")


def main():
    cli = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        for case in CASES:
            check_case(cli, folder, case, failures)
        for case in REFUSED:
            check_refused(cli, folder, case, failures)
        for case in UNWRITTEN:
            check_refused(cli, folder, case, failures)
            seen = run("exiftool", "-s3", "-n", "-XResolution",
                       os.path.join(folder, "bad.jpg")).stdout.strip()
            if seen != "72":
                failures.append(f"{case[0]}: exiftool reads XResolution {seen!r}, not 72")
        check_later_values(cli, folder, failures)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
