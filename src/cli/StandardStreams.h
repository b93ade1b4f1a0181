#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "files/RegularFile.h"
#include "files/UniqueFd.h"
#include "stores/core/Plan.h"

namespace bmpdpi::cli {

// The name "-" gives standard input among the files, and standard output after --output.
constexpr const char* kStandardStreamName = "-";

// Standard input as a file the stores can read anywhere in: standard input itself when it is a
// regular file, else everything read from it spooled into an unnamed temporary file in $TMPDIR
// (or /tmp), O_TMPFILE, which nothing can see and which goes when the run ends.
class StandardInputFile {
  public:
    // Reads standard input to its end when it is not a regular file. Raises FileError.
    StandardInputFile();
    // A path that opens the file (under /proc/self/fd), for files::SourceFile.
    const std::string& Path() const { return path_; }

  private:
    files::UniqueFd spool_;
    std::string path_;
};

// Writes source with plan applied to standard output, in order, as a stream: what
// files::WritePlannedCopy writes into a file. onProgress gets the bytes written so far. Raises
// FileError when standard output cannot take them.
void WritePlannedStream(const files::SourceFile& source, const stores::Plan& plan,
                        const std::function<void(std::uint64_t)>& onProgress);

// The names in a list of files (--files-from), one a line, or each ending in a NUL byte when
// nulSeparated; empty names are passed over. path "-" reads standard input. Raises FileError.
std::vector<std::string> ReadFileList(const std::string& path, bool nulSeparated);

}  // namespace bmpdpi::cli
