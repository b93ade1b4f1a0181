#include "cli/Text.h"

namespace bmpdpi::cli {

std::string Quoted(std::string_view text) {
    // Appended rather than concatenated: GCC 12 at -O3 misreads `"\"" + std::string&&` as an
    // overlapping copy (-Wrestrict, GCC bug 105651).
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    quoted += text;
    quoted += '"';
    return quoted;
}

}  // namespace bmpdpi::cli
