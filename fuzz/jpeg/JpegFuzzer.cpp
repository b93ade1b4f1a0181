// Any input is either planned or refused by the JPEG store module; see StoreFuzzing.h. Besides,
// every byte a plan writes inside an EXIF block is one of IFD0's resolution values, and none lies
// on a directory or another value of any directory of the block (ExifDirectories.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/jpeg/ExifDirectories.h"
#include "fuzz/support/StoreFuzzing.h"

namespace {

void CheckExifEdits(const std::vector<std::uint8_t>& bytes) {
    const bmpdpi::stores::MemorySource source(bytes, "fuzz");
    bmpdpi::stores::Plan plan;
    try {
        plan =
            bmpdpi::stores::PlanResolution(source, bmpdpi::stores::kJpegFormat, {300, 300, false});
    } catch (const bmpdpi::Error&) {
        return;  // refusals are judged by PlanApplyAndReread
    }
    const bmpdpi::fuzzing::ExifBytes exif = bmpdpi::fuzzing::FindExifBytes(bytes);
    const auto inAny = [](const std::vector<bmpdpi::fuzzing::ByteSpan>& spans, std::uint64_t at) {
        for (const auto& span : spans) {
            if (span.Contains(at)) {
                return true;
            }
        }
        return false;
    };
    for (const bmpdpi::stores::Edit& edit : plan.Edits()) {
        for (const auto& block : exif.blocks) {
            if (edit.removedLength == 0 && edit.offset > block.begin && edit.offset < block.end) {
                std::abort();  // an insertion inside a block
            }
        }
        for (std::uint64_t at = edit.offset; at < edit.offset + edit.removedLength; ++at) {
            if (!inAny(exif.blocks, at)) {
                continue;
            }
            if (!inAny(exif.resolution, at) || inAny(exif.protect, at)) {
                std::abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bmpdpi::fuzzing::PlanApplyAndReread(data, size, bmpdpi::stores::kJpegFormat);
    CheckExifEdits(std::vector<std::uint8_t>(data, data + size));
    return 0;
}
