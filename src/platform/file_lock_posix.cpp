// POSIX only: the exclusive file lock with open, flock and inherited descriptors.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/file_lock.h"
#include "support/errors.h"

namespace korvane::platform {
namespace {

// Takes, adopts and annotates an exclusive flock on a file, with FileLock owning the descriptor
// and -1 marking an owner that has none. A lock starts either in try_acquire, which opens the file
// itself, or in adopt, which checks a descriptor number inherited from the parent. That check
// compares device and inode, using lstat on the path so that a link there never counts as the same
// file. Closing the descriptor gives up this process's share of the lock.
bool same_file(int fd, const std::string& path) {
    struct stat open_facts {};
    struct stat path_facts {};
    if (::fstat(fd, &open_facts) != 0 || ::lstat(path.c_str(), &path_facts) != 0) return false;
    return S_ISREG(path_facts.st_mode) && open_facts.st_dev == path_facts.st_dev &&
           open_facts.st_ino == path_facts.st_ino;
}

}  // namespace

// The source is set to -1 so that its destructor does not close the descriptor that moved here.
FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far is given up before the new one is taken over.
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::optional<FileLock> FileLock::try_acquire(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        // errno is saved because the lstat below may overwrite it.
        const int error = errno;
        struct stat facts {};
        // ELOOP can also come from too many links among the parent folders, so lstat confirms that
        // the last component is the link.
        const bool link =
            error == ELOOP && ::lstat(path.c_str(), &facts) == 0 && S_ISLNK(facts.st_mode);
        throw KorvaneError(fmt::format("cannot open the lock file '{}': {}", path,
                                       link ? "it is a link" : std::strerror(error)));
    }
    // Owned before flock is tried, so the descriptor is closed on the busy and error paths too.
    FileLock lock(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::nullopt;
        throw KorvaneError(
            fmt::format("cannot lock the file '{}': {}", path, std::strerror(errno)));
    }
    return lock;
}

std::optional<FileLock> FileLock::adopt(const std::string& path, const std::string& token) {
    // Nine digits at most give 999999999, which fits a 32-bit int, so stoi cannot throw; the digit
    // check rules out signs and blanks.
    if (token.empty() || token.size() > 9 ||
        token.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int fd = std::stoi(token);
    // Descriptors 0 to 2 are refused, since they are the standard streams.
    if (fd <= STDERR_FILENO || ::fcntl(fd, F_GETFD) < 0 || !same_file(fd, path)) {
        return std::nullopt;
    }
    // Asking again for a lock that this open description holds succeeds at once; a lock held by
    // someone else through another description is refused.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Ownership begins only here; a descriptor refused above is left open.
    return FileLock(fd);
}

std::string FileLock::token() const { return std::to_string(handle_); }

void FileLock::write_note(const std::string& note) {
    const int fd = static_cast<int>(handle_);
    // The file is cut only after a complete write: "done" over "installing" overwrites four bytes,
    // then ftruncate drops the rest.
    if (::pwrite(fd, note.data(), note.size(), 0) == static_cast<ssize_t>(note.size())) {
        if (::ftruncate(fd, static_cast<off_t>(note.size())) != 0) return;
    }
}

std::string read_lock_note(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[64];
    // One read, so at most the first 64 bytes of a note are returned.
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

}  // namespace korvane::platform
