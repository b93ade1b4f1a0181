/*
 * Turns a caught error into a faulty part's record.
 */
#include "stores/core/FaultyParts.h"

#include <exception>

namespace bmpdpi::stores {

FaultyPart FaultyPartOf(const Error& error, FaultClass faultClass, std::uint64_t offset) {
    FaultyPart part;
    part.offset = offset;
    part.faultClass = error.fault() ? error.fault()->faultClass : faultClass;
    part.message = error.what();
    if (error.fault()) {
        part.fault = *error.fault();
    }
    // Null outside a handler, so callers must call this from within their catch block.
    part.error = std::current_exception();
    return part;
}

}  // namespace bmpdpi::stores
