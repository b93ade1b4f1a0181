#include "cli/ResolutionCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string_view>

#include "cli/PictureInfo.h"
#include "platform/core/Errors.h"

namespace bmpdpi::cli {

namespace {

constexpr int kMaxTemporaryNameAttempts = 100;
constexpr mode_t kTemporaryFilePermissions = S_IRUSR | S_IWUSR;
constexpr mode_t kNewFileRequestedPermissions =
    S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr mode_t kPermissionBits = 07777;

std::string Quoted(const std::string& path) {
    return "\"" + path + "\"";
}

std::string SystemReason() {
    return std::strerror(errno);
}

[[noreturn]] void ThrowFileError(const std::string& what, const std::string& path) {
    throw FileError(what + " " + Quoted(path) + ": " + SystemReason() + ".");
}

void WriteAll(int fd, const std::uint8_t* bytes, std::size_t count, std::uint64_t offset,
              const std::string& path) {
    while (count > 0) {
        const ssize_t written = ::pwrite(fd, bytes, count, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowFileError("Cannot write", path);
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
}

// Reads up to count bytes at offset; fewer only at the end of the file.
std::size_t ReadFully(int fd, std::uint8_t* bytes, std::size_t count, std::uint64_t offset,
                      const std::string& path) {
    std::size_t total = 0;
    while (total < count) {
        const ssize_t got =
            ::pread(fd, bytes + total, count - total, static_cast<off_t>(offset + total));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowFileError("Cannot read", path);
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    return total;
}

// errno values with which copy_file_range says it cannot copy between these two files at all,
// so that a plain read/write loop has to do it.
bool KernelCopyUnavailable(int error) {
    return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP ||
           error == EBADF || error == EPERM || error == ETXTBSY;
}

std::string TemporaryNameBeside(const std::filesystem::path& target) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t token = generator() ^ counter.fetch_add(1);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(token));
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about chains of +.
    std::string name(".");
    name.append(target.filename().string());
    name.append(".bmpdpi");
    name.append(suffix);
    return (target.parent_path() / name).string();
}

// The temporary files being written right now, so that RemoveTemporaryFilesNow() can remove
// them from a signal handler: fixed slots, claimed and published with atomics, no allocation.
// Each worker holds at most one temporary file at a time.
constexpr std::size_t kTemporaryFileSlots = 64;
enum SlotState : int { kSlotFree, kSlotClaimed, kSlotPublished };
struct TemporaryFileSlot {
    std::atomic<int> state{kSlotFree};
    std::array<char, PATH_MAX> path{};
};
std::array<TemporaryFileSlot, kTemporaryFileSlots> temporaryFileSlots;

// The slot now holding path, or -1 when none is free or the path is too long (the file is then
// still removed on every failure, only not on a signal).
int PublishTemporaryFile(const std::string& path) {
    if (path.size() >= PATH_MAX) {
        return -1;
    }
    for (std::size_t index = 0; index < temporaryFileSlots.size(); ++index) {
        TemporaryFileSlot& slot = temporaryFileSlots[index];
        int expected = kSlotFree;
        if (slot.state.compare_exchange_strong(expected, kSlotClaimed)) {
            std::memcpy(slot.path.data(), path.c_str(), path.size() + 1);
            slot.state.store(kSlotPublished);
            return static_cast<int>(index);
        }
    }
    return -1;
}

void WithdrawTemporaryFile(int index) {
    if (index >= 0) {
        temporaryFileSlots[static_cast<std::size_t>(index)].state.store(kSlotFree);
    }
}

// The temporary file that becomes the target: removed again unless it was renamed into place.
class TemporaryFile {
  public:
    explicit TemporaryFile(const std::string& target) {
        for (int attempt = 0; attempt < kMaxTemporaryNameAttempts; ++attempt) {
            path_ = TemporaryNameBeside(target);
            // The owner's alone while incomplete: a half-written copy of a private picture is
            // never readable by others.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                  kTemporaryFilePermissions);
            if (fd >= 0) {
                fd_ = UniqueFd(fd);
                slot_ = PublishTemporaryFile(path_);
                return;
            }
            if (errno != EEXIST) {
                ThrowFileError("Cannot create a temporary file beside", target);
            }
        }
        throw FileError("Cannot create a temporary file beside " + Quoted(target) +
                        ": every name tried is taken.");
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!renamed_) {
            fd_.Close();
            ::unlink(path_.c_str());
        }
        WithdrawTemporaryFile(slot_);
    }

    int Descriptor() const { return fd_.Get(); }

    void CloseAndRenameTo(const std::string& target) {
        if (!fd_.Close()) {
            ThrowFileError("Cannot write", target);
        }
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            ThrowFileError("Cannot replace", target);
        }
        renamed_ = true;
    }

  private:
    std::string path_;
    UniqueFd fd_;
    bool renamed_ = false;
    int slot_ = -1;
};

void SyncFolderOf(const std::string& target) {
    std::filesystem::path folder = std::filesystem::path(target).parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0 || ::fsync(fd.Get()) != 0) {
        ThrowFileError("Cannot flush the folder of", target);
    }
}

void CopyRest(const SourceFile& source, int targetFd, std::uint64_t from, const std::string& target,
              const CopyOptions& options) {
    const std::size_t chunkBytes = std::max<std::size_t>(options.chunkBytes, 1);
    bool kernelCopy = options.kernelCopy;
    std::vector<std::uint8_t> buffer;
    std::uint64_t offset = from;
    while (offset < source.Size()) {
        const std::size_t step =
            static_cast<std::size_t>(std::min<std::uint64_t>(source.Size() - offset, chunkBytes));
        std::size_t copied = 0;
        if (kernelCopy) {
            auto inOffset = static_cast<off_t>(offset);
            auto outOffset = static_cast<off_t>(offset);
            const ssize_t result =
                ::copy_file_range(source.Descriptor(), &inOffset, targetFd, &outOffset, step, 0);
            if (result < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (KernelCopyUnavailable(errno)) {
                    kernelCopy = false;
                    continue;
                }
                ThrowFileError("Cannot copy " + Quoted(source.Path()) + " to", target);
            }
            copied = static_cast<std::size_t>(result);
        } else {
            if (buffer.empty()) {
                buffer.resize(kFallbackBufferBytes);
            }
            const std::size_t want = std::min(step, buffer.size());
            copied = ReadFully(source.Descriptor(), buffer.data(), want, offset, source.Path());
            WriteAll(targetFd, buffer.data(), copied, offset, target);
        }
        if (copied == 0) {
            throw FileError("Cannot copy " + Quoted(source.Path()) +
                            ": the file became shorter while it was being copied.");
        }
        offset += copied;
        if (options.onProgress) {
            options.onProgress(offset);
        }
    }
}

}  // namespace

mode_t NewFilePermissions() {
    constexpr std::string_view kUmaskField = "Umask:";
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(kUmaskField)) {
            const std::string octal = line.substr(kUmaskField.size());
            char* end = nullptr;
            const unsigned long mask = std::strtoul(octal.c_str(), &end, 8);
            if (end != octal.c_str()) {
                return kNewFileRequestedPermissions & ~static_cast<mode_t>(mask);
            }
            break;
        }
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return kNewFileRequestedPermissions & ~mask;
}

void RemoveTemporaryFilesNow() noexcept {
    for (TemporaryFileSlot& slot : temporaryFileSlots) {
        if (slot.state.load() == kSlotPublished) {
            // After a rename the name is gone and this finds nothing, which is as it should be.
            ::unlink(slot.path.data());
        }
    }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.Release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    Close();
}

int UniqueFd::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool UniqueFd::Close() {
    if (fd_ < 0) {
        return true;
    }
    const int fd = Release();
    return ::close(fd) == 0;
}

SourceFile::SourceFile(const std::string& path) : path_(path) {
    // O_NONBLOCK: opening a named pipe must not wait for a writer; it is refused below.
    fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd_.Get() < 0) {
        ThrowFileError("Cannot open", path);
    }
    struct stat status {};
    if (::fstat(fd_.Get(), &status) != 0) {
        ThrowFileError("Cannot read", path);
    }
    if (!S_ISREG(status.st_mode)) {
        throw FileError("Cannot open " + Quoted(path) + ": it is not a regular file.");
    }
    size_ = static_cast<std::uint64_t>(status.st_size);
    mode_ = status.st_mode;
    owner_ = status.st_uid;
    group_ = status.st_gid;
    prefix_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size_, kHeaderPrefixBytes)));
    prefix_.resize(ReadFully(fd_.Get(), prefix_.data(), prefix_.size(), 0, path));
}

std::size_t SourceFile::ReadAt(std::uint64_t offset, std::uint8_t* bytes, std::size_t count) const {
    return ReadFully(fd_.Get(), bytes, count, offset, path_);
}

void WriteCopyWithResolution(const SourceFile& source, const std::string& target,
                             ResolutionFields fields, const CopyOptions& options) {
    std::vector<std::uint8_t> header(source.Prefix().begin(), source.Prefix().end());
    if (header.size() != std::min<std::uint64_t>(source.Size(), kHeaderPrefixBytes)) {
        throw FileError("Cannot copy " + Quoted(source.Path()) +
                        ": the file became shorter while it was being read.");
    }
    WriteResolutionFields(header, fields);

    TemporaryFile temporary(target);
    WriteAll(temporary.Descriptor(), header.data(), header.size(), 0, target);
    if (options.onProgress) {
        options.onProgress(header.size());
    }
    CopyRest(source, temporary.Descriptor(), header.size(), target, options);

    struct stat after {};
    if (::fstat(source.Descriptor(), &after) != 0) {
        ThrowFileError("Cannot read", source.Path());
    }
    if (static_cast<std::uint64_t>(after.st_size) != source.Size()) {
        throw FileError("Cannot copy " + Quoted(source.Path()) +
                        ": the file changed its size while it was being copied.");
    }
    if (options.replacingSource) {
        // Before fchmod: changing the owner clears the set-user-ID and set-group-ID bits.
        if (::geteuid() == 0 &&
            ::fchown(temporary.Descriptor(), source.Owner(), source.Group()) != 0) {
            ThrowFileError("Cannot give the owner of the old file to", target);
        }
        if (::fchmod(temporary.Descriptor(), source.Mode() & kPermissionBits) != 0) {
            ThrowFileError("Cannot give the permissions of the old file to", target);
        }
        if (::fsync(temporary.Descriptor()) != 0) {
            ThrowFileError("Cannot write", target);
        }
    } else {
        const mode_t permissions = options.newFilePermissions.value_or(NewFilePermissions());
        if (::fchmod(temporary.Descriptor(), permissions & kPermissionBits) != 0) {
            ThrowFileError("Cannot give its permissions to", target);
        }
    }
    temporary.CloseAndRenameTo(target);
    if (options.replacingSource) {
        SyncFolderOf(target);
    }
}

}  // namespace bmpdpi::cli
