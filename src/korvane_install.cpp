// The installation: the target moved aside as a backup, the new file copied in and verified, the
// archive extracted; and the repair of an installation that a killed run left behind.
#include <fmt/format.h>

#include <filesystem>

#include "about.h"
#include "korvane.h"
#include "logger.h"
#include "platform/files.h"
#include "support/paths.h"

namespace korvane {

void Updater::recover_interrupted_installation() {
    std::error_code ec;
    // A copy that was cut off while being written beside the target is of no use.
    const std::string partial_prefix = exe_name + ".korvane-";
    for (const auto& entry : fs::directory_iterator(directory_part(absolute_path(old_file)), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(partial_prefix, 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".tmp") == 0) {
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
        }
    }
    if (fs::exists(old_file, ec) || !fs::exists(temp_old_file, ec)) return;
    // A run that died between moving the target aside and finishing left only the backup.
    fs::rename(temp_old_file, old_file);
    platform::sync_directory(directory_part(absolute_path(old_file)));
    updater_log().warning(fmt::format(
        "The executable '{}' was missing; its backup '{}' left by an interrupted update was put "
        "back",
        absolute_path(old_file), absolute_path(temp_old_file)));
}

bool Updater::upgrade(const std::string& local, long long attempt,
                      const ProgressCallback& progress_callback, const CancelEvent* cancel_event) {
    const std::string target = absolute_path(old_file);
    const std::string backup = absolute_path(temp_old_file);
    try {
        check_cancelled(cancel_event);
        updater_log().debug(fmt::format(
            "Path to the previous version executable file was determined: '{}'", target));
        if (fs::exists(temp_old_file) && !_backup_created_for_update) {
            if (fs::exists(old_file)) {
                fs::remove(temp_old_file);
                updater_log().debug(fmt::format("Deleted existing temporary file: '{}'", backup));
            } else {
                recover_interrupted_installation();
            }
        }

        check_cancelled(cancel_event);
        fs::rename(old_file, temp_old_file);
        _backup_created_for_update = true;
        platform::sync_directory(directory_part(target));
        updater_log().debug(
            fmt::format("Created a backup of the executable file before the update: '{}'", backup));
        emit_step(progress_callback, steps::backup_created,
                  "Created a backup of the executable file before the update");

        check_cancelled(cancel_event);
        const std::string new_file = (fs::path(resources_directory()) / exe_name).string();
        updater_log().debug(fmt::format("Path to the temporary update file was determined: '{}'",
                                        absolute_path(new_file)));

        check_cancelled(cancel_event);
        // Copied beside the target, flushed and renamed over it: never a half-written target.
        platform::copy_file_durably(new_file, old_file);
        const std::string copied = fmt::format("Temporary file '{}' was copied to directory '{}'",
                                               new_file, absolute_path(local));
        updater_log().debug(copied);
        emit_step(progress_callback, steps::new_file_installed, copied);

        check_cancelled(cancel_event);
        std::string installed_text;
        if (verification_enabled()) {
            updater_log().debug(fmt::format("Checking executable file integrity: '{}'", target));
            const ExecutableFacts facts = read_executable_facts(old_file, cancel_event);
            if (!verify_executable(exe_signature, facts, base_name(old_file), cancel_event)) {
                restore_file();
                throw KorvaneError(fmt::format(
                    "The installed file '{}' failed the integrity check and was deleted", target));
            }
            installed_text =
                fmt::format("Integrity check passed, file '{}' was successfully updated", target);
        } else {
            installed_text = fmt::format("File '{}' was successfully updated", target);
        }
        updater_log().info(installed_text);
        emit_step(progress_callback, steps::installed_file_verified, installed_text);
        check_cancelled(cancel_event);
        if (zip_name) {
            unzip_and_get_files("..", cancel_event, progress_callback);
            emit_step(progress_callback, steps::archive_extracted,
                      fmt::format("ZIP archive '{}' was successfully extracted", zip_path));
        }

        updater_log().info("Update installed");
        const std::string resources = resources_directory();
        fs::remove_all(resources);
        updater_log().debug(
            fmt::format("Temporary directory '{}' deleted", absolute_path(resources)));
        if (!zip_name) {
            check_cancelled(cancel_event);
            emit_step(progress_callback, steps::non_cancellable,
                      "The update can no longer be safely cancelled");
        }

        fs::remove(temp_old_file);
        _backup_created_for_update = false;
        updater_log().debug(fmt::format("Executable file backup '{}' deleted", backup));
        return true;
    } catch (const UpdateCancelled&) {
        throw;
    } catch (...) {
        // An attempt that moved the target aside and did not put a new one in its place gives
        // the backup back before anything else happens.
        std::error_code ec;
        if (_backup_created_for_update && !fs::exists(old_file, ec) &&
            fs::exists(temp_old_file, ec)) {
            fs::rename(temp_old_file, old_file, ec);
            if (!ec) {
                _backup_created_for_update = false;
                updater_log().info(fmt::format(
                    "Backup of file '{}' was put back after the failed attempt", target));
            }
        }
        if (attempt < max_attempts_update) {
            updater_log().warning(fmt::format(
                "Attempt ({}) to install the update failed. Retrying in ({}) seconds...", attempt,
                timeout_update));
            wait_or_cancel(cancel_event, static_cast<double>(timeout_update));
            return upgrade(local, attempt + 1, progress_callback, cancel_event);
        }
        updater_log().error(
            fmt::format("Failed to perform the update after ({}) attempts", max_attempts_update),
            std::current_exception());
        const std::string resources = resources_directory();
        fs::remove_all(resources, ec);
        updater_log().debug(
            fmt::format("Temporary directory '{}' deleted", absolute_path(resources)));
        clear_temp();
        end_process(1);
    }
}

}  // namespace korvane
