#pragma once

#include "stores/core/FileFormat.h"

namespace bmpdpi::stores {

// Kinds recognised by their first bytes that have no resolution store: `info` names them and
// says so, `check` fails them for want of a resolution, `set` passes them by with the reason.
// Icons and cursors: an ICONDIR (reserved 0, type 1 or 2, at least one image).
extern const FileFormat kIconFormat;
extern const FileFormat kCursorFormat;
// Enhanced metafiles: an EMR_HEADER record with the " EMF" signature at offset 40.
extern const FileFormat kEnhancedMetafileFormat;
// Windows metafiles: a placeable header's key or a standard METAHEADER.
extern const FileFormat kMetafileFormat;
// GIF87a and GIF89a: the logical screen descriptor holds only a pixel aspect ratio.
extern const FileFormat kGifFormat;
// A bare JPEG 2000 codestream (.j2k): SOC and SIZ markers, no boxes, so no resolution box.
extern const FileFormat kJpeg2000CodestreamFormat;

}  // namespace bmpdpi::stores
