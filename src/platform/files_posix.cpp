// POSIX only: durable writes with open, write, fsync and rename.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/file_descriptor_posix.h"
#include "platform/files.h"
#include "support/errors.h"

namespace korvane::platform {
namespace {

using posix::FileDescriptor;
using posix::system_text;

std::string temporary_name_beside(const std::string& path) {
    return fmt::format("{}.korvane-{}.tmp", path, static_cast<long>(::getpid()));
}

void write_all(int fd, const char* data, size_t size, const std::string& path) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw KorvaneError(fmt::format("cannot write file '{}': {}", path, system_text()));
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

void finish_and_rename(FileDescriptor& fd, const std::string& temp, const std::string& target) {
    if (::fsync(fd.get()) != 0) {
        throw KorvaneError(fmt::format("cannot flush file '{}': {}", temp, system_text()));
    }
    if (fd.close() != 0) {
        throw KorvaneError(fmt::format("cannot close file '{}': {}", temp, system_text()));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        throw KorvaneError(
            fmt::format("cannot rename '{}' to '{}': {}", temp, target, system_text()));
    }
    auto parent = std::filesystem::path(target).parent_path().string();
    sync_directory(parent.empty() ? "." : parent);
}

}  // namespace

void sync_directory(const std::string& directory) {
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

void replace_file_contents(const std::string& path, std::string_view bytes) {
    const std::string temp = temporary_name_beside(path);
    mode_t mode = 0644;
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        throw KorvaneError(fmt::format("cannot create file '{}': {}", temp, system_text()));
    }
    try {
        write_all(fd.get(), bytes.data(), bytes.size(), temp);
        finish_and_rename(fd, temp, path);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

void copy_file_durably(const std::string& source, const std::string& target) {
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        throw KorvaneError(fmt::format("cannot open file '{}': {}", source, system_text()));
    }
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) {
        throw KorvaneError(fmt::format("cannot read facts of '{}': {}", source, system_text()));
    }
    const std::string temp = temporary_name_beside(target);
    FileDescriptor out(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 07777));
    if (out.get() < 0) {
        throw KorvaneError(fmt::format("cannot create file '{}': {}", temp, system_text()));
    }
    try {
        char buffer[1 << 16];
        for (;;) {
            ssize_t got = ::read(in.get(), buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                throw KorvaneError(fmt::format("cannot read file '{}': {}", source, system_text()));
            }
            if (got == 0) break;
            write_all(out.get(), buffer, static_cast<size_t>(got), temp);
        }
        ::fchmod(out.get(), info.st_mode & 07777);
        struct timespec times[2] = {info.st_atim, info.st_mtim};
        ::futimens(out.get(), times);
        finish_and_rename(out, temp, target);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

}  // namespace korvane::platform
