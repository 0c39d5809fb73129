// POSIX only: ownership and write permission bits through lstat, private folders through mkdir.
#include <errno.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/file_descriptor_posix.h"
#include "platform/ownership.h"
#include "support/errors.h"

namespace korvane::platform {

std::optional<std::string> not_private_to_this_user(const std::string& path) {
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw KorvaneError(
            fmt::format("cannot read the facts of '{}': {}", path, posix::system_text()));
    }
    if (S_ISLNK(facts.st_mode)) return std::string("it is a link");
    if (facts.st_uid != ::geteuid()) {
        return fmt::format("it belongs to user {}, not to this user ({})", facts.st_uid,
                           ::geteuid());
    }
    if (facts.st_mode & (S_IWGRP | S_IWOTH)) {
        return fmt::format("other users may write it (mode {:04o})", facts.st_mode & 07777);
    }
    return std::nullopt;
}

void make_private_directory(const std::string& path) {
    const std::filesystem::path folder(path);
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno == EEXIST) return;
        throw KorvaneError(
            fmt::format("cannot create the directory '{}': {}", path, posix::system_text()));
    }
    // The umask may narrow the mode mkdir gives, never widen it; chmod sets it whatever the mask.
    ::chmod(path.c_str(), 0700);
}

}  // namespace korvane::platform
