#include "cli/Text.h"

#include <array>
#include <cstdint>

namespace bmpdpi::cli {

namespace {

// The length of the printable UTF-8 character at the start of text, 0 when it starts with a
// control or with bytes that are not UTF-8 (a byte too many, too few, an overlong form, a
// surrogate, beyond U+10FFFF).
std::size_t PrintableLength(std::string_view text) {
    const auto lead = static_cast<std::uint8_t>(text[0]);
    if (lead < 0x80) {
        return lead >= 0x20 && lead != 0x7F ? 1 : 0;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t index = 1; index < length; ++index) {
        const auto next = static_cast<std::uint8_t>(text[index]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (next & 0x3Fu);
    }
    constexpr std::array<std::uint32_t, 5> kSmallestOfLength = {0, 0, 0x80, 0x800, 0x10000};
    const bool valid = code >= kSmallestOfLength[length] && code <= 0x10FFFF &&
                       !(code >= 0xD800 && code <= 0xDFFF);
    return valid && code >= 0xA0 ? length : 0;
}

// One byte that is not printable, as C writes it in a string.
std::string Escape(std::uint8_t byte) {
    switch (byte) {
        case '\a':
            return "\\a";
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        case '\v':
            return "\\v";
        default:
            break;
    }
    std::string octal = "\\";
    octal += static_cast<char>('0' + ((byte >> 6) & 7));
    octal += static_cast<char>('0' + ((byte >> 3) & 7));
    octal += static_cast<char>('0' + (byte & 7));
    return octal;
}

// Characters a shell gives a meaning to anywhere in a word; '#' and '~' only at its start.
constexpr std::string_view kShellSpecial = " !\"$&'()*;<=>?[\\^`|";
// Characters a shell still reads inside double quotes (and '!', bash's history).
constexpr std::string_view kSpecialInDoubleQuotes = "\"$\\`!";

bool AllPrintable(std::string_view text) {
    for (std::size_t index = 0; index < text.size();) {
        const std::size_t length = PrintableLength(text.substr(index));
        if (length == 0) {
            return false;
        }
        index += length;
    }
    return true;
}

}  // namespace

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

std::string Printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t index = 0; index < text.size();) {
        const std::size_t length = PrintableLength(text.substr(index));
        if (length == 0) {
            shown += Escape(static_cast<std::uint8_t>(text[index]));
            ++index;
        } else {
            shown += text.substr(index, length);
            index += length;
        }
    }
    return shown;
}

std::string ShellQuoted(std::string_view name) {
    if (name.empty()) {
        return "''";
    }
    const bool printable = AllPrintable(name);
    const bool special = name.find_first_of(kShellSpecial) != std::string_view::npos ||
                         name.front() == '#' || name.front() == '~';
    if (printable && !special) {
        return std::string(name);
    }
    if (printable && name.find('\'') != std::string_view::npos &&
        name.find_first_of(kSpecialInDoubleQuotes) == std::string_view::npos) {
        return "\"" + std::string(name) + "\"";
    }
    // Between single quotes; a run of characters that are not printable closes them for $'...'.
    std::string quoted = "'";
    bool inDollar = false;
    for (std::size_t index = 0; index < name.size();) {
        const std::size_t length = PrintableLength(name.substr(index));
        if (length == 0) {
            quoted += inDollar ? "" : "'$'";
            inDollar = true;
            quoted += Escape(static_cast<std::uint8_t>(name[index]));
            ++index;
            continue;
        }
        quoted += inDollar ? "''" : "";
        inDollar = false;
        const std::string_view character = name.substr(index, length);
        quoted += character == "'" ? std::string_view("'\\''") : character;
        index += length;
    }
    return quoted + "'";
}

}  // namespace bmpdpi::cli
