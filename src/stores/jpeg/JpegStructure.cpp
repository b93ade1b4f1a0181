/*
 * Builds the JpegLayout that describes one JPEG file's store segments. ReadLayout lets the shared
 * marker walk find the segments and hands each one to NoteSegment, which classifies it from its
 * APPn code and leading bytes and appends the recognised ones in file order. Ahead of the first
 * scan the same markers also pass through ExtendedXmpScan, which gathers evidence per GUID and
 * settles it in Finish, once every main packet is known. Faults found here go through
 * ThrowJpegFault, so their wording comes from the kJpegFaults table.
 */
#include "stores/jpeg/JpegStructure.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include "formats/core/Errors.h"
#include "stores/jpeg/JpegStores.h"

namespace bmpdpi::stores::jpeg {

namespace {

// The size test has to come first: std::equal takes its length from identifier, so a payload
// shorter than that would be read past its end.
bool StartsWith(std::span<const std::uint8_t> bytes, std::string_view identifier) {
    return bytes.size() >= identifier.size() &&
           std::equal(identifier.begin(), identifier.end(), bytes.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// As StartsWith, ignoring case. A zero in identifier still matches only a zero byte, which
// LooksLikeExif needs for its five-byte form. The cast to unsigned char keeps tolower defined
// where char is signed.
bool SameLetters(std::span<const std::uint8_t> bytes, std::string_view identifier) {
    return bytes.size() >= identifier.size() &&
           std::equal(identifier.begin(), identifier.end(), bytes.begin(),
                      [](char a, std::uint8_t b) {
                          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(b);
                      });
}

// An APP1 payload that exiftool, Pillow, ImageMagick or vips read as EXIF, other than one that
// starts with kExifIdentifier: "exif" in any case at its start, or where exiftool looks for it.
bool LooksLikeExif(std::span<const std::uint8_t> head) {
    constexpr std::string_view kExifLetters{"Exif\0", 5};
    // At offset 0 the four letters are enough, without a zero after them; the shifted positions
    // below also demand the zero.
    if (SameLetters(head, kExifLetters.substr(0, 4))) {
        return true;
    }
    // Tries offsets 1 to 4, so the bytes 00 00 "exif" 00 match at lead 2. The furthest try ends at
    // byte 9, well inside the 29 bytes ClassifyApp reads.
    for (std::size_t lead = 1; lead <= kExiftoolExifLeadBytes; ++lead) {
        if (head.size() >= lead + kExifLetters.size() &&
            SameLetters(head.subspan(lead), kExifLetters)) {
            return true;
        }
    }
    return false;
}

bool Holds(std::span<const std::uint8_t> bytes, std::string_view text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end(),
                       [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }) !=
           bytes.end();
}

// An APP1 payload, other than EXIF, EXIF-like or kXmpIdentifier, that exiftool reads as XMP and
// that could give it a tiff:XResolution.
bool LooksLikeXmp(std::span<const std::uint8_t> payload) {
    // An extended XMP identifier also starts with "http", so without this exit its pieces would be
    // listed as XMP-like segments. ExtendedXmpScan judges them instead.
    if (StartsWith(payload, kXmpExtensionIdentifier)) {
        return false;
    }
    constexpr std::string_view kXmpZero{"XMP\0", 4};
    const bool exiftoolReadsXmp = StartsWith(payload, "http") || StartsWith(payload, kXmpZero) ||
                                  Holds(payload, "<exif:") || Holds(payload, "<?xpacket");
    return exiftoolReadsXmp && Holds(payload, "ns.adobe.com/tiff/1.0");
}

// Returns nothing for a segment that is no store. The order of the tests matters: each exact
// identifier is tried before its looser form, since "JFIF" with its zero also passes the
// four-letter test, "Exif" with two zeros also passes LooksLikeExif, and the XMP identifier also
// begins with "http".
std::optional<SegmentKind> ClassifyApp(const ByteSource& source, std::uint8_t code,
                                       std::uint64_t payloadOffset, std::size_t payloadSize) {
    // Other markers leave here before any payload byte is read.
    if (code != kApp0 && code != kApp1 && code != kApp8 && code != kApp13) {
        return std::nullopt;
    }
    // A payload shorter than the longest identifier gives a shorter head, which StartsWith then
    // rejects for the identifiers that do not fit.
    const std::vector<std::uint8_t> head =
        source.ReadVector(payloadOffset, std::min(payloadSize, kLongestIdentifier));
    if (code == kApp0 && StartsWith(head, kJfifIdentifier)) {
        return SegmentKind::kJfif;
    }
    // Pillow reads an APP0 segment as JFIF after "JFIF" alone; libjpeg and exiftool want the zero.
    if (code == kApp0 && StartsWith(head, kJfifIdentifier.substr(0, 4))) {
        return SegmentKind::kJfifLike;
    }
    if (code == kApp1 && StartsWith(head, kExifIdentifier)) {
        return SegmentKind::kExif;
    }
    if (code == kApp1 && StartsWith(head, kXmpIdentifier)) {
        return SegmentKind::kXmp;
    }
    if (code == kApp1 && LooksLikeExif(head)) {
        return SegmentKind::kExifLike;
    }
    // The one test that needs the whole payload, since the texts it searches for may lie anywhere
    // in it. It comes after the other APP1 tests so that segments they recognise are not read in
    // full here.
    if (code == kApp1 && LooksLikeXmp(source.ReadVector(payloadOffset, payloadSize))) {
        return SegmentKind::kXmpLike;
    }
    if (code == kApp13 && StartsWith(head, kPhotoshopIdentifier)) {
        return SegmentKind::kPhotoshop;
    }
    if (code == kApp8 && StartsWith(head, kSpiffIdentifier)) {
        return SegmentKind::kSpiff;
    }
    return std::nullopt;
}

std::string Subject(const ByteSource& source) {
    return "The JPEG file \"" + source.Name() + "\"";
}

}  // namespace

void ThrowJpegFault(const ByteSource& source, JpegFault fault, FaultValues values) {
    ThrowFault(kJpegFaults, fault, source.Name(), std::move(values));
}

namespace {

// Looks for the TIFF namespace in the extended XMP segments' pieces, those of one GUID in file
// order as if joined (the last bytes of the pieces before are kept, so that the name is found
// across a boundary). exiftool joins a GUID's pieces to the main packet only where that packet
// names the GUID (xmpNote:HasExtendedXMP), and ignores the others: Finish keeps the first GUID
// found with the namespace that a main packet names.
class ExtendedXmpScan {
  public:
    // Expects the markers in file order, because the text is searched for across the boundary
    // between one piece and the next of the same GUID.
    void Add(const ByteSource& source, const bmpdpi::jpeg::MarkerSegment& marker) {
        // The size test also keeps the subtraction for pieceSize from wrapping; a payload of
        // exactly 75 bytes is an empty piece.
        if (marker.code != kApp1 || marker.PayloadSize() < kXmpExtensionHeaderSize) {
            return;
        }
        const std::vector<std::uint8_t> head =
            source.ReadVector(marker.PayloadOffset(), kXmpExtensionIdentifier.size() + kGuidSize);
        if (!StartsWith(head, kXmpExtensionIdentifier)) {
            return;
        }
        const std::size_t pieceSize = marker.PayloadSize() - kXmpExtensionHeaderSize;
        // Counts the pieces of all GUIDs together, those skipped below included, and is checked
        // before the piece is read. A total of exactly 16 MiB still passes.
        read_ += pieceSize;
        if (read_ > kMaxJpegExtendedXmpBytes) {
            ThrowJpegFault(source, JpegFault::kExtendedXmpTooLarge,
                           {.offset = marker.offset, .limit = kMaxJpegExtendedXmpBytes});
        }
        Pending& pending = pending_[std::string(
            head.begin() + static_cast<long>(kXmpExtensionIdentifier.size()), head.end())];
        // Once a GUID has its offset, later pieces are not read, so the offset stays that of the
        // first piece that completed the namespace.
        if (pending.offset) {
            return;
        }
        std::vector<std::uint8_t> piece = std::move(pending.tail);
        const std::vector<std::uint8_t> bytes =
            source.ReadVector(marker.PayloadOffset() + kXmpExtensionHeaderSize, pieceSize);
        piece.insert(piece.end(), bytes.begin(), bytes.end());
        if (Holds(piece, kTiffNamespace)) {
            pending.offset = marker.offset;
        }
        // Keeps one byte less than the 21 of the namespace: enough for a match that straddles the
        // boundary, too few to hold one alone. With 15 of its bytes ending one piece and 6
        // starting the next, the tail supplies the 15. As the tail is cut from the joined bytes, a
        // match may also span several very short pieces.
        const std::size_t kept = std::min(piece.size(), kTiffNamespace.size() - 1);
        pending.tail.assign(piece.end() - static_cast<long>(kept), piece.end());
    }

    // Runs after the walk, because a main packet may follow the extended pieces that it names.
    void Finish(const ByteSource& source, JpegLayout& layout) const {
        for (const Segment& segment : layout.segments) {
            if (segment.kind != SegmentKind::kXmp || segment.amongScans) {
                continue;
            }
            const std::vector<std::uint8_t> packet = ReadPayload(source, segment);
            // The map is ordered by GUID, not by place in the file, so the offsets are compared to
            // keep the lowest.
            for (const auto& [guid, pending] : pending_) {
                if (pending.offset && Holds(packet, guid) &&
                    (!layout.extendedXmpWithTiff ||
                     *pending.offset < *layout.extendedXmpWithTiff)) {
                    layout.extendedXmpWithTiff = pending.offset;
                }
            }
        }
    }

  private:
    struct Pending {
        std::optional<std::uint64_t> offset;  // of the piece the namespace was found in
        std::vector<std::uint8_t> tail;
    };
    static constexpr std::size_t kGuidSize = 32;
    static constexpr std::string_view kTiffNamespace = "ns.adobe.com/tiff/1.0";
    std::uint64_t read_ = 0;
    std::map<std::string, Pending> pending_;
};

// A store segment kept in layout; returns whether the segment is a Photoshop one (which a next
// Photoshop segment continues).
bool NoteSegment(const ByteSource& source, const bmpdpi::jpeg::MarkerSegment& marker,
                 bool followsPhotoshop, bool amongScans, JpegLayout& layout) {
    // A marker with no length field has no payload to classify, and so also ends a run of
    // Photoshop segments.
    if (marker.length == 0) {
        return false;
    }
    const auto kind =
        ClassifyApp(source, marker.code, marker.PayloadOffset(), marker.PayloadSize());
    if (!kind) {
        return false;
    }
    // Tested before the append, so 64 segments are kept and the 65th raises. Lookalikes, SPIFF
    // headers and segments among the scans count too.
    if (layout.segments.size() == kMaxJpegStoreSegments) {
        ThrowJpegFault(source, JpegFault::kTooManyStoreSegments,
                       {.offset = marker.offset, .limit = kMaxJpegStoreSegments});
    }
    const bool photoshop = *kind == SegmentKind::kPhotoshop;
    layout.segments.push_back(
        Segment{*kind, marker.offset, marker.length, photoshop && followsPhotoshop, amongScans});
    return photoshop;
}

}  // namespace

JpegLayout ReadLayout(const ByteSource& source, CutShortFiles cut) {
    JpegLayout layout;
    bool previousWasPhotoshop = false;
    ExtendedXmpScan extendedXmp;
    const bmpdpi::jpeg::MarkerLayout markers = bmpdpi::jpeg::WalkMarkers(
        source, Subject(source),
        [&](const bmpdpi::jpeg::MarkerSegment& marker) {
            // The flag speaks only of the marker directly before this one. For APP13, APP13, APP2,
            // APP13, all the APP13 being Photoshop ones, only the second is noted as continuing
            // another.
            const bool followsPhotoshop = std::exchange(previousWasPhotoshop, false);
            previousWasPhotoshop = NoteSegment(source, marker, followsPhotoshop, false, layout);
            extendedXmp.Add(source, marker);
        },
        cut == CutShortFiles::kReadUpToTheCut,
        [&](const bmpdpi::jpeg::MarkerSegment& marker) {
            // Segments among the scans never continue a Photoshop run, and extended XMP found
            // there is not searched.
            NoteSegment(source, marker, false, true, layout);
        });
    // Needs layout.segments complete, as it rereads the main XMP packets listed there.
    extendedXmp.Finish(source, layout);
    layout.width = markers.width;
    layout.height = markers.height;
    layout.markerCount = markers.markerCount;
    layout.firstScanOffset = markers.firstScanOffset;
    layout.cutShort = markers.cutShort;
    return layout;
}

// The switch names each enumerator and has no default; the last return serves a value outside
// them.
std::string_view SegmentKindName(SegmentKind kind) {
    switch (kind) {
        case SegmentKind::kJfif:
            return "JFIF";
        case SegmentKind::kExif:
            return "EXIF";
        case SegmentKind::kXmp:
            return "XMP";
        case SegmentKind::kPhotoshop:
            return "Photoshop image resources";
        case SegmentKind::kExifLike:
            return "EXIF-like data";
        case SegmentKind::kXmpLike:
            return "XMP-like data";
        case SegmentKind::kJfifLike:
            return "JFIF-like data";
        case SegmentKind::kSpiff:
            return "a SPIFF header";
    }
    return "metadata";
}

// Relies on a length of at least 2, since PayloadSize subtracts the length field's own two bytes
// without a check.
std::vector<std::uint8_t> ReadPayload(const ByteSource& source, const Segment& segment) {
    return source.ReadVector(segment.PayloadOffset(), segment.PayloadSize());
}
}  // namespace bmpdpi::stores::jpeg
