/*
 * Feeds a run from standard input or a list of file names, and sends a planned copy to standard
 * output. StandardInputFile yields a path that can be opened, spooling the input first when it is
 * not a regular file. WritePlannedStream goes through the source from front to back, alternating
 * unchanged ranges from CopyRangeOut with new bytes from WriteAllTo. Unless standard input is a
 * regular file, StandardInputFile and ReadFileList on "-" drain the same descriptor, so what one
 * has read the other no longer gets.
 */
#include "cli/StandardStreams.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "formats/core/Errors.h"

namespace bmpdpi::cli {

namespace {

// Bytes moved by one read and write of standard input or output.
constexpr std::size_t kStreamBufferBytes = std::size_t{1} << 20;

const std::string kStandardInputName = "standard input";
const std::string kStandardOutputName = "standard output";

// Writes all bytes to fd, retrying interrupted and short writes.
void WriteAllTo(int fd, const std::uint8_t* bytes, std::size_t count, const std::string& name) {
    // A count of 0 makes no call at all, so an edit that only removes bytes writes nothing here.
    while (count > 0) {
        const ssize_t written = ::write(fd, bytes, count);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            files::ThrowFileError("Cannot write to", name);
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
}

// The bytes of source from offset to end, to standard output: by the kernel's sendfile where it
// can, else through a buffer.
void CopyRangeOut(const files::SourceFile& source, std::uint64_t offset, std::uint64_t end,
                  std::vector<std::uint8_t>& buffer) {
    // Once sendfile has given up, the rest of this range goes through the buffer; the next call
    // tries the kernel again.
    bool kernel = true;
    while (offset < end) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, kStreamBufferBytes));
        if (kernel) {
            // sendfile advances this copy and leaves the descriptor's own position alone; offset
            // moves by what was really sent, so a short transfer resumes at the right byte.
            auto position = static_cast<off_t>(offset);
            const ssize_t sent = ::sendfile(STDOUT_FILENO, source.Descriptor(), &position, count);
            if (sent > 0) {
                offset += static_cast<std::uint64_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            // EINVAL and ENOSYS mean that sendfile cannot serve this pair of descriptors, for
            // example an output opened for appending, so they lead to the buffer instead of an
            // error.
            if (sent < 0 && errno != EINVAL && errno != ENOSYS) {
                files::ThrowFileError("Cannot write to", kStandardOutputName);
            }
            kernel = false;  // sent 0: the source is shorter than it was; the read says so
        }
        buffer.resize(count);
        if (source.ReadAt(offset, buffer.data(), count) != count) {
            throw FileError("The file " + files::Quoted(source.Path()) +
                            " became shorter while it was being copied.");
        }
        WriteAllTo(STDOUT_FILENO, buffer.data(), count, kStandardOutputName);
        offset += count;
    }
}

}  // namespace

StandardInputFile::StandardInputFile() {
    struct stat status {};
    if (::fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode)) {
        path_ = "/proc/self/fd/0";
        return;
    }
    const char* folder = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    const std::string spoolFolder = folder != nullptr && *folder != 0 ? folder : "/tmp";
    // The owner's read permission matters although the descriptor is already open: opening the
    // /proc path checks the file's mode again.
    spool_ = files::UniqueFd(files::AboveStandardStreams(
        ::open(spoolFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR)));
    if (!spool_.Valid()) {
        files::ThrowFileError("Cannot make an unnamed temporary file for standard input in",
                              spoolFolder);
    }
    std::vector<std::uint8_t> buffer(kStreamBufferBytes);
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            files::ThrowFileError("Cannot read", kStandardInputName);
        }
        if (got == 0) {
            break;
        }
        WriteAllTo(spool_.Get(), buffer.data(), static_cast<std::size_t>(got),
                   "the temporary file of standard input");
    }
    // The path holds a descriptor number, so it leads to the spool only within this process and
    // while spool_ stays open.
    path_ = "/proc/self/fd/" + std::to_string(spool_.Get());
}

void WritePlannedStream(const files::SourceFile& source, const stores::Plan& plan,
                        const std::function<void(std::uint64_t)>& onProgress) {
    std::vector<std::uint8_t> buffer;
    std::uint64_t position = 0;
    std::uint64_t written = 0;
    // Relies on edits sorted by offset that do not overlap, since position only moves forward.
    // With 100 source bytes and one edit at 10 that replaces 4 bytes by 6, bytes 0 to 9 and the 6
    // new ones go out (written 16, position 14), then bytes 14 to 99, and the last progress is 16
    // + 100 - 14 = 102.
    for (const stores::Edit& edit : plan.Edits()) {
        if (edit.offset + edit.removedLength > source.Size()) {
            throw std::logic_error("An edit lies past the end of the file.");
        }
        CopyRangeOut(source, position, edit.offset, buffer);
        written += edit.offset - position;
        WriteAllTo(STDOUT_FILENO, edit.bytes.data(), edit.bytes.size(), kStandardOutputName);
        written += edit.bytes.size();
        position = edit.offset + edit.removedLength;
        if (onProgress) {
            onProgress(written);
        }
    }
    CopyRangeOut(source, position, source.Size(), buffer);
    if (onProgress) {
        onProgress(written + source.Size() - position);
    }
}

std::vector<std::string> ReadFileList(const std::string& path, bool nulSeparated) {
    // Stays empty for "-", so that returning closes a list opened here but not standard input.
    files::UniqueFd opened;
    int fd = STDIN_FILENO;
    const std::string& name = path == kStandardStreamName ? kStandardInputName : path;
    if (path != kStandardStreamName) {
        opened = files::UniqueFd(
            files::AboveStandardStreams(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)));
        if (!opened.Valid()) {
            files::ThrowFileError("Cannot open the list of files", path);
        }
        fd = opened.Get();
    }
    const char separator = nulSeparated ? '\0' : '\n';
    std::vector<std::string> names;
    std::string current;
    std::vector<char> buffer(kStreamBufferBytes);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            files::ThrowFileError("Cannot read the list of files", name);
        }
        if (got == 0) {
            break;
        }
        // current outlives each read, so a name split between two buffers is joined. With newlines
        // as separators, a carriage return before one stays part of the name.
        for (const char character : std::span(buffer.data(), static_cast<std::size_t>(got))) {
            if (character != separator) {
                current += character;
            } else if (!current.empty()) {
                names.push_back(std::move(current));
                // A moved-from string has no specified content, so it is emptied before the next
                // name.
                current.clear();
            }
        }
    }
    // The last name counts even without a separator after it: "a.bmp", two newlines and "b.bmp"
    // give two names.
    if (!current.empty()) {
        names.push_back(std::move(current));
    }
    return names;
}

}  // namespace bmpdpi::cli
