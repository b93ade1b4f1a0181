#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "stores/core/HugePages.h"

namespace bmpdpi::cli {

// Text built from many small pieces, as a report of a TIFF of 65,536 pages is: a dozen pieces a
// line. Each piece is copied into a buffer of kBufferBytes, which is appended to the text when
// full, so that a piece costs a copy of its bytes rather than a call that checks the string's
// room.
class ReportText {
  public:
    static constexpr std::size_t kBufferBytes = 4096;

    ReportText() = default;
    explicit ReportText(std::string start) : text_(std::move(start)) {}
    ReportText(const ReportText&) = delete;
    ReportText& operator=(const ReportText&) = delete;

    ReportText& operator+=(std::string_view part) {
        if (part.size() > Room()) {
            Flush();
            if (part.size() > kBufferBytes) {
                text_ += part;
                return *this;
            }
        }
        std::memcpy(at_, part.data(), part.size());
        at_ += part.size();
        return *this;
    }
    ReportText& operator+=(char c) {
        if (Room() == 0) {
            Flush();
        }
        *at_++ = c;
        return *this;
    }
    // Where count bytes (at most kBufferBytes) may be written, to be ended with Advance.
    char* Room(std::size_t count) {
        if (count > Room()) {
            Flush();
        }
        return at_;
    }
    // Ends a write at Room(count): end lies in [Room(count), Room(count) + count].
    void Advance(char* end) { at_ = end; }
    // Room for bytes in all, taken at once.
    void Reserve(std::size_t bytes) {
        text_.reserve(bytes);
        stores::AdviseHugePages(text_.data(), text_.capacity());
    }
    bool Empty() const { return text_.empty() && at_ == buffer_.data(); }
    // The text so far, leaving this one empty to be written again.
    std::string Take() {
        Flush();
        std::string taken = std::move(text_);
        text_.clear();
        return taken;
    }

  private:
    std::size_t Room() const {
        return static_cast<std::size_t>(buffer_.data() + buffer_.size() - at_);
    }
    void Flush() {
        text_.append(buffer_.data(), at_);
        at_ = buffer_.data();
    }

    std::array<char, kBufferBytes> buffer_;
    char* at_ = buffer_.data();
    std::string text_;
};

}  // namespace bmpdpi::cli
