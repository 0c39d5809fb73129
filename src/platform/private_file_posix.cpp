// POSIX only: owner-only files with open(O_EXCL, 0600), and standard input with read.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_descriptor_posix.h"
#include "platform/private_file.h"
#include "support/errors.h"

namespace korvane::platform {

using posix::FileDescriptor;
using posix::system_text;

void create_private_file(const std::string& path, std::string_view bytes) {
    FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        if (errno == EEXIST) throw KorvaneError(fmt::format("'{}' already exists", path));
        throw KorvaneError(fmt::format("cannot create file '{}': {}", path, system_text()));
    }
    try {
        if (::fchmod(file.get(), 0600) != 0) {
            throw KorvaneError(fmt::format("cannot restrict file '{}': {}", path, system_text()));
        }
        while (!bytes.empty()) {
            const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                throw KorvaneError(fmt::format("cannot write file '{}': {}", path, system_text()));
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        if (::fsync(file.get()) != 0 || file.close() != 0) {
            throw KorvaneError(fmt::format("cannot write file '{}': {}", path, system_text()));
        }
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

std::string read_standard_input(std::uint64_t max_bytes) {
    std::string text;
    char piece[4096];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, piece, sizeof piece);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw KorvaneError(fmt::format("cannot read standard input: {}", system_text()));
        }
        if (got == 0) return text;
        text.append(piece, static_cast<std::size_t>(got));
        if (text.size() > max_bytes) {
            throw KorvaneError(fmt::format("standard input holds more than {} bytes", max_bytes));
        }
    }
}

}  // namespace korvane::platform
