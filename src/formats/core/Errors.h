#pragma once

#include <stdexcept>
#include <string>

namespace bmpdpi {

// Every error the program raises is one of these: the message is a sentence for a person,
// and the application's error display shows it as it stands.
class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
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

}  // namespace bmpdpi
