/*
 * Turns stores into text and groups readers by what they see. Both adders search
 * FileStores::readerChoices for an equal entry first and append only when none matches, so the
 * order of calls sets the order of the names.
 */
#include "stores/core/Store.h"

#include <cstdio>

#include "formats/fields/ResolutionFields.h"

namespace bmpdpi::stores {

std::string_view RawText(const ResolutionStore& store, RawTextRoom& room) {
    // Without a writer the view points into the store itself, which must then outlive it, and room
    // stays untouched.
    if (store.rawTextWriter == nullptr) {
        return store.rawText;
    }
    return store.rawTextWriter(store.rawNumbers, room);
}

std::string RawText(const ResolutionStore& store) {
    RawTextRoom room;
    // The copy is made while room still exists, as the view may point into it.
    return std::string(RawText(store, room));
}

void AddReaderChoice(FileStores& fileStores, const std::string& readers,
                     std::optional<std::size_t> storeIndex) {
    for (ReaderChoice& choice : fileStores.readerChoices) {
        // Two empty indexes compare equal, so families that see no resolution join too. A choice
        // with seenDpi is passed over, since its readers show another value.
        if (choice.storeIndex == storeIndex && !choice.seenDpi) {
            choice.readers += ", " + readers;
            return;
        }
    }
    fileStores.readerChoices.push_back(ReaderChoice{readers, storeIndex, std::nullopt, {}});
}

void AddReaderReading(FileStores& fileStores, const std::string& readers,
                      std::optional<std::size_t> storeIndex, std::pair<double, double> seenDpi,
                      const std::string& cause) {
    for (ReaderChoice& choice : fileStores.readerChoices) {
        if (choice.storeIndex == storeIndex && choice.seenDpi == seenDpi &&
            choice.seenCause == cause) {
            choice.readers += ", " + readers;
            return;
        }
    }
    fileStores.readerChoices.push_back(ReaderChoice{readers, storeIndex, seenDpi, cause});
}

std::string DpiForMessage(double dotsPerInch) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", dotsPerInch);
    std::string result(text);
    // Only a text with a point is trimmed: "72.5000" becomes "72.5", and "300.0000" becomes "300."
    // and then "300".
    if (result.find('.') != std::string::npos) {
        result.erase(result.find_last_not_of('0') + 1);
        if (result.back() == '.') {
            result.pop_back();
        }
    }
    return result;
}

const char* UnitKey(ResolutionUnit unit) {
    switch (unit) {
        case ResolutionUnit::kNone:
            return "none";
        case ResolutionUnit::kInch:
            return "inch";
        case ResolutionUnit::kCentimetre:
            return "cm";
        case ResolutionUnit::kMetre:
            return "m";
    }
    return "?";
}

}  // namespace bmpdpi::stores
