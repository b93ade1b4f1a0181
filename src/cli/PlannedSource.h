#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "stores/core/ByteSource.h"
#include "stores/core/Plan.h"

namespace bmpdpi::cli {

// The bytes a plan would write, read without writing them: the source's bytes outside the edits,
// the edits' bytes in their place. --dry-run reads the stores of this to say what each would
// hold. The source and the plan must outlive this one.
class PlannedSource final : public stores::ByteSource {
  public:
    // Raises std::logic_error for a plan whose edits lie past the end of source.
    PlannedSource(const stores::ByteSource& source, const stores::Plan& plan);
    std::uint64_t Size() const override { return size_; }
    const std::string& Name() const override { return source_.Name(); }

  protected:
    void DoRead(std::uint64_t offset, std::span<std::uint8_t> bytes) const override;

  private:
    // A stretch of the output: from the source at sourceOffset, or the bytes of one edit.
    struct Piece {
        std::uint64_t outputOffset = 0;
        std::uint64_t length = 0;
        std::uint64_t sourceOffset = 0;
        const std::vector<std::uint8_t>* editBytes = nullptr;
    };
    const stores::ByteSource& source_;
    std::vector<Piece> pieces_;  // in output order, without gaps
    std::uint64_t size_ = 0;
};

}  // namespace bmpdpi::cli
