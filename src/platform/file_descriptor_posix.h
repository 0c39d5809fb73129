// POSIX only: the owner of a file descriptor and the system's text for an error number, shared by
// every POSIX source of the platform layer.
#pragma once

#include <cerrno>
#include <string>

namespace korvane::platform::posix {

// An owned file descriptor, closed when the owner goes (a failure of that close goes unreported;
// call close() where it matters, as after writing a file).
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now, ignoring a failure.
    void reset();
    // Closes now and returns close's result: 0, or -1 with errno set.
    int close();

  private:
    int fd_ = -1;
};

// The system's text for the error number `error` (errno unless given), as in "No such file or
// directory".
std::string system_text(int error = errno);

}  // namespace korvane::platform::posix
