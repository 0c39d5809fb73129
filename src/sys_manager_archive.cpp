// Archive extraction into the application directory, and the backup put back after a failure
// or a cancellation.
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "about.h"
#include "formats/zip_archive.h"
#include "logger.h"
#include "support/paths.h"
#include "sys_manager.h"

namespace korvane {
namespace {

void pause_one_second() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

std::string list_text(const std::vector<std::string>& names) {
    std::string text = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) text += ", ";
        text += "'" + names[i] + "'";
    }
    return text + "]";
}

}  // namespace

void ResourceManagement::restore_file() {
    const std::string target = absolute_path(old_file);
    try {
        pause_one_second();
        fs::remove(old_file);
        pause_one_second();
        fs::rename(temp_old_file, old_file);
        _backup_created_for_update = false;
        pause_one_second();
        updater_log().info(fmt::format("Backup of file '{}' was successfully restored", target));
    } catch (...) {
        updater_log().critical(fmt::format("Failed to restore backup of file '{}'", target),
                               std::current_exception());
    }
}

bool ResourceManagement::rollback_cancelled_update() {
    if (!_backup_created_for_update) return true;
    const std::string target = absolute_path(old_file);
    std::error_code ec;
    if (!fs::exists(temp_old_file, ec)) {
        updater_log().critical(
            fmt::format("Failed to restore backup of file '{}': backup not found", target));
        return false;
    }
    try {
        fs::rename(temp_old_file, old_file);
        _backup_created_for_update = false;
        updater_log().info(
            fmt::format("Backup of file '{}' was restored after update cancellation", target));
        return true;
    } catch (...) {
        updater_log().critical(
            fmt::format("Failed to restore backup of file '{}' after update cancellation", target),
            std::current_exception());
        return false;
    }
}

void ResourceManagement::unzip_and_get_files(const std::string& extract_path,
                                             const CancelEvent* cancel_event,
                                             const ProgressCallback& progress_callback) {
    try {
        zip_files_list.clear();
        check_cancelled(cancel_event);
        int error = 0;
        ZipArchive archive(zip_open(zip_path.c_str(), ZIP_RDONLY, &error));
        if (!archive) {
            zip_error_t details;
            zip_error_init_with_code(&details, error);
            std::string text = zip_error_strerror(&details);
            zip_error_fini(&details);
            throw KorvaneError(fmt::format("cannot open archive '{}': {}", zip_path, text));
        }
        const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
        std::vector<std::string> names;
        for (zip_int64_t i = 0; i < count; ++i) {
            const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
            if (!name)
                throw KorvaneError(fmt::format("cannot read member {} of '{}'", i, zip_path));
            names.emplace_back(name);
            if (names.back().empty() || names.back().back() != '/') {
                zip_files_list.push_back(names.back());
            }
        }
        updater_log().debug(
            fmt::format("File list read from the archive: '{}'", list_text(zip_files_list)));
        check_cancelled(cancel_event);
        emit_step(progress_callback, steps::non_cancellable,
                  "The update can no longer be safely cancelled");

        const fs::path root(extract_path);
        std::vector<char> buffer(1 << 16);
        for (zip_int64_t i = 0; i < count; ++i) {
            const std::string& name = names[static_cast<size_t>(i)];
            const std::string relative = safe_member_path(name);
            const bool is_directory = !name.empty() && (name.back() == '/' || name.back() == '\\');
            const fs::path target = relative.empty() ? root : root / relative;
            if (is_directory || relative.empty()) {
                fs::create_directories(target);
                continue;
            }
            fs::create_directories(target.parent_path());
            // An existing link at the target is replaced, never written through; links in the
            // archive are written as plain files.
            if (fs::is_symlink(fs::symlink_status(target))) fs::remove(target);
            ZipFile member(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
            if (!member) {
                throw KorvaneError(fmt::format("cannot open member '{}' of '{}': {}", name,
                                               zip_path, zip_strerror(archive.get())));
            }
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            if (!out) throw KorvaneError(fmt::format("cannot create file '{}'", target.string()));
            for (;;) {
                zip_int64_t got = zip_fread(member.get(), buffer.data(), buffer.size());
                if (got < 0) {
                    throw KorvaneError(fmt::format("cannot read member '{}' of '{}': {}", name,
                                                   zip_path, zip_file_strerror(member.get())));
                }
                if (got == 0) break;
                out.write(buffer.data(), static_cast<std::streamsize>(got));
            }
            out.close();
            if (!out) throw KorvaneError(fmt::format("cannot write file '{}'", target.string()));
        }
        updater_log().info(fmt::format("ZIP archive '{}' was successfully extracted to '{}'",
                                       zip_path, absolute_path(extract_path)));
    } catch (const UpdateCancelled&) {
        throw;
    } catch (...) {
        updater_log().error(fmt::format("Error while extracting archive '{}'", zip_path),
                            std::current_exception());
        restore_file();
        throw;
    }
}

}  // namespace korvane
