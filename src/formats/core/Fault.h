#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bmpdpi {

// What a fault says about the file: it breaks its format (MalformedFileError), it ends before
// what its structure holds (TruncatedFileError, "cut short"), or it is valid but uses something
// this program does not handle (UnsupportedFormatError).
enum class FaultClass { kDamaged, kCutShort, kUnsupported };

// A fault as found: a stable code ("png.crc-mismatch": the format's key, a dot, the row's key),
// its class, the byte of the file where it was found, and what it was found in (a chunk type,
// a keyword), for programs that read the reports.
struct Fault {
    std::string code;
    FaultClass faultClass = FaultClass::kDamaged;
    std::uint64_t offset = 0;
    std::string detail{};
};

// One row of a format's table of faults: the code's enumerator, its key, its class, and the
// sentence told about the file. The sentence may hold these fields, filled from FaultValues:
//   {offset}    the offset in decimal
//   {detail}    the detail as it is; {a detail} with "a" or "an" before it; {other detail} a
//               second thing named (for the sentence only)
//   {value}     a count or size found; {limit} the bound it broke; {other value} and
//               {other limit} a second pair
//   {file}      the file, as `the PNG file "a.png"`, where the sentence names it inside;
// a sentence without {file} follows `The PNG file "a.png" ` (and "is cut short: " for the
// class kCutShort).
template <typename Code>
struct FaultRow {
    Code code;
    std::string_view key;
    FaultClass faultClass;
    std::string_view sentence;
};

// A format's whole table: its key ("png", the first part of every code), how its files are
// named in messages ("PNG", "JPEG 2000"), and its rows.
template <typename Code>
struct FaultTable {
    std::string_view formatKey;
    std::string_view formatName;
    std::span<const FaultRow<Code>> rows;
};

// What one fault's sentence is filled with.
struct FaultValues {
    std::uint64_t offset = 0;
    std::string detail{};
    std::uint64_t value = 0;
    std::uint64_t limit = 0;
    std::uint64_t otherValue = 0;
    std::uint64_t otherLimit = 0;
    std::string otherDetail{};
};

namespace fault_text {

inline std::string Article(std::string_view word) {
    const bool vowel = !word.empty() &&
                       std::string_view("AEIOUaeiou").find(word.front()) != std::string_view::npos;
    return std::string(vowel ? "an " : "a ") + std::string(word);
}

// sentence with each {field} filled in; a field it does not know stays as it stands.
inline std::string Filled(std::string_view sentence, const FaultValues& values,
                          const std::string& theFile) {
    std::string text;
    for (std::size_t at = 0; at < sentence.size();) {
        const std::size_t open = sentence.find('{', at);
        const std::size_t close = open == std::string_view::npos ? open : sentence.find('}', open);
        if (close == std::string_view::npos) {
            text.append(sentence.substr(at));
            break;
        }
        text.append(sentence.substr(at, open - at));
        const std::string_view field = sentence.substr(open + 1, close - open - 1);
        if (field == "offset") {
            text += std::to_string(values.offset);
        } else if (field == "detail") {
            text += values.detail;
        } else if (field == "other detail") {
            text += values.otherDetail;
        } else if (field == "a detail") {
            text += Article(values.detail);
        } else if (field == "value") {
            text += std::to_string(values.value);
        } else if (field == "limit") {
            text += std::to_string(values.limit);
        } else if (field == "other value") {
            text += std::to_string(values.otherValue);
        } else if (field == "other limit") {
            text += std::to_string(values.otherLimit);
        } else if (field == "file") {
            text += theFile;
        } else {
            text.append(sentence.substr(open, close - open + 1));
        }
        at = close + 1;
    }
    return text;
}

}  // namespace fault_text

// The message of a fault: the file framed once, as `The PNG file "a.png" ` before the sentence
// (with "is cut short: " for a cut file), or inside it where it says {file}.
inline std::string FaultMessage(std::string_view formatName, std::string_view fileName,
                                FaultClass faultClass, std::string_view sentence,
                                const FaultValues& values) {
    const std::string theFile =
        "the " + std::string(formatName) + " file \"" + std::string(fileName) + "\"";
    if (sentence.find("{file}") != std::string_view::npos) {
        std::string text = fault_text::Filled(sentence, values, theFile);
        if (text.starts_with("the ")) {
            text[0] = 'T';
        }
        return text;
    }
    return "The" + theFile.substr(3) +
           (faultClass == FaultClass::kCutShort ? " is cut short: " : " ") +
           fault_text::Filled(sentence, values, theFile);
}

// The message of a fault found in a part that its container names, such as an XMP packet ("the
// XMP packet of the segment at offset 20 of the JPEG file \"a.jpg\""): that name, capitalised,
// before the sentence.
inline std::string FaultMessageAbout(std::string_view subject, std::string_view sentence,
                                     const FaultValues& values) {
    std::string text(subject);
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    }
    return text + " " + fault_text::Filled(sentence, values, std::string(subject));
}

}  // namespace bmpdpi
