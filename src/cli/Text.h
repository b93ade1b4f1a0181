#pragma once

#include <string>
#include <string_view>

namespace bmpdpi::cli {

// text between double quotes, for messages: "scan.bmp".
std::string Quoted(std::string_view text);

}  // namespace bmpdpi::cli
