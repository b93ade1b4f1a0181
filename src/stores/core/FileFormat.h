#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "formats/bmp/EmbeddedImageHeader.h"
#include "stores/core/ByteSource.h"
#include "stores/core/Plan.h"
#include "stores/core/Store.h"

namespace bmpdpi::stores {

// One kind of file the program recognises: a row of the one table of kinds
// (stores/kinds/FileKinds.cpp). Each format module defines its row beside its parser, so the
// facts of a format (its name, its signature, where it keeps its resolution) live in its folder.
struct FileFormat {
    // How reports name the kind ("PNG", "icon") and the key of the JSON reports ("png", "ico").
    std::string_view name;
    std::string_view key;
    // Whether a file's first bytes (at most kRecognitionBytes of them) start like this kind. The
    // format module checks everything else when it reads the file.
    bool (*startsLike)(std::span<const std::uint8_t> prefix) = nullptr;
    // The file name extensions the kind is commonly saved under, lower case, without the dot: a
    // folder walk fails a file so named whose content is not of a kind it knows, rather than
    // passing over it.
    std::span<const std::string_view> extensions;
    // Every resolution store of a file of this kind; nullptr for a kind that records no
    // resolution (an icon, a metafile). Raises MalformedFileError for a file that breaks the
    // format, UnsupportedFormatError for a valid one the module cannot handle.
    FileStores (*readStores)(const ByteSource& source) = nullptr;
    // As readStores, but a fault of a part the rest does not depend on (FaultyPart: a second
    // eXIf chunk, say) is listed in FileStores::faultyParts and the other stores still read, for
    // `info` and `check`; a fault of the file itself is raised as readStores raises it. nullptr
    // where every fault is raised.
    FileStores (*readStoresKeepingFaultyParts)(const ByteSource& source) = nullptr;
    // The edits that give every store the target; nullptr when readStores is.
    Plan (*planResolution)(const ByteSource& source, const TargetResolution& target) = nullptr;
    // For the kinds the window opens: checks the file as the window does when it opens it, with
    // the format's own checks and limits (a BMP's embedded image, an icon's directory and drawn
    // image, a metafile's records), so that the command and the window call the same files
    // damaged. head is the file's first bytes (its headers, up to bmp::kMaxHeaderPrefixBytes),
    // read reads the rest. Raises MalformedFileError or UnsupportedFormatError as the window
    // would. nullptr for kinds the window does not open.
    void (*checkAsTheWindowDoes)(std::span<const std::uint8_t> head, std::uint64_t fileSize,
                                 const bmp::ReadFileAt& read) = nullptr;

    bool RecordsResolution() const { return readStores != nullptr; }
};

// The leading bytes that startsLike is given: enough for every signature in the table.
constexpr std::size_t kRecognitionBytes = 128;

}  // namespace bmpdpi::stores
