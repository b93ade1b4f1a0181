/*
 * Copies a picture with only its resolution fields changed: the header is read, patched in memory
 * and compared with what was read, and the stretch that differs becomes the one edit of the plan
 * the copy is written by.
 */
#include "cli/ResolutionCopy.h"

#include <algorithm>
#include <iterator>

#include "cli/PictureInfo.h"
#include "platform/core/Errors.h"
#include "stores/core/Plan.h"

namespace bmpdpi::cli {

std::vector<std::uint8_t> HeaderPrefix(const SourceFile& source) {
    std::vector<std::uint8_t> prefix(
        static_cast<std::size_t>(std::min<std::uint64_t>(source.Size(), kHeaderPrefixBytes)));
    // ReadAt may return fewer bytes than asked for; the prefix shrinks to that count, which is how
    // WriteCopyWithResolution notices a file that became shorter.
    prefix.resize(source.ReadAt(0, prefix.data(), prefix.size()));
    return prefix;
}

void WriteCopyWithResolution(const SourceFile& source, const std::string& target,
                             ResolutionFields fields, const CopyOptions& options) {
    const std::vector<std::uint8_t> header = HeaderPrefix(source);
    if (header.size() != std::min<std::uint64_t>(source.Size(), kHeaderPrefixBytes)) {
        throw FileError("Cannot copy " + files::Quoted(source.Path()) +
                        ": the file became shorter while it was being read.");
    }
    std::vector<std::uint8_t> patched = header;
    WriteResolutionFields(patched, fields);

    // The plan holds the bytes that differ, from the first to the last: nothing when the fields
    // already hold the values.
    stores::Plan plan;
    const auto first = std::mismatch(header.begin(), header.end(), patched.begin());
    if (first.first != header.end()) {
        // The search from the back finds a difference too, since the one from the front did. If
        // bytes 38 to 41 differ, begin is 38 and end is 42, one past the last change.
        const auto last = std::mismatch(header.rbegin(), header.rend(), patched.rbegin());
        const auto begin = static_cast<std::size_t>(std::distance(header.begin(), first.first));
        const auto end =
            header.size() - static_cast<std::size_t>(std::distance(header.rbegin(), last.first));
        plan.Replace(begin,
                     std::vector<std::uint8_t>(patched.begin() + static_cast<std::ptrdiff_t>(begin),
                                               patched.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    files::WritePlannedCopy(source, target, plan, options);
}

}  // namespace bmpdpi::cli
