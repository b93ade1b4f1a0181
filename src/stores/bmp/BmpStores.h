#pragma once

#include "stores/core/ByteSource.h"
#include "stores/core/FileFormat.h"
#include "stores/core/Plan.h"
#include "stores/core/Store.h"

namespace bmpdpi::stores {

// The BITMAPINFOHEADER's biXPelsPerMeter and biYPelsPerMeter.
inline constexpr StoreKind kBmpHeaderStore{"bmp-header"};

// The row of BMP files in the table of kinds: "BM" at offset 0.
extern const FileFormat kBmpFormat;

// A BMP file's resolution store: biXPelsPerMeter and biYPelsPerMeter of an information header of
// 40 bytes or more (none for the 12-byte core header and OS/2 2.x headers cut before them). The
// headers are checked as the window checks them (bmp::ParseHeaders); reads stay within the first
// bmp::kMaxHeaderPrefixBytes bytes. Raises MalformedFileError or UnsupportedFormatError as
// ParseHeaders does.
FileStores ReadBmpStores(const ByteSource& source);

// Overwrites the two fields, 8 bytes at offset 38, with the target in pixels per metre: dots per
// inch times PelsPerMeterPerInch, rounded to nearest with halves to even, as the window does. An
// empty plan when both fields already hold those values. preferCentimetre changes nothing: the
// fields count per metre. Raises UnsupportedFormatError for a header without the fields and
// RangeError for a target below 0 or beyond the 32-bit signed field.
Plan PlanBmpResolution(const ByteSource& source, const TargetResolution& target);

// kBmpFormat's walkUpToTheCut reads a file that may be cut short in its pixel array: one whose
// file and information headers are whole and which reaches the pixel array's offset is read as
// if it went on, and told cut short (FileStores::cutShort, Plan::CutShort()); a cut before the
// pixel array still raises TruncatedFileError.

}  // namespace bmpdpi::stores
