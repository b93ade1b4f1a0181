#pragma once

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "formats/core/Fault.h"

namespace bmpdpi {

// Every error the program raises is one of these: the message is a sentence for a person,
// and the application's error display shows it as it stands. An error raised from a format's
// table of faults (ThrowFault) also carries the fault: its code, class, offset and detail.
class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    Error(const std::string& message, Fault fault)
        : std::runtime_error(message), fault_(std::make_shared<const Fault>(std::move(fault))) {}

    // The fault, or nullptr for an error raised as prose alone.
    const Fault* fault() const noexcept { return fault_.get(); }

  private:
    // Shared, so that copying the exception cannot throw.
    std::shared_ptr<const Fault> fault_;
};

// The data breaks its own format: a size that lies, an offset past the end, a broken run.
class MalformedFileError : public Error {
  public:
    using Error::Error;
};

// The data ends before what its own structure says it holds: a file cut short (an interrupted
// copy or download), told apart so that a report can say so in those words.
class TruncatedFileError : public MalformedFileError {
  public:
    using MalformedFileError::MalformedFileError;
};

// The data is valid in its format, but uses something this program does not handle.
class UnsupportedFormatError : public Error {
  public:
    using Error::Error;
};

// A file could not be opened, read, created or written.
class FileError : public Error {
  public:
    using Error::Error;
};

// A stream operation was misused or could not be carried out (for example out of memory).
class StreamError : public Error {
  public:
    using Error::Error;
};

// A value given by the caller is outside what the operation accepts.
class RangeError : public Error {
  public:
    using Error::Error;
};

// Raises the fault code of table, found in the file fileName, as the error of its class:
// MalformedFileError, TruncatedFileError or UnsupportedFormatError, with the message the
// table's sentence makes (FaultMessage) and the fault itself.
namespace fault_text {

template <typename Code>
const FaultRow<Code>& RowOf(const FaultTable<Code>& table, Code code) {
    const auto row = std::find_if(table.rows.begin(), table.rows.end(),
                                  [code](const FaultRow<Code>& each) { return each.code == code; });
    if (row == table.rows.end()) {
        throw std::logic_error("A fault was raised that its format's table does not list.");
    }
    return *row;
}

// Raises message as the error of the fault's class, carrying the fault.
[[noreturn]] inline void Raise(const std::string& message, Fault fault) {
    switch (fault.faultClass) {
        case FaultClass::kCutShort:
            throw TruncatedFileError(message, std::move(fault));
        case FaultClass::kUnsupported:
            throw UnsupportedFormatError(message, std::move(fault));
        case FaultClass::kDamaged:
            break;
    }
    throw MalformedFileError(message, std::move(fault));
}

template <typename Code>
Fault FaultOf(const FaultTable<Code>& table, const FaultRow<Code>& row, FaultValues& values) {
    return Fault{std::string(table.formatKey) + "." + std::string(row.key), row.faultClass,
                 values.offset, std::move(values.detail)};
}

}  // namespace fault_text

template <typename Code>
[[noreturn]] void ThrowFault(const FaultTable<Code>& table, Code code, std::string_view fileName,
                             FaultValues values = {}) {
    const FaultRow<Code>& row = fault_text::RowOf(table, code);
    const std::string message =
        FaultMessage(table.formatName, fileName, row.faultClass, row.sentence, values);
    fault_text::Raise(message, fault_text::FaultOf(table, row, values));
}

// As ThrowFault, for a fault of a part its container names (FaultMessageAbout).
template <typename Code>
[[noreturn]] void ThrowFaultAbout(const FaultTable<Code>& table, Code code,
                                  std::string_view subject, FaultValues values = {}) {
    const FaultRow<Code>& row = fault_text::RowOf(table, code);
    const std::string message = FaultMessageAbout(subject, row.sentence, values);
    fault_text::Raise(message, fault_text::FaultOf(table, row, values));
}

// As ThrowFault, for an image its caller names whole (subject: `The PNG file "a.png"`, or `The
// BMP file's embedded PNG image` for the check of an embedded one): subject, then the sentence,
// after "is cut short: " for a cut one.
template <typename Code>
[[noreturn]] void ThrowFaultFor(const FaultTable<Code>& table, Code code, std::string_view subject,
                                FaultValues values = {}) {
    const FaultRow<Code>& row = fault_text::RowOf(table, code);
    const std::string message =
        std::string(subject) + (row.faultClass == FaultClass::kCutShort ? " is cut short: " : " ") +
        fault_text::Filled(row.sentence, values, std::string(subject));
    fault_text::Raise(message, fault_text::FaultOf(table, row, values));
}

}  // namespace bmpdpi
