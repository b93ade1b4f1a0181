/*
 * Checks how a coded fault becomes an exception, using a small table made up for the tests.
 * ThrowFault takes the table, a code, a file name and a set of values; the first test catches what
 * it raises and compares the message, the full code, the stored values and the dynamic type with a
 * row of expectations. The other tests cover an error built from plain prose, which has no fault
 * to show, and a real read past the end of a source held in memory. The tests share no changing
 * state.
 */
#include "formats/core/Fault.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "formats/core/Errors.h"
#include "stores/core/ByteSource.h"

namespace bmpdpi {
namespace {

enum class ToyFault { kDamaged, kCut, kUnsupported, kNamedInside, kUnknownField };

// Each row joins a code to its name, its class and a sentence whose braces are filled from the
// values of the throw. {a detail} puts an article before the detail. A sentence that names {file}
// itself goes without the usual opening, and a name that is no known field, such as {this}, stays
// in the text with its braces.
constexpr std::array<FaultRow<ToyFault>, 5> kToyRows{{
    {ToyFault::kDamaged, "damaged", FaultClass::kDamaged,
     "has {a detail} box at offset {offset} of {value} bytes."},
    {ToyFault::kCut, "cut", FaultClass::kCutShort, "it ends at offset {offset}."},
    {ToyFault::kUnsupported, "unsupported", FaultClass::kUnsupported,
     "has more than {limit} boxes ({value}; {other value} of {other limit})."},
    {ToyFault::kNamedInside, "named-inside", FaultClass::kDamaged,
     "the {detail} box of {file} is empty."},
    {ToyFault::kUnknownField, "unknown-field", FaultClass::kDamaged, "keeps {this} as it is."},
}};
// The first name is the prefix of the full codes, so the row "cut" becomes "toy.cut"; the second
// is how messages name the format.
constexpr FaultTable<ToyFault> kToyFaults{"toy", "Toy", kToyRows};

struct FaultCase {
    ToyFault code;
    FaultValues values;
    const char* message;
    const char* fullCode;
    FaultClass faultClass;
};

TEST(FaultTest, EachRowRaisesTheErrorOfItsClassWithTheFileFramedOnce) {
    // The values stand in the order offset, detail, value, limit, other value, other limit: 7, 5,
    // 1, 2 after an empty detail gives "more than 5 boxes (7; 1 of 2)".
    const std::array<FaultCase, 6> cases{{
        {ToyFault::kDamaged,
         {12, "ftyp", 40, 0, 0, 0},
         "The Toy file \"a.toy\" has a ftyp box at offset 12 of 40 bytes.",
         "toy.damaged",
         FaultClass::kDamaged},
        {ToyFault::kDamaged,
         {12, "uuid", 40, 0, 0, 0},
         "The Toy file \"a.toy\" has an uuid box at offset 12 of 40 bytes.",
         "toy.damaged",
         FaultClass::kDamaged},
        {ToyFault::kCut,
         {99, "", 0, 0, 0, 0},
         "The Toy file \"a.toy\" is cut short: it ends at offset 99.",
         "toy.cut",
         FaultClass::kCutShort},
        {ToyFault::kUnsupported,
         {0, "", 7, 5, 1, 2},
         "The Toy file \"a.toy\" has more than 5 boxes (7; 1 of 2).",
         "toy.unsupported",
         FaultClass::kUnsupported},
        {ToyFault::kNamedInside,
         {3, "moov", 0, 0, 0, 0},
         "The moov box of the Toy file \"a.toy\" is empty.",
         "toy.named-inside",
         FaultClass::kDamaged},
        {ToyFault::kUnknownField,
         {},
         "The Toy file \"a.toy\" keeps {this} as it is.",
         "toy.unknown-field",
         FaultClass::kDamaged},
    }};
    for (const FaultCase& each : cases) {
        SCOPED_TRACE(each.fullCode);
        try {
            ThrowFault(kToyFaults, each.code, "a.toy", each.values);
        } catch (const Error& error) {
            EXPECT_EQ(std::string(error.what()), each.message);
            ASSERT_NE(error.fault(), nullptr);
            EXPECT_EQ(error.fault()->code, each.fullCode);
            EXPECT_EQ(error.fault()->faultClass, each.faultClass);
            EXPECT_EQ(error.fault()->offset, each.values.offset);
            EXPECT_EQ(error.fault()->detail, each.values.detail);
            const bool cut = dynamic_cast<const TruncatedFileError*>(&error) != nullptr;
            const bool malformed = dynamic_cast<const MalformedFileError*>(&error) != nullptr;
            const bool unsupported = dynamic_cast<const UnsupportedFormatError*>(&error) != nullptr;
            // A cut file must pass this cast and the next one, so TruncatedFileError has to derive
            // from MalformedFileError: a handler for malformed files also gets the cut ones.
            EXPECT_EQ(cut, each.faultClass == FaultClass::kCutShort);
            EXPECT_EQ(malformed, each.faultClass != FaultClass::kUnsupported);
            EXPECT_EQ(unsupported, each.faultClass == FaultClass::kUnsupported);
        }
    }
}

TEST(FaultTest, AnErrorRaisedAsProseCarriesNoFault) {
    const MalformedFileError error("The file is damaged.");
    EXPECT_EQ(error.fault(), nullptr);
    // Exceptions may be copied on their way to a handler, so a copy has to give the same answer.
    const MalformedFileError copy = error;
    EXPECT_EQ(copy.fault(), nullptr);
}

TEST(FaultTest, AReadPastTheEndOfAnyFileIsACodedFault) {
    const std::vector<std::uint8_t> bytes(10);
    const stores::MemorySource source(bytes, "short.bin");
    try {
        // The source has 10 bytes and 4 bytes from offset 8 would end at 12, so the read must
        // throw rather than return the 2 that are there.
        source.ReadVector(8, 4);
        ADD_FAILURE() << "read";
    } catch (const MalformedFileError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "The file \"short.bin\" ends before the 4 bytes at offset 8 that its structure "
                  "points to.");
        ASSERT_NE(error.fault(), nullptr);
        EXPECT_EQ(error.fault()->code, "read.past-end");
        EXPECT_EQ(error.fault()->offset, 8u);
    }
}

}  // namespace
}  // namespace bmpdpi
