// The portable part of the mapped files: moving the ownership of a view; the platforms' sources
// make, flush and release it.
#include "platform/mapped_file.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "support/errors.h"

namespace korvane::platform {

MappedFile MappedFile::unmapped(const std::string& path, std::uint64_t size, bool writable) {
    if (size > std::numeric_limits<std::size_t>::max() / 2) {
        throw KorvaneError(
            fmt::format("cannot map '{}': {} bytes do not fit the address space", path, size));
    }
    MappedFile file;
    file.path_ = path;
    file.size_ = static_cast<std::size_t>(size);
    file.writable_ = writable;
    return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : path_(std::move(other.path_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      writable_(other.writable_),
      handle_(std::exchange(other.handle_, -1)),
      mapping_(std::exchange(other.mapping_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        writable_ = other.writable_;
        handle_ = std::exchange(other.handle_, -1);
        mapping_ = std::exchange(other.mapping_, -1);
    }
    return *this;
}

MappedFile::~MappedFile() { release(); }

}  // namespace korvane::platform
