// The per-user state folder of an installation: its name and where it lies.
#include "about_state.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <span>

#include "about.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/ownership.h"
#include "support/errors.h"
#include "support/hex_text.h"
#include "support/paths.h"

namespace korvane {

// The digest covers the exact bytes of the path, so another spelling of the same directory, such
// as one with a trailing separator, gives another folder. Changing what is hashed or how many
// digits are kept would cut existing installations off from their state.
std::string installation_state_name(const std::string& updater_directory) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(updater_directory.data(), updater_directory.size(), digest.data(), &length,
                   EVP_sha256(), nullptr) != 1) {
        throw KorvaneError(
            fmt::format("cannot name the state folder of '{}': SHA-256 failed", updater_directory));
    }
    // Six bytes of the digest become 12 digits, so "/opt/app/updater" gives "updater-" and those
    // digits. A path without a last component is named by the digits alone.
    const std::string hash = to_hex(std::span<const unsigned char>(digest.data(), 6));
    const std::string last = base_name(updater_directory);
    return last.empty() ? hash : fmt::format("{}-{}", last, hash);
}

std::string installation_state_directory(const std::string& updater_directory) {
    const auto root = platform::user_state_folder();
    if (!root) {
        throw KorvaneError("the system names no per-user folder for the updater's state");
    }
    return path_to_utf8(path_from_utf8(*root) /
                        path_from_utf8(installation_state_name(updater_directory)));
}

std::string installation_state_directory() {
    return installation_state_directory(about::work_directory());
}

namespace {

void refuse_unless_own(const std::string& folder, const std::string& path) {
    if (const auto reason = platform::not_private_to_this_user(path)) {
        const std::string what =
            path == folder ? *reason : fmt::format("'{}' in it: {}", base_name(path), *reason);
        throw StateFolderRefused(fmt::format(
            "the per-user state folder '{}' is not this user's alone: {}; it is not used", folder,
            what));
    }
}

}  // namespace

std::string own_state_directory() {
    const std::string folder = installation_state_directory();
    platform::make_private_directory(folder);
    // Checked after the making, because a folder that was already there may belong to someone
    // else.
    refuse_unless_own(folder, folder);
    return folder;
}

void check_own_state_file(const std::string& folder, const std::string& path) {
    refuse_unless_own(folder, path);
}

bool refused_for_rights(const std::string& folder) {
    std::error_code ec;
    fs::path existing = path_from_utf8(folder);
    // Climbs to the nearest existing ancestor: for "/a/b/c" with only "/a" present, "/a" is
    // probed. The has_relative_path test ends the climb at a root or at an empty path, where
    // parent_path would no longer get shorter.
    while (!fs::exists(existing, ec) && existing.has_relative_path()) {
        existing = existing.parent_path();
    }
    return fs::is_directory(existing, ec) &&
           !platform::directory_is_writable(path_to_utf8(existing));
}

}  // namespace korvane
