// POSIX only: files mapped with mmap, the new one's room taken with posix_fallocate.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_descriptor_posix.h"
#include "platform/mapped_file.h"
#include "support/errors.h"

namespace korvane::platform {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int error = errno) {
    throw KorvaneError(fmt::format("{} '{}': {}", what, path, posix::system_text(error)));
}

}  // namespace

MappedFile MappedFile::open_read_only(const std::string& path) {
    posix::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) fail("cannot open", path);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail("cannot read the facts of", path);
    if (!S_ISREG(info.st_mode)) {
        throw KorvaneError(fmt::format("cannot map '{}': not a regular file", path));
    }
    MappedFile file = unmapped(path, static_cast<std::uint64_t>(info.st_size), false);
    if (file.size_ > 0) {
        void* view = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (view == MAP_FAILED) fail("cannot map", path);
        file.data_ = static_cast<unsigned char*>(view);
    }
    file.handle_ = fd.release();
    return file;
}

MappedFile MappedFile::create_read_write(const std::string& path, std::uint64_t size) {
    MappedFile file = unmapped(path, size, true);
    posix::FileDescriptor fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) fail("cannot create", path);
    if (file.size_ > 0) {
        const int error = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(file.size_));
        if (error == EOPNOTSUPP || error == EINVAL) {
            if (::ftruncate(fd.get(), static_cast<off_t>(file.size_)) != 0) {
                fail("cannot size", path);
            }
        } else if (error != 0) {
            fail(fmt::format("cannot take {} bytes on disk for", size), path, error);
        }
        void* view = ::mmap(nullptr, file.size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (view == MAP_FAILED) fail("cannot map", path);
        file.data_ = static_cast<unsigned char*>(view);
    }
    file.handle_ = fd.release();
    return file;
}

void MappedFile::flush() {
    if (data_ != nullptr && writable_ && ::msync(data_, size_, MS_SYNC) != 0) {
        fail("cannot write back", path_);
    }
    if (handle_ >= 0 && ::fsync(static_cast<int>(handle_)) != 0) fail("cannot flush", path_);
}

void MappedFile::release() noexcept {
    if (data_ != nullptr) ::munmap(data_, size_);
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    data_ = nullptr;
    size_ = 0;
    handle_ = -1;
}

}  // namespace korvane::platform
