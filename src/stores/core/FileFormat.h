#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "formats/bmp/EmbeddedImageHeader.h"
#include "stores/core/ByteSource.h"
#include "stores/core/Plan.h"
#include "stores/core/Store.h"

namespace bmpdpi::stores {

// What a format's walk found in one file (its chunks, segments, pages or boxes), opaque to the
// core: the stores and the plan of the file are both derived from it, so that `info` and `set`
// walk a file once. Only the format that made it reads it.
class FileLayout {
  public:
    virtual ~FileLayout() = default;
};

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
    // Walks the file's structure once; nullptr for a kind that records no resolution (an icon,
    // a metafile). Raises MalformedFileError for a file that breaks the format,
    // UnsupportedFormatError for a valid one the module cannot handle.
    std::shared_ptr<const FileLayout> (*walk)(const ByteSource& source) = nullptr;
    // Every resolution store of the file, from the layout walk gave for the same source; nullptr
    // when walk is. Raises as walk does for a store it cannot read.
    FileStores (*readStores)(const ByteSource& source, const FileLayout& layout) = nullptr;
    // The edits that give every store the target, from the same layout; nullptr when walk is.
    Plan (*planResolution)(const ByteSource& source, const FileLayout& layout,
                           const TargetResolution& target) = nullptr;
    // For the kinds that can tell a cut in their picture data from one in their headers or
    // stores: a walk that reads such a file up to the cut (CutShortFiles::kReadUpToTheCut), its
    // stores and plan saying so in FileStores::cutShort and Plan::CutShort(), and still raises
    // TruncatedFileError for a cut anywhere else. nullptr: the kind refuses every file cut short.
    std::shared_ptr<const FileLayout> (*walkUpToTheCut)(const ByteSource& source) = nullptr;
    // As walk, but a fault of a part the rest does not depend on (FaultyPart: a second eXIf
    // chunk, say) is listed in FileStores::faultyParts and the other stores still read, for
    // `info` and `check`; a fault of the file itself is raised as walk raises it. nullptr where
    // every fault is raised.
    std::shared_ptr<const FileLayout> (*walkKeepingFaultyParts)(const ByteSource& source) = nullptr;
    // For the kinds the window opens: checks the file as the window does when it opens it, with
    // the format's own checks and limits (a BMP's embedded image, an icon's directory and drawn
    // image, a metafile's records), so that the command and the window call the same files
    // damaged. head is the file's first bytes (its headers, up to bmp::kMaxHeaderPrefixBytes),
    // read reads the rest. Raises MalformedFileError or UnsupportedFormatError as the window
    // would. nullptr for kinds the window does not open.
    void (*checkAsTheWindowDoes)(std::span<const std::uint8_t> head, std::uint64_t fileSize,
                                 const bmp::ReadFileAt& read) = nullptr;

    bool RecordsResolution() const { return walk != nullptr; }
};

// A format's own layout held as the core's opaque one.
template <typename Layout>
struct HeldLayout final : FileLayout {
    explicit HeldLayout(Layout walked) : layout(std::move(walked)) {}
    Layout layout;
};

// A row's walk, readStores and planResolution made from a format's own layout type and its
// three functions over it: WalkLayout(source) gives the Layout, StoresOf and PlanOf read it. Rows
// of one Layout share their held type, so a walkUpToTheCut made by a second LayoutRow over
// another walk gives a layout the first row's readStores and planResolution read.
template <typename Layout, Layout (*WalkLayout)(const ByteSource&),
          FileStores (*StoresOf)(const ByteSource&, const Layout&),
          Plan (*PlanOf)(const ByteSource&, const Layout&, const TargetResolution&)>
struct LayoutRow {
    using Held = HeldLayout<Layout>;

    static std::shared_ptr<const FileLayout> Walk(const ByteSource& source) {
        return std::make_shared<const Held>(WalkLayout(source));
    }
    // A layout another kind's walk made is a caller's bug: std::bad_cast.
    static const Layout& Of(const FileLayout& layout) {
        return dynamic_cast<const Held&>(layout).layout;
    }
    static FileStores Stores(const ByteSource& source, const FileLayout& layout) {
        return StoresOf(source, Of(layout));
    }
    static Plan PlanFor(const ByteSource& source, const FileLayout& layout,
                        const TargetResolution& target) {
        return PlanOf(source, Of(layout), target);
    }
};

// A format's walk that takes a cut either way, WalkTaking(source, cut), fixed to one: the walk of
// a row that refuses every cut, and the one of its walkUpToTheCut.
template <typename Layout, Layout (*WalkTaking)(const ByteSource&, CutShortFiles),
          CutShortFiles kCut>
Layout WalkTakingCuts(const ByteSource& source) {
    return WalkTaking(source, kCut);
}

// The leading bytes that startsLike is given: enough for every signature in the table.
constexpr std::size_t kRecognitionBytes = 128;

}  // namespace bmpdpi::stores
