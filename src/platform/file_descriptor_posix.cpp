// POSIX only: closing owned descriptors and the text of error numbers.
#include "platform/file_descriptor_posix.h"

#include <unistd.h>

#include <system_error>

namespace korvane::platform::posix {

void FileDescriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int FileDescriptor::close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
}

std::string system_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

}  // namespace korvane::platform::posix
