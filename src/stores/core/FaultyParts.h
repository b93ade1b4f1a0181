#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "formats/core/Errors.h"
#include "stores/core/ByteSource.h"
#include "stores/core/Store.h"

namespace bmpdpi::stores {

// The faulty part that error, raised while the part that begins at offset was read, makes.
FaultyPart FaultyPartOf(const Error& error, FaultClass faultClass, std::uint64_t offset);

// Reads one part of a file that the rest does not depend on. Without parts (the strict reading
// that planning uses) every error is raised as it is; with parts, a MalformedFileError or
// UnsupportedFormatError that read raises is kept there as a faulty part and false returned, so
// that the reading goes on. Any other error (a read failing, memory) is always raised.
template <typename Read>
bool ReadPart(std::vector<FaultyPart>* parts, std::uint64_t offset, Read&& read) {
    if (parts == nullptr) {
        std::forward<Read>(read)();
        return true;
    }
    try {
        std::forward<Read>(read)();
        return true;
    } catch (const TruncatedFileError& error) {
        parts->push_back(FaultyPartOf(error, FaultClass::kCutShort, offset));
    } catch (const MalformedFileError& error) {
        parts->push_back(FaultyPartOf(error, FaultClass::kDamaged, offset));
    } catch (const UnsupportedFormatError& error) {
        parts->push_back(FaultyPartOf(error, FaultClass::kUnsupported, offset));
    }
    return false;
}

// What readOf(source, &parts) reads, the faulty parts it kept listed in its
// FileStores::faultyParts: a format's readStoresKeepingFaultyParts.
template <typename ReadOf>
FileStores KeepingFaultyParts(const ByteSource& source, ReadOf readOf) {
    std::vector<FaultyPart> faultyParts;
    FileStores fileStores = readOf(source, &faultyParts);
    fileStores.faultyParts = std::move(faultyParts);
    return fileStores;
}

}  // namespace bmpdpi::stores
