#pragma once

#include <cstdint>

#include "stores/core/ByteSource.h"
#include "stores/core/FileFormat.h"
#include "stores/core/Plan.h"
#include "stores/core/Store.h"

// A Photoshop file (PSD, version 1, or the large document format PSB, version 2), big-endian:
// a 26-byte header ("8BPS", version, 6 reserved bytes, channels, height, width, depth, colour
// mode), then four sections, each after its length: colour mode data (4-byte length), image
// resources (4-byte length), layer and mask information (4-byte length, 8 in PSB), and the
// image data to the end of the file.
//
// The resolution lives in image resources (stores/photoshop): ResolutionInfo (0x03ED), the
// EXIF block of resource 0x0422 (IFD0) and the XMP packet of resource 0x0424 (tiff: properties).
// Setting it rewrites each in place (the XMP packet as text, its resource and the section
// growing when its padding runs short); a file without ResolutionInfo gets one at the start of
// the image resources section, whose length follows. The layer and image data sections are
// copied byte for byte, moved only by what the resources section grows.
namespace bmpdpi::stores {

inline constexpr StoreKind kPsdResolutionStore{"psd-resolution"};  // ResolutionInfo
inline constexpr StoreKind kPsdExifStore{"psd-exif"};              // resource 0x0422, IFD0
inline constexpr StoreKind kPsdXmpStore{"psd-xmp"};                // resource 0x0424

// The row of PSD and PSB files in the table of kinds: "8BPS" and version 1 or 2.
extern const FileFormat kPsdFormat;

// The image resources section is read whole: real ones hold a thumbnail, an ICC profile, EXIF
// and XMP, a few hundred kilobytes to a few megabytes.
constexpr std::uint32_t kMaxPsdResourcesBytes = 64 * 1024 * 1024;

FileStores ReadPsdStores(const ByteSource& source);
Plan PlanPsdResolution(const ByteSource& source, const TargetResolution& target);

}  // namespace bmpdpi::stores
