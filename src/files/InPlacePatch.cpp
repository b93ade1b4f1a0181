#include "files/InPlacePatch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "files/RegularFile.h"
#include "formats/core/Errors.h"

namespace bmpdpi::files {

namespace {

constexpr std::string_view kUndoRecordPrefix = ".bmpdpi-undo.";
// The record's first 8 bytes; the format is this program's own, little-endian throughout.
constexpr std::string_view kUndoRecordMagic = "BMPUNDO1";
constexpr mode_t kUndoRecordPermissions = S_IRUSR | S_IWUSR;
constexpr std::uint64_t kRestoreTimesFlag = 1;
constexpr std::size_t kFieldBytes = 8;
constexpr std::size_t kChecksumBytes = 4;
constexpr unsigned kBitsPerByte = 8;
constexpr unsigned kByteMask = 0xFF;

// Kills the process at the step named by kKillAtPatchStepVariable: the crash tests' fault point.
void PassStep() {
    static const long killAt = [] {
        const char* value = std::getenv(kKillAtPatchStepVariable);
        return value == nullptr ? 0L : std::strtol(value, nullptr, 10);
    }();
    static std::atomic<long> step{0};
    if (killAt > 0 && ++step == killAt) {
        std::raise(SIGKILL);
    }
}

std::string FolderOf(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

UniqueFd OpenFolder(const std::string& path) {
    UniqueFd folder(
        AboveStandardStreams(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!folder.Valid()) {
        ThrowFileError("Cannot open the folder of", path);
    }
    return folder;
}

void FlushFolder(int folderFd, const std::string& path) {
    if (::fsync(folderFd) != 0) {
        ThrowFileError("Cannot flush the folder of", path);
    }
}

void Flush(int fd, const std::string& path) {
    if (::fsync(fd) != 0) {
        ThrowFileError("Cannot write", path);
    }
}

void AppendField(std::vector<std::uint8_t>& bytes, std::uint64_t value) {
    for (std::size_t index = 0; index < kFieldBytes; ++index) {
        bytes.push_back(static_cast<std::uint8_t>((value >> (kBitsPerByte * index)) & kByteMask));
    }
}

std::uint32_t Checksum(const std::uint8_t* bytes, std::size_t count) {
    return static_cast<std::uint32_t>(crc32(0L, bytes, static_cast<uInt>(count)));
}

// One edit as the record keeps it.
struct RecordedEdit {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> oldBytes;
    std::vector<std::uint8_t> newBytes;
};

struct UndoRecord {
    std::uint64_t inode = 0;
    std::uint64_t fileSize = 0;
    bool restoreTimes = false;
    struct timespec times[2]{};
    std::vector<RecordedEdit> edits;
};

std::vector<std::uint8_t> EncodeRecord(const UndoRecord& record) {
    std::vector<std::uint8_t> bytes(kUndoRecordMagic.begin(), kUndoRecordMagic.end());
    AppendField(bytes, record.inode);
    AppendField(bytes, record.fileSize);
    AppendField(bytes, record.restoreTimes ? kRestoreTimesFlag : 0);
    for (const struct timespec& time : record.times) {
        AppendField(bytes, static_cast<std::uint64_t>(time.tv_sec));
        AppendField(bytes, static_cast<std::uint64_t>(time.tv_nsec));
    }
    AppendField(bytes, record.edits.size());
    for (const RecordedEdit& edit : record.edits) {
        AppendField(bytes, edit.offset);
        AppendField(bytes, edit.oldBytes.size());
        bytes.insert(bytes.end(), edit.oldBytes.begin(), edit.oldBytes.end());
        bytes.insert(bytes.end(), edit.newBytes.begin(), edit.newBytes.end());
    }
    const std::uint32_t checksum = Checksum(bytes.data(), bytes.size());
    for (std::size_t index = 0; index < kChecksumBytes; ++index) {
        bytes.push_back(
            static_cast<std::uint8_t>((checksum >> (kBitsPerByte * index)) & kByteMask));
    }
    return bytes;
}

// Reads the fields of a record's bytes, every length checked against what is left.
class RecordReader {
  public:
    explicit RecordReader(const std::vector<std::uint8_t>& bytes, std::size_t end)
        : bytes_(bytes), end_(end) {}

    bool Field(std::uint64_t& value) {
        if (end_ - at_ < kFieldBytes) {
            return false;
        }
        value = 0;
        for (std::size_t index = 0; index < kFieldBytes; ++index) {
            value |= std::uint64_t{bytes_[at_ + index]} << (kBitsPerByte * index);
        }
        at_ += kFieldBytes;
        return true;
    }

    bool Bytes(std::uint64_t count, std::vector<std::uint8_t>& out) {
        if (count > end_ - at_) {
            return false;
        }
        const auto begin = bytes_.begin() + static_cast<std::ptrdiff_t>(at_);
        out.assign(begin, begin + static_cast<std::ptrdiff_t>(count));
        at_ += static_cast<std::size_t>(count);
        return true;
    }

    bool AtEnd() const { return at_ == end_; }

  private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t end_;
    std::size_t at_ = kUndoRecordMagic.size();
};

// The record in bytes, or nothing when it is incomplete: cut short, or its checksum wrong.
std::optional<UndoRecord> DecodeRecord(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < kUndoRecordMagic.size() + kChecksumBytes ||
        std::string_view(reinterpret_cast<const char*>(bytes.data()), kUndoRecordMagic.size()) !=
            kUndoRecordMagic) {
        return std::nullopt;
    }
    const std::size_t end = bytes.size() - kChecksumBytes;
    std::uint32_t stored = 0;
    for (std::size_t index = 0; index < kChecksumBytes; ++index) {
        stored |= std::uint32_t{bytes[end + index]} << (kBitsPerByte * index);
    }
    if (stored != Checksum(bytes.data(), end)) {
        return std::nullopt;
    }
    RecordReader reader(bytes, end);
    UndoRecord record;
    std::uint64_t flags = 0;
    std::uint64_t count = 0;
    std::uint64_t fields[4] = {};
    if (!reader.Field(record.inode) || !reader.Field(record.fileSize) || !reader.Field(flags) ||
        !reader.Field(fields[0]) || !reader.Field(fields[1]) || !reader.Field(fields[2]) ||
        !reader.Field(fields[3]) || !reader.Field(count) || count > kMaxUndoRecordEdits) {
        return std::nullopt;
    }
    record.restoreTimes = (flags & kRestoreTimesFlag) != 0;
    record.times[0] = {static_cast<time_t>(fields[0]), static_cast<long>(fields[1])};
    record.times[1] = {static_cast<time_t>(fields[2]), static_cast<long>(fields[3])};
    for (std::uint64_t index = 0; index < count; ++index) {
        RecordedEdit edit;
        std::uint64_t length = 0;
        if (!reader.Field(edit.offset) || !reader.Field(length) ||
            !reader.Bytes(length, edit.oldBytes) || !reader.Bytes(length, edit.newBytes)) {
            return std::nullopt;
        }
        record.edits.push_back(std::move(edit));
    }
    if (!reader.AtEnd()) {
        return std::nullopt;
    }
    return record;
}

std::vector<std::uint8_t> ReadRecordFile(int folderFd, const std::string& name,
                                         const std::string& recordPath) {
    const UniqueFd fd(
        AboveStandardStreams(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)));
    struct stat status {};
    if (!fd.Valid() || ::fstat(fd.Get(), &status) != 0) {
        ThrowFileError("Cannot read the undo record", recordPath);
    }
    if (!S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) > kMaxUndoRecordBytes) {
        throw FileError("The undo record " + Quoted(recordPath) +
                        " is not one this program wrote: it is not a regular file of at most " +
                        std::to_string(kMaxUndoRecordBytes) + " bytes. Remove it by hand.");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
    bytes.resize(ReadFully(fd.Get(), bytes.data(), bytes.size(), 0, recordPath));
    return bytes;
}

std::string NameOf(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

std::string RecordName(ino_t inode) {
    char digits[2 * sizeof(std::uint64_t) + 1];
    std::snprintf(digits, sizeof digits, "%llx", static_cast<unsigned long long>(inode));
    return std::string(kUndoRecordPrefix) + digits;
}

struct OpenedTarget {
    UniqueFd fd;
    struct stat status {};
};

OpenedTarget OpenForPatch(const std::string& path) {
    OpenedTarget target;
    target.fd = UniqueFd(AboveStandardStreams(::open(path.c_str(), O_RDWR | O_CLOEXEC)));
    if (!target.fd.Valid()) {
        ThrowFileError("Cannot open for writing in place", path);
    }
    if (::fstat(target.fd.Get(), &target.status) != 0) {
        ThrowFileError("Cannot read", path);
    }
    if (!S_ISREG(target.status.st_mode)) {
        throw FileError("Cannot write " + Quoted(path) +
                        " in place: it is not a regular file but " +
                        KindOfFile(target.status.st_mode) + ".");
    }
    return target;
}

// What the file holds where a record's edits go.
enum class RecordedBytes {
    // Every edit's new bytes: the patch was written whole (it may even have finished, its
    // record's removal lost to a power cut).
    kAllNew,
    // Each edit its old bytes or its new ones, not all new.
    kOldOrMixed,
    // Some edit neither: someone else changed the file since.
    kNotFitting,
};

RecordedBytes FindRecordedBytes(int fd, const UndoRecord& record, const std::string& path) {
    bool allNew = true;
    for (const RecordedEdit& edit : record.edits) {
        std::vector<std::uint8_t> now(edit.oldBytes.size());
        if (ReadFully(fd, now.data(), now.size(), edit.offset, path) != now.size() ||
            (now != edit.oldBytes && now != edit.newBytes)) {
            return RecordedBytes::kNotFitting;
        }
        allNew = allNew && now == edit.newBytes;
    }
    return allNew ? RecordedBytes::kAllNew : RecordedBytes::kOldOrMixed;
}

// A file that holds every new byte of its record is whole new: it gets the times the patch
// kept (with -p) and is flushed, so that the record can go.
void KeepWrittenPatch(const OpenedTarget& target, const UndoRecord& record,
                      const std::string& path) {
    if (record.restoreTimes && ::futimens(target.fd.Get(), record.times) != 0) {
        ThrowFileError("Cannot give its old times back to", path);
    }
    Flush(target.fd.Get(), path);
    PassStep();
}

void RollBack(const OpenedTarget& target, const UndoRecord& record, const std::string& path) {
    for (const RecordedEdit& edit : record.edits) {
        WriteAll(target.fd.Get(), edit.oldBytes.data(), edit.oldBytes.size(), edit.offset, path);
        PassStep();
    }
    if (record.restoreTimes && ::futimens(target.fd.Get(), record.times) != 0) {
        ThrowFileError("Cannot give its old times back to", path);
    }
    Flush(target.fd.Get(), path);
    PassStep();
}

}  // namespace

FileLock::FileLock(const std::string& path, Kind kind) {
    const int operation = kind == Kind::kExclusive ? LOCK_EX : LOCK_SH;
    for (;;) {
        // O_NONBLOCK: a named pipe is not waited for; it is left unlocked, for the opening of the
        // input to refuse.
        fd_ =
            UniqueFd(AboveStandardStreams(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)));
        if (!fd_.Valid()) {
            ThrowFileError("Cannot open", path);
        }
        struct stat opened {};
        if (::fstat(fd_.Get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
            fd_.Close();
            return;
        }
        // Reads of the file wait for their bytes like any other: only the open was not to block.
        if (::fcntl(fd_.Get(), F_SETFL, 0) != 0) {
            ThrowFileError("Cannot read", path);
        }
        int result = 0;
        do {
            result = ::flock(fd_.Get(), operation);
        } while (result != 0 && errno == EINTR);
        if (result != 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL) {
            ThrowFileError("Cannot lock", path);
        }
        struct stat named {};
        if (::fstat(fd_.Get(), &status_) != 0) {
            ThrowFileError("Cannot read", path);
        }
        if (::stat(path.c_str(), &named) != 0 ||
            (named.st_ino == status_.st_ino && named.st_dev == status_.st_dev)) {
            inode_ = status_.st_ino;
            return;
        }
    }
}

std::string UndoRecordPath(const std::string& path, ino_t inode) {
    return (std::filesystem::path(FolderOf(path)) / RecordName(inode)).string();
}

std::optional<std::string> PendingUndoRecord(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    std::string file = path;
    if (S_ISLNK(status.st_mode)) {
        // The record lies beside the file a link points to, where the patch wrote it.
        std::error_code error;
        file = std::filesystem::canonical(path, error).string();
        if (error || ::stat(file.c_str(), &status) != 0) {
            return std::nullopt;
        }
    }
    const std::string record = UndoRecordPath(file, status.st_ino);
    struct stat recordStatus {};
    if (::lstat(record.c_str(), &recordStatus) != 0) {
        return std::nullopt;
    }
    return record;
}

void RefuseWhilePatchPending(const std::string& path) {
    if (const std::optional<std::string> record = PendingUndoRecord(path)) {
        throw FileError("An interrupted in-place patch of " + Quoted(path) +
                        " is pending (its undo record " + Quoted(*record) +
                        "), so the file may hold old and new bytes mixed; set --in-place on it "
                        "puts the old file back whole first.");
    }
}

Recovery RecoverInterruptedPatch(const std::string& path) {
    const std::optional<std::string> recordPath = PendingUndoRecord(path);
    if (!recordPath) {
        return Recovery::kNothingPending;
    }
    const UniqueFd folder = OpenFolder(path);
    const std::string recordName = NameOf(*recordPath);
    const std::optional<UndoRecord> record =
        DecodeRecord(ReadRecordFile(folder.Get(), recordName, *recordPath));
    Recovery done = Recovery::kIncompleteRecordRemoved;
    if (record) {
        const OpenedTarget target = OpenForPatch(path);
        const RecordedBytes found =
            record->inode == target.status.st_ino &&
                    record->fileSize == static_cast<std::uint64_t>(target.status.st_size)
                ? FindRecordedBytes(target.fd.Get(), *record, path)
                : RecordedBytes::kNotFitting;
        if (found == RecordedBytes::kNotFitting) {
            throw FileError("The undo record " + Quoted(*recordPath) +
                            " of an interrupted patch of " + Quoted(path) +
                            " does not fit the file, which has been changed since; both are left "
                            "as they are.");
        }
        if (found == RecordedBytes::kAllNew) {
            KeepWrittenPatch(target, *record, path);
            done = Recovery::kWrittenPatchKept;
        } else {
            RollBack(target, *record, path);
            done = Recovery::kRolledBack;
        }
    }
    if (::unlinkat(folder.Get(), recordName.c_str(), 0) != 0) {
        ThrowFileError("Cannot remove the undo record", *recordPath);
    }
    PassStep();
    FlushFolder(folder.Get(), path);
    PassStep();
    return done;
}

bool PlanKeepsEveryOffset(const stores::Plan& plan) {
    for (const stores::Edit& edit : plan.Edits()) {
        if (edit.removedLength != edit.bytes.size()) {
            return false;
        }
    }
    return true;
}

namespace {

UndoRecord RecordFor(const OpenedTarget& target, const stores::Plan& plan, const std::string& path,
                     const PatchOptions& options) {
    UndoRecord record;
    record.inode = target.status.st_ino;
    record.fileSize = static_cast<std::uint64_t>(target.status.st_size);
    record.restoreTimes = options.preserveTimes;
    record.times[0] = target.status.st_atim;
    record.times[1] = target.status.st_mtim;
    for (const stores::Edit& edit : plan.Edits()) {
        RecordedEdit recorded;
        recorded.offset = edit.offset;
        recorded.newBytes = edit.bytes;
        recorded.oldBytes.resize(edit.bytes.size());
        if (ReadFully(target.fd.Get(), recorded.oldBytes.data(), recorded.oldBytes.size(),
                      edit.offset, path) != recorded.oldBytes.size()) {
            throw FileError("Cannot write " + Quoted(path) +
                            " in place: it became shorter since its headers were read.");
        }
        record.edits.push_back(std::move(recorded));
    }
    return record;
}

// Whether the file system of folderFd makes a new file's name durable with the file's own
// flush, so that the folder needs no flush of its own: XFS logs the creation (inode and folder
// entry, one transaction) before any later change of the inode, and its fsync forces the log
// up to the inode's last change; btrfs logs a file created in the running transaction together
// with its new names. ext4 does so as well when it has a journal, but its magic number is
// ext2's and ext3's too, and ext2's fsync writes the inode alone, so it keeps the folder flush.
bool FileFlushKeepsNewName(int folderFd) {
    struct statfs fileSystem {};
    if (::fstatfs(folderFd, &fileSystem) != 0) {
        return false;
    }
    const auto magic = static_cast<unsigned long>(fileSystem.f_type);
    return magic == XFS_SUPER_MAGIC || magic == BTRFS_SUPER_MAGIC;
}

// Creates the record, writes it in two halves (so that a crash test can stop between them) and
// flushes it, and its folder where the record's flush does not make its name durable.
void WriteRecord(int folderFd, const std::string& name, const std::string& recordPath,
                 const std::vector<std::uint8_t>& bytes) {
    UniqueFd fd(AboveStandardStreams(::openat(folderFd, name.c_str(),
                                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                              kUndoRecordPermissions)));
    if (!fd.Valid()) {
        ThrowFileError("Cannot create the undo record", recordPath);
    }
    PassStep();
    const std::size_t half = bytes.size() / 2;
    WriteAll(fd.Get(), bytes.data(), half, 0, recordPath);
    PassStep();
    WriteAll(fd.Get(), bytes.data() + half, bytes.size() - half, half, recordPath);
    Flush(fd.Get(), recordPath);
    if (!fd.Close()) {
        ThrowFileError("Cannot write", recordPath);
    }
    if (!FileFlushKeepsNewName(folderFd)) {
        FlushFolder(folderFd, recordPath);
    }
    PassStep();
}

}  // namespace

void PatchInPlace(const std::string& path, const struct stat& planned, const stores::Plan& plan,
                  const PatchOptions& options) {
    if (!PlanKeepsEveryOffset(plan)) {
        throw std::logic_error("A plan that moves bytes cannot be written in place.");
    }
    const OpenedTarget target = OpenForPatch(path);
    if (target.status.st_dev != planned.st_dev || target.status.st_ino != planned.st_ino) {
        throw FileError("Cannot write " + Quoted(path) +
                        " in place: it was replaced by another file since its headers were read.");
    }
    const auto expectedSize = static_cast<std::uint64_t>(planned.st_size);
    if (static_cast<std::uint64_t>(target.status.st_size) != expectedSize) {
        throw FileError("Cannot write " + Quoted(path) +
                        " in place: it changed its size since its headers were read.");
    }
    for (const stores::Edit& edit : plan.Edits()) {
        if (edit.offset > expectedSize || edit.bytes.size() > expectedSize - edit.offset) {
            throw std::logic_error("An edit lies past the end of the file.");
        }
    }
    const UniqueFd folder = OpenFolder(path);
    const std::string recordName = RecordName(target.status.st_ino);
    const std::string recordPath = UndoRecordPath(path, target.status.st_ino);
    const UndoRecord record = RecordFor(target, plan, path, options);
    const std::vector<std::uint8_t> encoded = EncodeRecord(record);
    if (encoded.size() > kMaxUndoRecordBytes || record.edits.size() > kMaxUndoRecordEdits) {
        throw FileError("Cannot write " + Quoted(path) +
                        " in place: its edits are too large for an undo record.");
    }
    PassStep();
    WriteRecord(folder.Get(), recordName, recordPath, encoded);
    try {
        for (const RecordedEdit& edit : record.edits) {
            WriteAll(target.fd.Get(), edit.newBytes.data(), edit.newBytes.size(), edit.offset,
                     path);
            PassStep();
        }
        if (options.preserveTimes && ::futimens(target.fd.Get(), record.times) != 0) {
            ThrowFileError("Cannot give its old times back to", path);
        }
        Flush(target.fd.Get(), path);
    } catch (const FileError&) {
        // The old bytes go back at once where the disk still takes them; where it does not, the
        // record stays for the next run, and the first error is the one reported.
        try {
            RollBack(target, record, path);
            if (::unlinkat(folder.Get(), recordName.c_str(), 0) == 0) {
                ::fsync(folder.Get());
            }
        } catch (const FileError&) {
        }
        throw;
    }
    PassStep();
    // The removal is not flushed: the edits are on the disk, so a record that a power cut brings
    // back finds every new byte in the file, and the next run keeps them and removes it
    // (RecoverInterruptedPatch). A later patch of the file makes this removal durable with its
    // own record (the journal's order, btrfs's log of the folder) before it writes an edit.
    if (::unlinkat(folder.Get(), recordName.c_str(), 0) != 0) {
        ThrowFileError("Cannot remove the undo record", recordPath);
    }
    PassStep();
}

}  // namespace bmpdpi::files
