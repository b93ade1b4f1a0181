/*
 * Finds the places where a JPEG 2000 file states its resolution, and plans the edits that set them
 * to a new value. One walk over the boxes, ReadLayout, checks the structure and notes the offsets
 * of the parts that matter in a Jp2Layout; a structural fault ends it with an exception. From that
 * layout Jp2StoresOf builds the list of stores with the one each reader picks, and PlanJp2For
 * builds a Plan of replacements and insertions without writing anything itself. Both go back to
 * the source for the contents, so the layout and the source have to belong to the same unchanged
 * file.
 */
#include "stores/jp2/Jp2Stores.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/core/ByteReader.h"
#include "formats/core/Errors.h"
#include "formats/fields/ResolutionFields.h"
#include "stores/isobmff/Boxes.h"
#include "stores/jp2/Jp2Faults.h"
#include "stores/tiff/Ifd0Resolution.h"
#include "stores/tiff/ResolutionValues.h"
#include "stores/xmp/XmpResolution.h"

namespace bmpdpi::stores {

namespace {

using isobmff::Box;
using isobmff::FourCc;

constexpr FourCc kFileType{'f', 't', 'y', 'p'};
constexpr FourCc kHeader{'j', 'p', '2', 'h'};
constexpr FourCc kImageHeader{'i', 'h', 'd', 'r'};
constexpr FourCc kResolution{'r', 'e', 's', ' '};
constexpr FourCc kCapture{'r', 'e', 's', 'c'};
constexpr FourCc kDisplay{'r', 'e', 's', 'd'};
constexpr FourCc kCodestream{'j', 'p', '2', 'c'};
constexpr FourCc kUuid{'u', 'u', 'i', 'd'};
constexpr FourCc kXml{'x', 'm', 'l', ' '};
// Boxes that hold absolute offsets into the file: a fragment table, JPIP's codestream index,
// file pointer and proxy boxes. Their targets move when a box before them grows.
constexpr FourCc kOffsetBoxes[] = {
    {'f', 't', 'b', 'l'}, {'c', 'i', 'd', 'x'}, {'f', 'p', 't', 'r'}, {'p', 'r', 'x', 'y'}};

// The signature box: length 12, type "jP  ", content 0D 0A 87 0A.
constexpr std::uint8_t kSignatureBox[] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
// ihdr content: HEIGHT (4), WIDTH (4), NC (2), BPC (1), C (1), UnkC (1), IPR (1).
constexpr std::uint64_t kImageHeaderSize = 14;
// resc and resd content: VR_N, VR_D, HR_N, HR_D (2 each), VR_E, HR_E (1 each).
constexpr std::uint64_t kResolutionContentSize = 10;
// The largest value a 16-bit numerator or denominator holds. BestFraction stays within it, so the
// narrowing casts in GridFor lose nothing.
constexpr std::uint32_t kMaxGridTerm = 0xFFFF;
// GridFor tries the exponents from -10 to 10, a part of what the signed byte in the box can hold.
constexpr int kMaxGridExponent = 10;
// The codestream's last marker, EOC.
constexpr std::uint8_t kEndOfCodestream[] = {0xFF, 0xD9};

constexpr std::uint8_t kExifUuid[16] = {'J', 'p', 'g', 'T', 'i', 'f', 'f', 'E',
                                        'x', 'i', 'f', '-', '>', 'J', 'P', '2'};
constexpr std::uint8_t kXmpUuid[16] = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                                       0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};
// The uuid opens the content of a uuid box, so its payload is DataSize() - kUuidSize bytes long.
// That subtraction needs a box of at least 16 bytes, which NoteUuidBox makes sure of before it
// records one.
constexpr std::uint64_t kUuidSize = 16;
// May stand between the uuid and the TIFF block. NoteUuidBox skips it where present, because
// offsets inside a TIFF block count from the block's own start.
constexpr std::uint8_t kExifIdentifier[] = {'E', 'x', 'i', 'f', 0, 0};

// A resolution as the boxes hold it: N / D x 10^E grid points per metre.
struct GridResolution {
    std::uint16_t numerator = 0;
    std::uint16_t denominator = 1;
    std::int8_t exponent = 0;

    // Needs a denominator other than 0: ReadResolutionBox refuses one from a file, and
    // BestFraction does not return one. For example 15000/127 with exponent 2 is 11811.02 points
    // per metre, or 300 dots per inch.
    double PerMetre() const {
        return numerator / static_cast<double>(denominator) * std::pow(10.0, exponent);
    }
};

// The values of a resc or resd box together with its position, so that planning can overwrite the
// content in place.
struct ResolutionBox {
    Box box;
    GridResolution vertical;
    GridResolution horizontal;
};

// What one walk finds. Once ReadLayout has returned, header and imageHeader are set, as a file
// without them is refused; an empty optional means that the file has no such box.
struct Jp2Layout {
    // Counts the boxes inside jp2h and "res " too, since the nested walks share one BoxWalk.
    std::size_t boxCount = 0;
    Box header;
    Box imageHeader;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<Box> resolution;
    std::optional<ResolutionBox> capture;
    std::optional<ResolutionBox> display;
    std::optional<Box> exif;
    // File offset of the TIFF block, past the uuid and any identifier. It has a meaning only while
    // exif is set.
    std::uint64_t exifBlockOffset = 0;
    std::optional<Box> xmp;
    // The type of the last such box seen. It stands in for a missing codestream in ReadLayout, and
    // makes PlanJp2For refuse a plan that changes a box's size.
    std::optional<FourCc> offsetBox;
};

std::string FileText(const ByteSource& source) {
    return "The JPEG 2000 file \"" + source.Name() + "\"";
}

using jp2::Jp2Fault;

[[noreturn]] void Throw(const ByteSource& source, Jp2Fault fault, FaultValues values = {}) {
    ThrowFault(jp2::kJp2Faults, fault, source.Name(), std::move(values));
}

std::uint16_t U16At(std::span<const std::uint8_t> bytes, std::size_t at) {
    return bytes::U16BigEndian(bytes, at);
}

// Checks the length before reading, as the content goes into an array of fixed size, and refuses
// zero denominators so that PerMetre can divide.
ResolutionBox ReadResolutionBox(const ByteSource& source, const Box& box) {
    if (box.DataSize() != kResolutionContentSize) {
        Throw(
            source, Jp2Fault::kResolutionBoxLength,
            {.offset = box.offset, .detail = isobmff::TypeText(box.type), .value = box.DataSize()});
    }
    std::array<std::uint8_t, kResolutionContentSize> content{};
    source.ReadExact(box.DataOffset(), content);
    // The four 16-bit terms come first and the two exponents last, vertical before horizontal in
    // both groups. Bytes 3A 98 00 7F give 15000/127, and an exponent byte of FE becomes -2 through
    // the signed cast.
    ResolutionBox found{
        box,
        {U16At(content, 0), U16At(content, 2), static_cast<std::int8_t>(content[8])},
        {U16At(content, 4), U16At(content, 6), static_cast<std::int8_t>(content[9])}};
    if (found.vertical.denominator == 0 || found.horizontal.denominator == 0) {
        Throw(source, Jp2Fault::kResolutionZeroDenominator,
              {.offset = box.offset, .detail = isobmff::TypeText(box.type)});
    }
    return found;
}

// Records the superbox even if it holds neither resc nor resd, because PlanResolutionBoxes then
// adds them inside it instead of making a second one.
void ReadResolutionSuperbox(isobmff::BoxWalk& walk, const Box& res, Jp2Layout& layout) {
    const ByteSource& source = walk.source;
    layout.resolution = res;
    // exiftool lists every resc and resd, the last one last; a second would keep its value.
    isobmff::ForEachBox(walk, res.DataOffset(), res.End(), [&](const Box& box) {
        if (box.type != kCapture && box.type != kDisplay) {
            return;
        }
        // One reference serves both types, so the check for a repeated box and the assignment
        // cannot get out of step.
        std::optional<ResolutionBox>& slot = box.type == kCapture ? layout.capture : layout.display;
        if (slot) {
            Throw(source, Jp2Fault::kMetadataRepeated,
                  {.offset = box.offset, .detail = isobmff::TypeText(box.type)});
        }
        slot = ReadResolutionBox(source, box);
    });
}

// Requires ihdr as the first child, then looks for a single "res " among the rest; other children
// are passed over.
void ReadHeaderSuperbox(isobmff::BoxWalk& walk, const Box& jp2h, Jp2Layout& layout) {
    const ByteSource& source = walk.source;
    layout.header = jp2h;
    bool first = true;
    isobmff::ForEachBox(walk, jp2h.DataOffset(), jp2h.End(), [&](const Box& box) {
        if (first) {
            if (box.type != kImageHeader || box.DataSize() != kImageHeaderSize) {
                Throw(source, Jp2Fault::kNoImageHeaderFirst, {.offset = box.offset});
            }
            std::array<std::uint8_t, kImageHeaderSize> content{};
            source.ReadExact(box.DataOffset(), content);
            // Height comes before width in ihdr.
            layout.height = bytes::U32BigEndian(content, 0);
            layout.width = bytes::U32BigEndian(content, 4);
            layout.imageHeader = box;
            // Cleared after the image header has been accepted, so a flag still set when the walk
            // ends means that jp2h had no child at all.
            first = false;
        } else if (box.type == kResolution) {
            if (layout.resolution) {
                Throw(source, Jp2Fault::kMetadataRepeated,
                      {.offset = box.offset, .detail = isobmff::TypeText(box.type)});
            }
            ReadResolutionSuperbox(walk, box, layout);
        }
    });
    if (first) {
        Throw(source, Jp2Fault::kEmptyHeader, {.offset = jp2h.offset});
    }
}

// Records the EXIF and XMP boxes and passes over other uuids. A second box of either kind is
// refused, as the layout has one slot for each.
void NoteUuidBox(const ByteSource& source, const Box& box, Jp2Layout& layout) {
    // Too short to hold a uuid, so it can be neither EXIF nor XMP; it is ignored rather than
    // refused.
    if (box.DataSize() < kUuidSize) {
        return;
    }
    std::array<std::uint8_t, kUuidSize> uuid{};
    source.ReadExact(box.DataOffset(), uuid);
    const bool exif = std::equal(uuid.begin(), uuid.end(), std::begin(kExifUuid));
    const bool xmp = std::equal(uuid.begin(), uuid.end(), std::begin(kXmpUuid));
    if (!exif && !xmp) {
        return;
    }
    std::optional<Box>& slot = exif ? layout.exif : layout.xmp;
    const char* name = exif ? "EXIF" : "XMP";
    if (slot) {
        Throw(source, Jp2Fault::kMetadataRepeated, {.offset = box.offset, .detail = name});
    }
    // The limit applies to the payload without the uuid, while the value reported is the whole
    // content. Checking it here bounds the later reads of the payload into memory by ExifBlock,
    // XmpStore and PlanXmp.
    if (box.DataSize() - kUuidSize > kMaxJp2MetadataBytes) {
        Throw(source, Jp2Fault::kMetadataTooLarge,
              {.offset = box.offset,
               .detail = name,
               .value = box.DataSize(),
               .limit = kMaxJp2MetadataBytes});
    }
    slot = box;
    if (exif) {
        // With content at offset 1000 the block starts at 1016, or at 1022 if the six identifier
        // bytes come first. A payload too short for the identifier keeps the first offset.
        layout.exifBlockOffset = box.DataOffset() + kUuidSize;
        if (box.DataSize() - kUuidSize >= sizeof kExifIdentifier) {
            std::array<std::uint8_t, sizeof kExifIdentifier> start{};
            source.ReadExact(layout.exifBlockOffset, start);
            if (std::equal(start.begin(), start.end(), std::begin(kExifIdentifier))) {
                layout.exifBlockOffset += sizeof kExifIdentifier;
            }
        }
    }
}

// exiftool reads XMP from an xml box too (as XML-tiff); this program sets XMP in its uuid box only,
// so an xml box with a resolution would keep its value. Other XML (GML, a JPX label) is left be.
void CheckXmlBox(const ByteSource& source, const Box& box) {
    // Checked before the box is read, as the whole text is loaded into memory.
    if (box.DataSize() > kMaxJp2MetadataBytes) {
        Throw(source, Jp2Fault::kMetadataTooLarge,
              {.offset = box.offset,
               .detail = "xml",
               .value = box.DataSize(),
               .limit = kMaxJp2MetadataBytes});
    }
    const std::vector<std::uint8_t> text =
        source.ReadVector(box.DataOffset(), static_cast<std::size_t>(box.DataSize()));
    // A plain byte search for the TIFF namespace comes first, so XML that never names it is not
    // handed to the XMP parser.
    constexpr std::string_view kTiffNamespace = "ns.adobe.com/tiff/1.0/";
    if (std::search(text.begin(), text.end(), kTiffNamespace.begin(), kTiffNamespace.end()) ==
        text.end()) {
        return;
    }
    if (xmp::FindXmpResolution(text).HasResolution()) {
        Throw(source, Jp2Fault::kXmlBoxResolution, {.offset = box.offset});
    }
}

// A codestream cut short lacks its final EOC marker.
void CheckCodestreamEnd(const ByteSource& source, const Box& codestream) {
    std::array<std::uint8_t, sizeof kEndOfCodestream> end{};
    // Without this check the subtraction below would reach back before the start of the content.
    if (codestream.DataSize() < end.size()) {
        Throw(source, Jp2Fault::kEmptyCodestream, {.offset = codestream.offset});
    }
    // Looks at the last two bytes of the box; the markers before them are not walked.
    source.ReadExact(codestream.End() - end.size(), end);
    if (!std::equal(end.begin(), end.end(), std::begin(kEndOfCodestream))) {
        Throw(source, Jp2Fault::kNoEndOfCodestream, {.offset = codestream.offset});
    }
}

void CheckSignature(const ByteSource& source) {
    std::array<std::uint8_t, sizeof kSignatureBox> signature{};
    if (source.Size() < signature.size()) {
        Throw(source, Jp2Fault::kShorterThanSignature);
    }
    source.ReadExact(0, signature);
    if (!std::equal(signature.begin(), signature.end(), std::begin(kSignatureBox))) {
        Throw(source, Jp2Fault::kNoSignature);
    }
}

// Requires the signature, a file type box right after it and exactly one jp2h. Types that no
// branch below names are skipped.
Jp2Layout ReadLayout(const ByteSource& source) {
    CheckSignature(source);
    Jp2Layout layout;
    isobmff::BoxWalk walk{source, FileText(source), kMaxJp2Boxes};
    bool sawFileType = false;
    bool sawHeader = false;
    bool sawCodestream = false;
    // Starts behind the signature box, which CheckSignature has already compared byte for byte.
    isobmff::ForEachBox(walk, sizeof kSignatureBox, source.Size(), [&](const Box& box) {
        // The first box is judged here whatever its type is. A later file type box matches no
        // branch and is ignored.
        if (!sawFileType) {
            if (box.type != kFileType) {
                Throw(source, Jp2Fault::kNoFileTypeBox, {.offset = box.offset});
            }
            sawFileType = true;
        } else if (box.type == kHeader) {
            if (sawHeader) {
                Throw(source, Jp2Fault::kHeaderRepeated, {.offset = box.offset});
            }
            // A header that runs to the end of the file leaves no place for another top-level box
            // behind it.
            if (box.toEnd) {
                Throw(source, Jp2Fault::kHeaderToEnd, {.offset = box.offset});
            }
            ReadHeaderSuperbox(walk, box, layout);
            sawHeader = true;
        } else if (box.type == kCodestream) {
            // Just the first codestream has its end checked; further ones are accepted as they
            // are.
            if (!sawCodestream) {
                CheckCodestreamEnd(source, box);
            }
            sawCodestream = true;
        } else if (box.type == kUuid) {
            NoteUuidBox(source, box, layout);
        } else if (box.type == kResolution) {
            // A "res " inside jp2h is met by ReadHeaderSuperbox, so one that gets here lies at the
            // top level.
            Throw(source, Jp2Fault::kResolutionOutsideHeader, {.offset = box.offset});
        } else if (box.type == kXml) {
            CheckXmlBox(source, box);
        } else if (std::find(std::begin(kOffsetBoxes), std::end(kOffsetBoxes), box.type) !=
                   std::end(kOffsetBoxes)) {
            layout.offsetBox = box.type;
        }
    });
    // Taken after the walk, when the nested boxes have been counted as well.
    layout.boxCount = walk.visited;
    if (!sawHeader) {
        Throw(source, Jp2Fault::kNoHeader);
    }
    // A file with a fragment table can keep its codestream outside a jp2c box, so a box of offsets
    // is accepted in place of one.
    if (!sawCodestream && !layout.offsetBox) {
        Throw(source, Jp2Fault::kNoCodestream);
    }
    return layout;
}

// A new walk with its own count of visited boxes, for the planning steps that pass over the file
// again after ReadLayout.
isobmff::BoxWalk BoxWalkOf(const ByteSource& source) {
    return isobmff::BoxWalk{source, FileText(source), kMaxJp2Boxes};
}

// Turns the order of the box, vertical first, into x and y, for the numbers and for the text. The
// offset is that of the box, not of its content.
ResolutionStore StoreOf(const ResolutionBox& found, StoreKind kind) {
    // "15000/127e2": N / D x 10^E as the box holds it.
    const auto text = [](const GridResolution& value) {
        return std::to_string(value.numerator) + "/" + std::to_string(value.denominator) +
               (value.exponent == 0 ? std::string() : "e" + std::to_string(value.exponent));
    };
    ResolutionStore store;
    store.kind = kind;
    store.offset = found.box.offset;
    store.x = found.horizontal.PerMetre();
    store.y = found.vertical.PerMetre();
    store.unit = ResolutionUnit::kMetre;
    store.rawText = text(found.horizontal) + " x " + text(found.vertical) + " per metre";
    return store;
}

// The best N / D (each 1 to 65535) for value, by its continued fraction's convergents.
std::optional<std::pair<std::uint32_t, std::uint32_t>> BestFraction(double value) {
    // h1 / k1 is the latest convergent and h0 / k0 the one before it. For 118.11023622 the terms
    // 118, 9 and 14 give 118/1, 1063/9 and 15000/127.
    std::uint64_t h0 = 0, h1 = 1, k0 = 1, k1 = 0;
    double rest = value;
    for (int term = 0; term < 64; ++term) {
        const double whole = std::floor(rest);
        // Has to come before the cast below, since converting a double too large for the integer
        // type is undefined.
        if (whole > kMaxGridTerm) {
            break;
        }
        const auto a = static_cast<std::uint64_t>(whole);
        const std::uint64_t h2 = a * h1 + h0;
        const std::uint64_t k2 = a * k1 + k0;
        // Leaves h1 / k1 at the last convergent that fits. The products cannot overflow: each
        // factor is at most 65535, and the arithmetic has 64 bits.
        if (h2 > kMaxGridTerm || k2 > kMaxGridTerm) {
            break;
        }
        h0 = h1, h1 = h2, k0 = k1, k1 = k2;
        const double fraction = rest - whole;
        // The value is used up; going on would divide by zero or by rounding noise.
        if (fraction < 1e-12) {
            break;
        }
        rest = 1 / fraction;
    }
    // k1 is 0 when not even the first term fitted, as for 70000. h1 is 0 when the value is too
    // small: 0.00001 gives 0/1, and its next term, 100000, is over the limit.
    if (k1 == 0 || h1 == 0) {
        return std::nullopt;
    }
    return std::pair{static_cast<std::uint32_t>(h1), static_cast<std::uint32_t>(k1)};
}

// The grid resolution closest to a number of dots per inch; exponents near 0 first.
GridResolution GridFor(double dotsPerInch) {
    const double perMetre = dotsPerInch * static_cast<double>(PelsPerMeterPerInch);
    std::optional<GridResolution> best;
    double bestError = std::numeric_limits<double>::infinity();
    for (int step = 0; step <= 2 * kMaxGridExponent; ++step) {
        // Steps 0, 1, 2, 3, 4 become exponents 0, -1, 1, -2, 2, and the last two steps -10 and 10.
        const int exponent = step % 2 == 0 ? step / 2 : -(step + 1) / 2;
        const auto fraction = BestFraction(perMetre / std::pow(10.0, exponent));
        if (!fraction) {
            continue;
        }
        const GridResolution candidate{static_cast<std::uint16_t>(fraction->first),
                                       static_cast<std::uint16_t>(fraction->second),
                                       static_cast<std::int8_t>(exponent)};
        const double error = std::abs(candidate.PerMetre() - perMetre) / perMetre;
        // A candidate must be better by more than rounding noise, so among equally good ones the
        // exponent tried first, nearest 0, stays.
        if (error < bestError * (1 - 1e-9)) {
            best = candidate;
            bestError = error;
        }
    }
    // Accepts a relative error of up to one part in a million, so a value is refused rather than
    // stored visibly off.
    if (!std::isfinite(dotsPerInch) || dotsPerInch <= 0 || !best || bestError > 1e-6) {
        throw RangeError("A JPEG 2000 file cannot hold a resolution of " +
                         DpiForMessage(dotsPerInch) + " dots per inch.");
    }
    return *best;
}

// Builds the ten bytes in the order ReadResolutionBox reads them: y as vertical first, then x as
// horizontal. GridFor raises RangeError for a target that cannot be held.
std::vector<std::uint8_t> ResolutionContent(const TargetResolution& target) {
    const GridResolution vertical = GridFor(target.yDpi);
    const GridResolution horizontal = GridFor(target.xDpi);
    std::vector<std::uint8_t> content(kResolutionContentSize);
    bytes::WriteU16BigEndian(content, 0, vertical.numerator);
    bytes::WriteU16BigEndian(content, 2, vertical.denominator);
    bytes::WriteU16BigEndian(content, 4, horizontal.numerator);
    bytes::WriteU16BigEndian(content, 6, horizontal.denominator);
    // The cast keeps the bit pattern, so -2 is written as FE and reads back as -2.
    content[8] = static_cast<std::uint8_t>(vertical.exponent);
    content[9] = static_cast<std::uint8_t>(horizontal.exponent);
    return content;
}

// Both resolution boxes, written in place or added; returns by how many bytes jp2h grows.
std::uint64_t PlanResolutionBoxes(const ByteSource& source, const Jp2Layout& layout,
                                  const TargetResolution& target, Plan& plan) {
    const std::vector<std::uint8_t> content = ResolutionContent(target);
    std::vector<std::uint8_t> added;
    // Both boxes get the same content. Missing ones are gathered in added, resc before resd, to go
    // into the file as one insertion.
    for (const auto& [found, type] :
         {std::pair{&layout.capture, kCapture}, std::pair{&layout.display, kDisplay}}) {
        if (!*found) {
            const std::vector<std::uint8_t> box = isobmff::NewBox(type, content);
            added.insert(added.end(), box.begin(), box.end());
        } else if (source.ReadVector((*found)->box.DataOffset(), content.size()) != content) {
            // The new content has the length of the old, so no box grows. Content that already
            // matches gets no edit, but an equal value written with other terms is rewritten.
            plan.Replace((*found)->box.DataOffset(), content);
        }
    }
    if (added.empty()) {
        return 0;
    }
    if (layout.resolution) {
        // At the start of "res ": its first child's header is never rewritten.
        plan.Insert(layout.resolution->DataOffset(), added);
        // Accounts for the growth of "res " alone. The jp2h around it is left to PlanJp2For, which
        // gets the number of bytes returned here.
        isobmff::PlanBoxGrowth(BoxWalkOf(source), *layout.resolution, added.size(), plan);
        return added.size();
    }
    // Right after the image header: the boxes after it are never rewritten.
    const std::vector<std::uint8_t> res = isobmff::NewBox(kResolution, added);
    plan.Insert(layout.imageHeader.End(), res);
    return res.size();
}

// The XMP values rewritten as text, per inch; returns by how many bytes its box grows.
std::uint64_t PlanXmp(const ByteSource& source, const Box& box, const TargetResolution& target,
                      Plan& plan) {
    // The edits planned for the packet count from its start; adding this offset below turns them
    // into positions in the file.
    const std::uint64_t packetOffset = box.DataOffset() + kUuidSize;
    const std::vector<std::uint8_t> packet =
        source.ReadVector(packetOffset, static_cast<std::size_t>(box.DataSize() - kUuidSize));
    const xmp::XmpResolution found = xmp::FindXmpResolution(packet);
    if (!found.HasResolution()) {
        return 0;
    }
    const xmp::XmpEdits edits = xmp::PlanXmpForTarget(packet, found, target);
    // Measured like the limit in NoteUuidBox, so that the rewritten file can still be read by this
    // code.
    if (packet.size() + edits.growthBytes > kMaxJp2MetadataBytes) {
        Throw(source, Jp2Fault::kXmpWouldGrowPastLimit,
              {.offset = box.offset, .limit = kMaxJp2MetadataBytes});
    }
    for (const Edit& edit : edits.edits) {
        plan.Add(Edit{packetOffset + edit.offset, edit.removedLength, edit.bytes});
    }
    isobmff::PlanBoxGrowth(BoxWalkOf(source), box, edits.growthBytes, plan);
    return edits.growthBytes;
}

// Gives nothing for a packet without a resolution, but refuses one whose resolution cannot be made
// into a store.
std::optional<ResolutionStore> XmpStore(const ByteSource& source, const Box& box) {
    const std::vector<std::uint8_t> packet = source.ReadVector(
        box.DataOffset() + kUuidSize, static_cast<std::size_t>(box.DataSize() - kUuidSize));
    const xmp::XmpResolution found = xmp::FindXmpResolution(packet);
    if (!found.HasResolution()) {
        return std::nullopt;
    }
    std::optional<ResolutionStore> store = xmp::XmpResolutionStore(found, kJp2XmpStore, box.offset);
    if (!store) {
        Throw(source, Jp2Fault::kXmpValueNotNumber, {.offset = box.offset});
    }
    return store;
}

// Needs layout.exif to be set. Reads from the TIFF block to the end of the box, leaving out the
// uuid and any identifier.
std::vector<std::uint8_t> ExifBlock(const ByteSource& source, const Jp2Layout& layout) {
    return source.ReadVector(layout.exifBlockOffset,
                             static_cast<std::size_t>(layout.exif->End() - layout.exifBlockOffset));
}

// Pillow 9.4 reads a grid exponent as an unsigned byte: E = -1 counts as 10^255, so a capture
// resolution with a negative exponent shows a value of its own, in dots per inch.
std::optional<std::pair<double, double>> PillowCaptureReading(const ResolutionBox& capture) {
    constexpr int kByteValues = 256;
    // With no negative exponent the signed and unsigned readings agree, so the store's own values
    // hold.
    if (capture.horizontal.exponent >= 0 && capture.vertical.exponent >= 0) {
        return std::nullopt;
    }
    const auto asPillowReads = [](const GridResolution& value) {
        // An exponent of -2 counts as 254. Even 65535 x 10^255 is still finite in a double.
        const int exponent = value.exponent < 0 ? value.exponent + kByteValues : value.exponent;
        return *ToDotsPerInch(
            value.numerator / static_cast<double>(value.denominator) * std::pow(10.0, exponent),
            ResolutionUnit::kMetre);
    };
    return std::pair<double, double>{asPillowReads(capture.horizontal),
                                     asPillowReads(capture.vertical)};
}

// The indices point into fileStores.stores, so the list has to be in place and in its final order
// before this is called.
void AddReaderChoices(FileStores& fileStores, std::optional<std::size_t> captureIndex,
                      std::optional<std::size_t> exifIndex, std::optional<std::size_t> xmpIndex,
                      std::optional<std::pair<double, double>> pillowSees) {
    // Measured on Debian 12: Pillow's dpi is the capture resolution's; exiftool reports both
    // boxes (CaptureXResolution, DisplayXResolution) and its XResolution is EXIF's, else XMP's;
    // ImageMagick, vips and OpenJPEG's tools report none.
    if (pillowSees) {
        AddReaderReading(fileStores, "Pillow", captureIndex, *pillowSees,
                         "a capture resolution with a negative exponent");
    } else {
        AddReaderChoice(fileStores, "Pillow", captureIndex);
    }
    // EXIF comes before XMP, and the capture box is the last resort. A file with a display box
    // alone leaves exiftool without a choice.
    AddReaderChoice(fileStores, "exiftool",
                    exifIndex  ? exifIndex
                    : xmpIndex ? xmpIndex
                               : captureIndex);
    AddReaderChoice(fileStores, "ImageMagick", std::nullopt);
    AddReaderChoice(fileStores, "vips", std::nullopt);
}

// Answers false for a prefix that is too short, where CheckSignature would raise a fault.
bool StartsLikeJp2(std::span<const std::uint8_t> prefix) {
    return prefix.size() >= sizeof kSignatureBox &&
           std::equal(std::begin(kSignatureBox), std::end(kSignatureBox), prefix.begin());
}

constexpr std::string_view kJp2Extensions[] = {"jp2", "jpx", "jpf", "jph"};

FileStores Jp2StoresOf(const ByteSource& source, const Jp2Layout& layout) {
    FileStores fileStores;
    fileStores.kind = &kJp2Format;
    fileStores.pixelWidth = layout.width;
    fileStores.pixelHeight = layout.height;
    std::vector<ResolutionStore> stores;
    if (layout.capture) {
        stores.push_back(StoreOf(*layout.capture, kJp2CaptureStore));
    }
    if (layout.display) {
        stores.push_back(StoreOf(*layout.display, kJp2DisplayStore));
    }
    if (layout.exif) {
        // The block is read as a small file of its own, since TIFF offsets are relative to it; its
        // place in the real file is passed along separately.
        const std::vector<std::uint8_t> block = ExifBlock(source, layout);
        const MemorySource blockSource(block, source.Name());
        if (auto store = tiff::Ifd0StoreOrPartial(tiff::ReadIfd0Resolution(blockSource),
                                                  kJp2ExifStore, layout.exifBlockOffset)) {
            stores.push_back(*store);
        }
    }
    if (layout.xmp) {
        if (auto store = XmpStore(source, *layout.xmp)) {
            stores.push_back(*store);
            // exiftool lists a later value (a second rdf:Description's) too: a store of its own.
            const std::vector<std::uint8_t> packet =
                source.ReadVector(layout.xmp->DataOffset() + kUuidSize,
                                  static_cast<std::size_t>(layout.xmp->DataSize() - kUuidSize));
            for (ResolutionStore& later : xmp::XmpLaterValueStores(xmp::FindXmpResolution(packet),
                                                                   store->kind, store->offset)) {
                stores.push_back(std::move(later));
            }
        }
    }
    // The sort is stable, so stores with equal offsets stay in the order they were added. The
    // search for the packet's first XMP value below relies on that.
    std::stable_sort(stores.begin(), stores.end(),
                     [](const auto& a, const auto& b) { return a.offset < b.offset; });
    // Looked up after sorting, which moves the stores around.
    std::optional<std::size_t> captureIndex, exifIndex, xmpIndex;
    for (std::size_t i = 0; i < stores.size(); ++i) {
        if (stores[i].kind == kJp2CaptureStore) {
            captureIndex = i;
        } else if (stores[i].kind == kJp2ExifStore) {
            exifIndex = i;
        } else if (stores[i].kind == kJp2XmpStore && !xmpIndex) {
            xmpIndex = i;  // the packet's first value, not a later one
        }
    }
    fileStores.stores = std::move(stores);
    AddReaderChoices(fileStores, captureIndex, exifIndex, xmpIndex,
                     layout.capture ? PillowCaptureReading(*layout.capture) : std::nullopt);
    return fileStores;
}

// Collects the edits and then checks that the result can still be read. A refusal at any step
// discards the local plan, so no part of it reaches the caller.
Plan PlanJp2For(const ByteSource& source, const Jp2Layout& layout, const TargetResolution& target) {
    Plan plan;
    const std::uint64_t headerGrowth = PlanResolutionBoxes(source, layout, target, plan);
    // The header's growth is planned once, with the total for everything added inside it.
    isobmff::PlanBoxGrowth(BoxWalkOf(source), layout.header, headerGrowth, plan);
    // Adds up the growth of jp2h and of the XMP box. EXIF is edited in place and adds nothing.
    std::uint64_t moved = headerGrowth;
    if (layout.exif) {
        const std::vector<std::uint8_t> block = ExifBlock(source, layout);
        const MemorySource blockSource(block, source.Name());
        tiff::RequireOneRationalHoldsTheTarget(
            tiff::PlanIfd0Resolution(blockSource, layout.exifBlockOffset, target, plan), target,
            source.Name());
    }
    if (layout.xmp) {
        moved += PlanXmp(source, *layout.xmp, target, plan);
    }
    // Edits that keep every length are allowed beside a box of offsets; a change in size is not,
    // because the targets of those offsets could shift.
    if (moved != 0 && layout.offsetBox) {
        Throw(source, Jp2Fault::kOffsetBoxWouldMove,
              {.detail = isobmff::TypeText(*layout.offsetBox)});
    }
    // The boxes added (res, resc, resd) must stay within what the walk reads.
    if (layout.boxCount + 3 > kMaxJp2Boxes) {
        Throw(source, Jp2Fault::kNoRoomForResolutionBoxes, {.limit = kMaxJp2Boxes});
    }
    return plan;
}

}  // namespace

FileStores ReadJp2Stores(const ByteSource& source) {
    return Jp2StoresOf(source, ReadLayout(source));
}

Plan PlanJp2Resolution(const ByteSource& source, const TargetResolution& target) {
    return PlanJp2For(source, ReadLayout(source), target);
}

namespace {

// Reading and planning derive from one walk of the file.
using Jp2Row = LayoutRow<Jp2Layout, ReadLayout, Jp2StoresOf, PlanJp2For>;

}  // namespace

// Unlike kJpegFormat, this row sets no walk for files cut short or with faulty parts: a codestream
// without its end marker is refused, and a fault in one box ends the whole read.
const FileFormat kJp2Format{.name = "JPEG 2000",
                            .key = "jp2",
                            .startsLike = StartsLikeJp2,
                            .extensions = kJp2Extensions,
                            .walk = Jp2Row::Walk,
                            .readStores = Jp2Row::Stores,
                            .planResolution = Jp2Row::PlanFor};

}  // namespace bmpdpi::stores
