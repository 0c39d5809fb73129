// Writing a publication folder.
#include "sys_manager_publish.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <system_error>

#include "about.h"
#include "configs.h"
#include "crypto/file_sha256.h"
#include "logger.h"
#include "platform/files.h"
#include "support/paths.h"

namespace korvane {
namespace {

// The digest a content path names: its second segment.
std::string digest_of_path(const std::string& path) {
    // For "files/ab12/app.exe" the slashes are at 5 and 10, so substr(6, 4) gives "ab12". The path
    // must have both slashes, as content_path writes them.
    const std::size_t first = path.find('/');
    const std::size_t second = path.find('/', first + 1);
    return path.substr(first + 1, second - first - 1);
}

// False means that the file has to be copied. symlink_status does not follow links, so a link
// counts as not holding the content even when its target does, and so does a file that cannot be
// read.
bool holds_digest(const std::string& file, const std::string& sha256) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path_from_utf8(file), ec))) return false;
    try {
        return sha256_of_file(file) == sha256;
    } catch (const KorvaneError&) {
        return false;
    }
}

// Errors give false, for instance when `b` does not exist yet, so write_publication then makes the
// copy. True keeps it from copying a file onto itself when the publication folder is also the
// source folder.
bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    return fs::equivalent(path_from_utf8(a), path_from_utf8(b), ec);
}

// A folder that already exists is not an error for create_directories, so repeated calls for the
// same folder do no harm.
void make_folders(const std::string& directory) {
    std::error_code ec;
    fs::create_directories(path_from_utf8(directory), ec);
    if (ec) {
        throw KorvaneError(fmt::format("cannot create the folder '{}': {}",
                                       absolute_path(directory), ec.message()));
    }
}

}  // namespace

std::string content_path(const std::string& sha256, const std::string& name) {
    std::string safe = name;
    for (char& c : safe) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!kept) c = '_';
    }
    // Both names pass the loop unchanged because a dot is kept, but as a path segment they would
    // lead out of the file's own place below the digest.
    if (safe == "." || safe == "..") safe = "_";
    return fmt::format("{}/{}/{}", published_files_folder, sha256, safe);
}

void write_publication(const std::string& directory, const std::vector<PublishedFile>& files,
                       const Json& manifest, const std::string& manifest_name) {
    const auto in_folder = [&](const std::string& relative) {
        return path_to_utf8(path_from_utf8(directory) / path_from_utf8(relative));
    };
    make_folders(directory);
    std::vector<std::string> order;
    for (const auto& file : files) {
        const std::string target = in_folder(file.path);
        // Publishing again into the same folder skips content that is already there; a file whose
        // bytes do not match its path is copied anew.
        if (!holds_digest(target, digest_of_path(file.path))) {
            make_folders(directory_part(target));
            platform::copy_file_durably(file.source, target);
        }
        order.push_back(file.path);
    }
    // A second loop, so that all content paths come before the first fixed name, both on disk and
    // in the logged upload order.
    for (const auto& file : files) {
        const std::string target = in_folder(file.name);
        if (!same_file(file.source, target)) platform::copy_file_durably(file.source, target);
        order.push_back(file.name);
    }
    // An exception in either loop leaves before this line, so the manifest already in the folder
    // stays until all the files are in place.
    write_json_file(in_folder(manifest_name), manifest);
    order.push_back(manifest_name);
    updater_log().info(fmt::format(
        "Publication written to '{}'; upload it in this order, every file before the manifest: {}",
        absolute_path(directory), fmt::join(order, ", ")));
}

}  // namespace korvane
