// Archive extraction into the application directory through a staging folder, the installation
// journal's bookkeeping, and the backup put back after a failure or a cancellation.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "about.h"
#include "formats/zip_archive.h"
#include "logger.h"
#include "platform/files.h"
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

bool exists_here(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool exists_here(const std::string& path) { return exists_here(path_from_utf8(path)); }

// One member of the archive on its way into place.
struct StagedMember {
    zip_uint64_t index;
    std::string name;
    fs::path destination;
};

// The digest of what `stream` holds from its first byte; throws KorvaneError when it cannot be
// read.
std::string digest_of_stream(std::FILE* stream) {
    Sha256Stream digest;
    std::vector<char> piece(sha256_piece_size);
    if (std::fseek(stream, 0, SEEK_SET) != 0) throw KorvaneError("cannot read the archive again");
    for (;;) {
        const std::size_t count = std::fread(piece.data(), 1, piece.size(), stream);
        digest.update(piece.data(), count);
        if (count < piece.size()) break;
    }
    if (std::ferror(stream)) throw KorvaneError("cannot read the archive again");
    return digest.finish();
}

// The archive to extract: the very file that was verified, read through the handle its
// verification opened, and refused if anything changed it since; by its name only when it was
// never verified (verification off).
ZipArchive open_archive(const std::string& zip_path,
                        const std::optional<ResourceManagement::VerifiedArchive>& verified) {
    zip_error_t error;
    zip_error_init(&error);
    const auto failure = [&](const std::string& what) {
        std::string text = fmt::format("cannot open archive '{}': {}", zip_path, what);
        zip_error_fini(&error);
        return KorvaneError(text);
    };
    if (!verified) {
        int code = 0;
        ZipArchive archive(zip_open(zip_path.c_str(), ZIP_RDONLY, &code));
        if (!archive) {
            zip_error_init_with_code(&error, code);
            throw failure(zip_error_strerror(&error));
        }
        return archive;
    }
    std::FILE* stream = verified->file->open_stream();
    // Its name given to another file leaves the bytes as they were but changes the change time:
    // the digest through the handle says whether the bytes are still the verified ones.
    if (verified->file->facts() != verified->facts &&
        digest_of_stream(stream) != verified->digest) {
        std::fclose(stream);
        throw failure("it was changed after its verification");
    }
    zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
    if (!source) {
        std::fclose(stream);
        throw failure(zip_error_strerror(&error));
    }
    ZipArchive archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        zip_source_free(source);
        throw failure(zip_error_strerror(&error));
    }
    return archive;
}

}  // namespace

void (*ResourceManagement::restore_pause)() = pause_one_second;

InstallJournal ResourceManagement::new_install_journal() const {
    InstallJournal journal;
    journal.target = absolute_path(old_file);
    journal.backup = absolute_path(temp_old_file);
    journal.staging = UpdaterLayout::staging_of(journal.target);
    journal.kept = UpdaterLayout::kept_of(journal.target);
    return journal;
}

void ResourceManagement::advance_install_journal(const char* phase) {
    install_journal->phase = phase;
    write_journal(*install_journal);
}

void ResourceManagement::undo_installation(bool restore_target) {
    if (!install_journal) return;
    try {
        advance_install_journal(InstallJournal::rolling_back);
    } catch (...) {
        // A full disk may refuse the new record; the undo itself needs no space.
        updater_log().warning("The installation journal could not record the roll-back",
                              std::current_exception());
    }
    if (restore_target) {
        roll_back_installation(*install_journal, system_install_files());
        remove_journal();
        install_journal.reset();
    } else {
        roll_back_files(*install_journal, system_install_files());
        install_journal->files.clear();
        install_journal->directories.clear();
    }
}

void ResourceManagement::return_installed_download() noexcept {
    if (!installed_download) return;
    const InstalledDownload installed = std::move(*installed_download);
    installed_download.reset();
    try {
        bool same = false;
        {
            const platform::FileReader file(old_file);
            const platform::FileFacts facts = file.facts();
            same =
                facts.volume == installed.facts.volume && facts.file_id == installed.facts.file_id;
        }
        if (same) platform::rename_replacing(old_file, installed.download);
    } catch (...) {
        // The download is fetched again by the next run; the backup goes back all the same.
    }
}

void ResourceManagement::restore_file() {
    const std::string target = absolute_path(old_file);
    try {
        restore_pause();
        return_installed_download();
        // The backup is renamed over the target in one step: the target is missing only where
        // the installed download was just given back, and the backup then takes its place.
        restore_pause();
        platform::rename_replacing(temp_old_file, old_file);
        // Two names of one file (the target was never replaced): the rename left both.
        std::error_code ec;
        if (exists_here(temp_old_file)) platform::remove_file(temp_old_file);
        _backup_created_for_update = false;
        restore_pause();
        updater_log().info(fmt::format("Backup of file '{}' was successfully restored", target));
    } catch (...) {
        updater_log().critical(fmt::format("Failed to restore backup of file '{}'", target),
                               std::current_exception());
    }
}

bool ResourceManagement::rollback_cancelled_update() {
    if (!_backup_created_for_update) {
        try {
            undo_installation(true);
        } catch (...) {
            updater_log().error("Failed to remove what the cancelled installation staged",
                                std::current_exception());
        }
        return true;
    }
    const std::string target = absolute_path(old_file);
    if (!exists_here(temp_old_file)) {
        updater_log().critical(
            fmt::format("Failed to restore backup of file '{}': backup not found", target));
        return false;
    }
    try {
        if (install_journal) {
            undo_installation(true);
        } else {
            platform::rename_replacing(temp_old_file, old_file);
            if (exists_here(temp_old_file)) platform::remove_file(temp_old_file);
        }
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
        ZipArchive archive = open_archive(zip_path, verified_archive);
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

        // Every member is weighed before anything is written.
        const fs::path root = path_from_utf8(absolute_path(extract_path));
        const std::string updater_directory = base_name(about::work_directory());
        std::vector<StagedMember> members;
        std::map<std::string, size_t> by_destination;
        std::vector<std::string> directories;
        // Every folder on a member's way must be missing or a real directory: a link there
        // (on Windows any reparse point) would take the member somewhere else, and is never
        // followed.
        auto need_directory = [&](const fs::path& directory, const std::string& member) {
            std::vector<std::string> missing;
            for (fs::path at = directory; at != root && at.has_relative_path();
                 at = at.parent_path()) {
                const std::string text = path_to_utf8(at);
                if (!exists_here(at)) {
                    missing.push_back(text);
                    continue;
                }
                if (platform::is_link(text)) {
                    throw KorvaneError(
                        fmt::format("the archive member '{}' is refused: '{}' on its way is a link",
                                    member, text));
                }
                if (!fs::is_directory(fs::symlink_status(at))) {
                    throw KorvaneError(
                        fmt::format("'{}' is in the way of a directory of the archive", text));
                }
            }
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
                if (std::find(directories.begin(), directories.end(), *it) == directories.end()) {
                    directories.push_back(*it);
                }
            }
        };
        for (zip_int64_t i = 0; i < count; ++i) {
            const std::string& name = names[static_cast<size_t>(i)];
            const std::string relative = safe_member_path(name);
            if (relative.empty()) continue;
            if (auto reason = refused_member_reason(relative, exe_name, updater_directory)) {
                throw KorvaneError(
                    fmt::format("the archive member '{}' is refused: {}", name, *reason));
            }
            const fs::path destination = root / path_from_utf8(relative);
            if (name.back() == '/' || name.back() == '\\') {
                need_directory(destination, name);
                continue;
            }
            need_directory(destination.parent_path(), name);
            // A later member of the same name wins, as an extraction in order would leave it.
            auto [it, added] = by_destination.emplace(path_to_utf8(destination), members.size());
            StagedMember member{static_cast<zip_uint64_t>(i), name, destination};
            if (added) {
                members.push_back(member);
            } else {
                members[it->second] = member;
            }
        }
        check_cancelled(cancel_event);
        emit_step(progress_callback, steps::non_cancellable,
                  "The update can no longer be safely cancelled");

        // Staged beside the application's files, on the same file system, so that each one
        // moves into place in one rename.
        InstallJournal& journal = *install_journal;
        journal.directories = directories;
        journal.files.clear();
        platform::remove_tree(journal.staging);
        platform::remove_tree(journal.kept);
        platform::make_real_directory(journal.staging);
        platform::make_real_directory(journal.kept);
        std::vector<char> buffer(1 << 16);
        for (size_t i = 0; i < members.size(); ++i) {
            const StagedMember& member = members[i];
            JournalFile file;
            file.path = path_to_utf8(member.destination);
            file.staged = path_to_utf8(path_from_utf8(journal.staging) / std::to_string(i));
            file.kept = path_to_utf8(path_from_utf8(journal.kept) / std::to_string(i));
            if (exists_here(member.destination)) {
                if (fs::is_directory(fs::symlink_status(member.destination))) {
                    throw KorvaneError(
                        fmt::format("the archive member '{}' would replace the "
                                    "directory '{}'",
                                    member.name, file.path));
                }
                file.had_old = true;
            }
            ZipFile source(zip_fopen_index(archive.get(), member.index, 0));
            if (!source) {
                throw KorvaneError(fmt::format("cannot open member '{}' of '{}': {}", member.name,
                                               zip_path, zip_strerror(archive.get())));
            }
            platform::NewFile out(file.staged);
            for (;;) {
                zip_int64_t got = zip_fread(source.get(), buffer.data(), buffer.size());
                if (got < 0) {
                    throw KorvaneError(fmt::format("cannot read member '{}' of '{}': {}",
                                                   member.name, zip_path,
                                                   zip_file_strerror(source.get())));
                }
                if (got == 0) break;
                out.write(buffer.data(), static_cast<size_t>(got));
            }
            out.finish();
            journal.files.push_back(std::move(file));
        }
        platform::sync_directory(journal.staging);
        // From here on a crash is finished by the next run, never undone.
        advance_install_journal(InstallJournal::replacing_files);
        test_point("archive_staged");
        move_staged_files_into_place(journal, system_install_files());
        updater_log().info(fmt::format("ZIP archive '{}' was successfully extracted to '{}'",
                                       zip_path, absolute_path(extract_path)));
    } catch (const UpdateCancelled&) {
        throw;
    } catch (...) {
        updater_log().error(fmt::format("Error while extracting archive '{}'", zip_path),
                            std::current_exception());
        try {
            // Replaced files go back and partial ones go before the executable is restored.
            undo_installation(false);
        } catch (...) {
            updater_log().critical("Failed to put back the files replaced by the archive",
                                   std::current_exception());
        }
        restore_file();
        throw;
    }
}

}  // namespace korvane
