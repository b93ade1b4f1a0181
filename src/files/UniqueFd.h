#pragma once

namespace bmpdpi::files {

// The lowest descriptor that is not a standard stream.
constexpr int kFirstDescriptorAfterStandardStreams = 3;

// A file descriptor closed when the owner goes away.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release();
    // Closes now and reports whether close() succeeded (it can report a late write error).
    bool Close();

  private:
    int fd_ = -1;
};

// fd itself, or when it is 0, 1 or 2 a duplicate of it at 3 or above with fd closed; -1 stays
// -1 (errno kept). Every descriptor opened for a file goes through this: started with a
// standard stream closed, open() hands out that stream's number, and whatever the program then
// prints as a report would be written into the file.
int AboveStandardStreams(int fd) noexcept;

}  // namespace bmpdpi::files
