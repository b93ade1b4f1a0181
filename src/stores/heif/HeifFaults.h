/*
 * Ties each reason for refusing a HEIF file to a key, a fault class and a sentence with places to
 * fill in. Code that meets a fault names its enumerator and hands over the values, and the table
 * supplies the rest. The rows follow the enumerators' order, so a new fault needs an enumerator, a
 * row at the same place and a larger array size.
 */
#pragma once

#include <array>

#include "formats/core/Fault.h"

namespace bmpdpi::stores::heif {

// Every fault the HEIF module finds in its own boxes and items, each a row of kHeifFaults below
// (the box walk's own faults are isobmff's); {detail} names a box, an item kind or, for
// kFieldsCut, the box whose fields end early.
enum class HeifFault {
    kFieldsCut,
    kBoxTooLarge,
    // Raised for a second EXIF or a second XMP item alike, even one that repeats the first one's
    // id.
    kItemRepeated,
    kItemInfoCut,
    // Raised while the item information entries are walked, by the number met. The located items
    // have a fault of their own, raised from the count their box declares.
    kTooManyItems,
    kItemLocationVersion,
    kItemLocationFieldSize,
    kTooManyLocatedItems,
    // Counts the extents of all items together, not those of one item.
    kTooManyExtents,
    // Concerns any item kept in this file, pictures included, so {value} is the item's id and not
    // a size.
    kItemDataPastEnd,
    kItemInOtherFile,
    // Raised for an EXIF or XMP item with any number of extents but one, so {value} may also be 0.
    kItemInPieces,
    kItemPastEnd,
    // Measured against the content of the "idat" box, not against the file; {offset} is that
    // box's.
    kItemPastItemData,
    // Also raised where the item is said to lie in an item data box and the meta box holds none.
    kItemConstructed,
    kMetaCut,
    kNoItemLocationBox,
    kNoItemLocation,
    kItemTooLarge,
    kItemOutsideMediaData,
    kItemOverOtherItem,
    kNoHeifBrand,
    kNoMeta,
    kExifItemShort,
    kExifHeaderPastEnd,
    kXmpValueNotNumber,
    // Raised in planning alone: such a file can still be read and reported. The same goes for the
    // two faults about a missing EXIF item and missing EXIF resolution.
    kXmpWithoutPadding,
    kNoExifItem,
    kExifWithoutResolution,
};

// A sentence that starts with {file} names the file itself, as the cut-short ones do; the others
// start with a verb and need the file named before them. The size is written out: a row too many
// does not compile, but a row too few leaves an empty one at the end.
inline constexpr std::array<FaultRow<HeifFault>, 29> kHeifFaultRows{{
    {HeifFault::kFieldsCut, "fields-cut", FaultClass::kDamaged, "has {detail} cut short."},
    {HeifFault::kBoxTooLarge, "box-too-large", FaultClass::kUnsupported,
     "has an {detail} box of {value} bytes, more than the {limit} this program reads."},
    {HeifFault::kItemRepeated, "item-repeated", FaultClass::kUnsupported,
     "has two {detail} items; which of them readers take is not known."},
    {HeifFault::kItemInfoCut, "item-info-cut", FaultClass::kDamaged,
     "has an item information box cut short."},
    {HeifFault::kTooManyItems, "too-many-items", FaultClass::kUnsupported,
     "lists more than {limit} items, more than this program reads."},
    {HeifFault::kItemLocationVersion, "item-location-version", FaultClass::kUnsupported,
     "has an item location box of version {value}; this program knows 0 to 2."},
    {HeifFault::kItemLocationFieldSize, "item-location-field-size", FaultClass::kDamaged,
     "has an item location box with fields of {value} bytes; they are 0, 4 or 8."},
    {HeifFault::kTooManyLocatedItems, "too-many-located-items", FaultClass::kUnsupported,
     "locates more than {limit} items, more than this program reads."},
    {HeifFault::kTooManyExtents, "too-many-extents", FaultClass::kUnsupported,
     "locates more than {limit} extents, more than this program reads."},
    {HeifFault::kItemDataPastEnd, "item-data-past-end", FaultClass::kCutShort,
     "{file} is cut short: item {value}'s data at offset {offset} runs past the end of the "
     "file."},
    {HeifFault::kItemInOtherFile, "item-in-other-file", FaultClass::kUnsupported,
     "keeps its {detail} item in another file."},
    {HeifFault::kItemInPieces, "item-in-pieces", FaultClass::kUnsupported,
     "keeps its {detail} item in {value} pieces; this program rewrites items held in one."},
    {HeifFault::kItemPastEnd, "item-past-end", FaultClass::kCutShort,
     "{file} is cut short: its {detail} item runs past the end of the file."},
    {HeifFault::kItemPastItemData, "item-past-item-data", FaultClass::kDamaged,
     "has its {detail} item running past the end of its item data box."},
    {HeifFault::kItemConstructed, "item-constructed", FaultClass::kUnsupported,
     "builds its {detail} item from other items; this program rewrites items held in the file."},
    {HeifFault::kMetaCut, "meta-cut", FaultClass::kDamaged, "has a meta box cut short."},
    {HeifFault::kNoItemLocationBox, "no-item-location-box", FaultClass::kDamaged,
     "lists EXIF or XMP items but has no item location box."},
    {HeifFault::kNoItemLocation, "no-item-location", FaultClass::kDamaged,
     "has no location for its {detail} item."},
    {HeifFault::kItemTooLarge, "item-too-large", FaultClass::kUnsupported,
     "has an {detail} item of {value} bytes, more than the {limit} this program reads."},
    {HeifFault::kItemOutsideMediaData, "item-outside-media-data", FaultClass::kDamaged,
     "has its {detail} item at offset {offset} outside every media data box (over the file's "
     "structure)."},
    {HeifFault::kItemOverOtherItem, "item-over-other-item", FaultClass::kDamaged,
     "has its {detail} item over the bytes of item {value}."},
    {HeifFault::kNoHeifBrand, "no-heif-brand", FaultClass::kDamaged,
     "does not start with a file type box naming a HEIF brand."},
    {HeifFault::kNoMeta, "no-meta", FaultClass::kDamaged, "has no meta box."},
    {HeifFault::kExifItemShort, "exif-item-short", FaultClass::kDamaged,
     "has an EXIF item too short for its header offset."},
    {HeifFault::kExifHeaderPastEnd, "exif-header-past-end", FaultClass::kDamaged,
     "has an EXIF item whose TIFF header offset lies past its end."},
    {HeifFault::kXmpValueNotNumber, "xmp-value-not-number", FaultClass::kDamaged,
     "has an XMP tiff:XResolution or tiff:YResolution that is not a number in its XMP item at "
     "offset {offset}."},
    {HeifFault::kXmpWithoutPadding, "xmp-without-padding", FaultClass::kUnsupported,
     "has an XMP item without padding for the new values; growing it would move the picture "
     "data."},
    {HeifFault::kNoExifItem, "no-exif-item", FaultClass::kUnsupported,
     "has no EXIF item, and adding one would move its picture data (exiftool, the one reader of "
     "a HEIF resolution measured here, reads it from EXIF)."},
    {HeifFault::kExifWithoutResolution, "exif-without-resolution", FaultClass::kUnsupported,
     "has an EXIF item whose first directory holds no XResolution and YResolution; adding them "
     "would move its picture data."},
}};

// What the module's throwing helper passes on with each fault: the rows together with the module's
// key and the format's name.
inline constexpr FaultTable<HeifFault> kHeifFaults{"heif", "HEIF", kHeifFaultRows};

}  // namespace bmpdpi::stores::heif
