// The worker objects' base: configuration, class-wide paths and keys, clean-up and the fatal exit.
#include "sys_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "about.h"
#include "deployment.h"
#include "logger.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/paths.h"
#include "sys_manager_lock.h"
#include "sys_manager_state.h"

namespace korvane {

// Does nothing unless KORVANE_TEST_HOOKS is defined. The kill variable holds just a point's name;
// the pause variable holds the name, "=" and milliseconds, so "x=500" sleeps half a second at
// point x and has no effect at other points.
void test_point([[maybe_unused]] const char* point) {
#ifdef KORVANE_TEST_HOOKS
    if (platform::get_environment_variable("KORVANE_TEST_KILL_AT") == std::string(point)) {
        end_process(137);
    }
    if (const auto pause = platform::get_environment_variable("KORVANE_TEST_PAUSE_AT")) {
        const std::string prefix = std::string(point) + "=";
        if (pause->rfind(prefix, 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(
                std::strtoll(pause->c_str() + prefix.size(), nullptr, 10)));
        }
    }
#endif
}

namespace {

void log_failure(const std::string& message, std::exception_ptr failure) {
    updater_log().error(message, failure);
}

}  // namespace

void register_engine_exit_cleanup() {
    register_exit_cleanup({&log_failure, &ResourceManagement::clear_temp});
}

std::string archive_name_for(const std::string& exe_name) {
    // Cuts at the first dot, so "app.v2.exe" gives "app.zip". Without a dot, find returns npos and
    // substr takes the whole name.
    return exe_name.substr(0, exe_name.find('.')) + ".zip";
}

// Returns the reason for refusing the name, worded to follow other text in a message, or nullopt
// when no test objects.
std::optional<std::string> exe_name_problem(const std::string& exe_name) {
    const std::string shown = fmt::format("'{}'", exe_name);
    if (exe_name.empty()) return std::string("it is empty");
    if (exe_name == "." || exe_name == "..") {
        return fmt::format("{} names a directory", shown);
    }
    if (exe_name.find_first_of("/\\") != std::string::npos) {
        return fmt::format("{} holds a path separator", shown);
    }
    // "C:app.exe" and "app.exe:x" hold no separator and pass the test above, yet on Windows they
    // name a file relative to a drive and a stream of another file.
    if (exe_name.find(':') != std::string::npos) {
        return fmt::format("{} holds a drive or stream colon", shown);
    }
    if (exe_name.find('\0') != std::string::npos) return fmt::format("{} holds a NUL", shown);
    return std::nullopt;
}

std::string metadata_string(const std::string& key1, const std::string& key2,
                            const std::string& key3, const std::optional<std::string>& key4) {
    // A missing key4 is written as the word None, so the text keeps its four fields:
    // "1.2:500:app.exe:None". Signer and verifier must build the same bytes, so order and
    // separators are fixed.
    return fmt::format("{}:{}:{}:{}", key1, key2, key3, key4.value_or("None"));
}

SignedFields executable_fields(const std::string& version, long long size,
                               const std::string& exe_name,
                               const std::optional<std::string>& digest) {
    return {version, std::to_string(size), exe_name, digest};
}

SignedFields archive_fields(long long size, const std::string& archive_name,
                            const std::optional<std::string>& digest) {
    const auto characters = static_cast<long long>(utf8_length(archive_name));
    // The first field is a whole-number quotient: a size of 1000 and the name "app.zip", 7
    // characters long, give 142. A length of zero gives 0 instead of a division by zero.
    return {std::to_string(characters ? size / characters : 0), std::to_string(size), archive_name,
            digest};
}

std::string metadata_string(const SignedFields& fields) {
    return metadata_string(fields.key1, fields.key2, fields.key3, fields.key4);
}

// ---- class-wide values ----------------------------------------------------------

std::string ResourceManagement::config_file() {
    return UpdaterLayout::of_this_process().config_file();
}

std::string ResourceManagement::resources_directory() {
    return UpdaterLayout::of_this_process().resources_directory();
}

std::string ResourceManagement::manifest_file() {
    return UpdaterLayout::of_this_process().manifest_file();
}

std::array<unsigned char, 32> ResourceManagement::signature_public_key() {
    std::array<unsigned char, 32> key{};
    const std::string hex = deployment::signature_public_key_hex;
    // Digits 2i and 2i+1 make byte i, so at most 64 digits are read. Bytes that the text does not
    // reach keep their initial zero.
    for (size_t i = 0; i < key.size() && 2 * i + 1 < hex.size(); ++i) {
        key[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    return key;
}

std::string ResourceManagement::signature_check_disable_key() { return deployment::service_code; }

bool ResourceManagement::verification_on(const std::string& configured_key) {
    const std::string code = signature_check_disable_key();
    // Verification is off only when a code is set and the configured key equals it. The test for
    // an empty code comes first, so that an empty configured key cannot match it.
    return code.empty() || configured_key != code;
}

std::string ResourceManagement::crypto_key() { return deployment::crypto_key; }

// ---- creation -----------------------------------------------------------------

ResourceManagement::ResourceManagement() {
    register_engine_exit_cleanup();
    const std::string path = config_file();
    std::optional<Json> read;
    try {
        read = read_config_file(path, true);
    } catch (...) {
        fatal_exit(
            fmt::format("Configuration file '{}' cannot be used: it cannot be read as "
                        "UTF-8 text; the file was left unchanged",
                        path));
    }
    try {
        validate_config_shape(*read);
    } catch (const std::exception& problem) {
        fatal_exit(
            fmt::format("Configuration file '{}' cannot be used: {}; the file was left "
                        "unchanged",
                        path, problem.what()));
    }
    config = std::move(*read);
    exe_name = config["update"]["exe_name"].get<std::string>();
    layout = UpdaterLayout::of_this_process(exe_name);
    old_file = layout.target();
    temp_old_file = layout.backup();
}

// ---- clean-up -----------------------------------------------------------------

void ResourceManagement::drop_resources_link() {
    const std::string resources = resources_directory();
    if (!platform::is_link(resources)) return;
    platform::remove_file(resources);
    updater_log().warning(fmt::format("'{}' was a link; the link was removed", resources));
}

bool ResourceManagement::prepare_resources_directory() {
    drop_resources_link();
    const std::string resources = resources_directory();
    std::error_code ec;
    const bool existed = fs::exists(fs::symlink_status(path_from_utf8(resources), ec));
    platform::make_real_directory(resources);
    platform::keep_to_owner(resources);
    return !existed;
}

void ResourceManagement::clear_update_resources() {
    const std::string resources = resources_directory();
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as present
    // and is removed.
    if (!fs::exists(fs::symlink_status(path_from_utf8(resources), ec))) return;
    // A link in place of the directory goes as a link; its target is never entered.
    platform::remove_tree(resources);
    updater_log().debug(fmt::format("Temporary directory '{}' deleted", absolute_path(resources)));
}

void ResourceManagement::clear_temp() {
    try {
        // Class-wide: the fatal exit runs it without a worker object at hand.
        const UpdaterLayout layout = UpdaterLayout::of_this_process();
        const std::string main_file = absolute_path(about::argument_zero());
        const std::string candidate = directory_part(main_file);
        if (!UpdaterLayout::is_temp_directory(candidate)) {
            // While a check started beside this one uses _resources, it removes them itself.
            if (try_resources_turn(layout)) clear_update_resources();
            return;
        }
        // A copy that ends before it took the run lock (a bad configuration, say) takes over the
        // lock its launcher handed down; without the lock, _temp may belong to another copy's
        // run, and stays.
        if (!held_run_lock() && !take_run_lock(layout, true, 0.0)) {
            updater_log().debug(
                fmt::format("Another updater holds the run lock; '{}' is left to it", candidate));
            return;
        }
        // The job runs two levels above _temp, outside what it removes. It holds the run lock
        // until _temp is gone, so that a new run waits for it instead of losing files to it.
        const std::string job_directory = directory_part(directory_part(candidate));
        note_run_lock_removal();
        const platform::FileLock* lock = held_run_lock();
        platform::schedule_directory_removal(candidate, job_directory.empty() ? "/" : job_directory,
                                             7, lock ? lock->native_handle() : -1);
        updater_log().debug(
            fmt::format("Command sent to clean up the temporary directory: '{}'", candidate));
    } catch (...) {
        updater_log().error("Failed to clean up the temporary directory", std::current_exception());
        end_process(1);
    }
}

}  // namespace korvane
