// The installation: a journal written first, the target kept under the backup name while the new
// file replaces it in one rename, the new file verified, the archive staged and moved in; and the
// repair of an installation that a killed run left behind.
#include <fmt/format.h>

#include <filesystem>

#include "about.h"
#include "korvane.h"
#include "logger.h"
#include "platform/files.h"
#include "support/errors.h"
#include "support/paths.h"

namespace korvane {
namespace {

bool exists_here(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path_from_utf8(path), ec));
}

}  // namespace

void Updater::recover_interrupted_installation() {
    std::error_code ec;
    const std::string application = directory_part(absolute_path(old_file));
    bool repaired = false;
    // A copy that was cut off while being written beside the target (or the backup) is of no use.
    for (const auto& entry : fs::directory_iterator(path_from_utf8(application), ec)) {
        const std::string name = path_to_utf8(entry.path().filename());
        if (layout.is_transient_copy_of_target(name)) {
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
        }
    }
    switch (repair_from_journal()) {
        case JournalRepair::done:
            remove_downloads_of_repaired_run();
            return;
        case JournalRepair::set_aside:
            repaired = true;
            break;
        case JournalRepair::none:
            break;
    }
    // Folders of an installation that died before its journal named them.
    const InstallJournal unnamed = new_install_journal();
    for (const std::string& folder : {unnamed.staging, unnamed.kept}) {
        if (exists_here(folder)) {
            platform::remove_tree(folder);
            updater_log().warning(
                fmt::format("'{}' left by an interrupted update was removed", folder));
            repaired = true;
        }
    }
    if (!exists_here(old_file) && exists_here(temp_old_file)) {
        // A run that died between moving the target aside and finishing left only the backup.
        platform::rename_replacing(temp_old_file, old_file);
        updater_log().warning(fmt::format(
            "The executable '{}' was missing; its backup '{}' left by an interrupted update was "
            "put back",
            absolute_path(old_file), absolute_path(temp_old_file)));
        repaired = true;
    }
    if (repaired) remove_downloads_of_repaired_run();
}

Updater::JournalRepair Updater::repair_from_journal() {
    const std::string path = journal_path();
    std::optional<InstallJournal> journal;
    std::string problem;
    std::exception_ptr failure;
    try {
        journal = read_journal();
        if (!journal) return JournalRepair::none;
        if (auto wrong = journal_problem(*journal, new_install_journal(), exe_name,
                                         base_name(about::work_directory()))) {
            problem = fmt::format("it names paths no installation writes: {}", *wrong);
        }
    } catch (...) {
        failure = std::current_exception();
        problem = failure_summary(failure);
    }
    if (problem.empty()) {
        try {
            for (const auto& line : recover_installation(*journal, system_install_files())) {
                updater_log().warning(line);
            }
            remove_journal();
            return JournalRepair::done;
        } catch (...) {
            failure = std::current_exception();
            problem = fmt::format("its repair failed: {}", failure_summary(failure));
        }
    }
    // Whatever the journal says is not acted on again: the run goes on from the directory as it
    // is, as after a crash before any journal was written.
    const std::optional<std::string> aside = set_aside_journal();
    updater_log().error(
        fmt::format("The installation journal '{}' cannot be used: {}. It was {}; the run goes "
                    "on with the application directory '{}' as it is. Look at '{}', '{}' and the "
                    "files the journal names",
                    path, problem,
                    aside ? fmt::format("set aside as '{}'", *aside) : std::string("removed"),
                    application_directory(), absolute_path(old_file), absolute_path(temp_old_file)),
        failure);
    return JournalRepair::set_aside;
}

void Updater::remove_downloads_of_repaired_run() {
    // The repaired run's downloads may share their content with the installed files (the new
    // executable is put in place as a second name of its download): none of them may be written
    // again. They are the resources directory beside this executable and the temporary copy's
    // one in _temp, which the run lock held here keeps from any other run; neither is entered
    // through a link.
    clear_update_resources();
    const std::string temp = layout.temp_directory();
    const std::string copy_resources = layout.temp_copy_resources_directory();
    if (copy_resources == resources_directory() || platform::is_link(temp) ||
        !exists_here(copy_resources)) {
        return;
    }
    fs::remove_all(path_from_utf8(copy_resources));
    updater_log().debug(fmt::format("Temporary directory '{}' deleted", copy_resources));
}

bool Updater::upgrade(const std::string& local, long long attempt,
                      const ProgressCallback& progress_callback, const CancelEvent* cancel_event) {
    try {
        install_attempt(local, progress_callback, cancel_event);
        return true;
    } catch (const UpdateCancelled&) {
        throw;
    } catch (...) {
        undo_failed_attempt();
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
        try {
            verified_archive.reset();
            clear_update_resources();
        } catch (...) {
            // The fatal exit's clear_temp tries again.
        }
        clear_temp();
        end_process(1);
    }
}

void Updater::install_attempt(const std::string& local, const ProgressCallback& progress_callback,
                              const CancelEvent* cancel_event) {
    make_backup(progress_callback, cancel_event);
    check_cancelled(cancel_event);
    install_new_file(local, progress_callback, cancel_event);
    check_cancelled(cancel_event);
    // The first check reads the whole installed file, unless it is the executable verified in
    // the staging folder, renamed over the target since (the same file, size and modification
    // time). The check after the archive takes its digest over while the file is the very one
    // it read (same file, size and modification time on the handle opened for it): the
    // archive's members are renamed into place, so any of them that reached the target would
    // show as another file.
    std::optional<FileDigest> checked;
    if (staged_installation && staged_installation->digest) {
        checked = digest_still_standing(old_file, *staged_installation->digest);
    }
    verify_installed_file(checked, progress_callback, cancel_event);
    check_cancelled(cancel_event);
    if (zip_name) extract_archive(checked, progress_callback, cancel_event);
    finish_installation(progress_callback, cancel_event);
}

void Updater::make_backup(const ProgressCallback& progress_callback,
                          const CancelEvent* cancel_event) {
    const std::string backup = absolute_path(temp_old_file);
    check_cancelled(cancel_event);
    updater_log().debug(
        fmt::format("Path to the previous version executable file was determined: '{}'",
                    absolute_path(old_file)));
    if (exists_here(temp_old_file) && !_backup_created_for_update) {
        // A stale backup, or a link in its place, goes as it is; a link is never followed.
        platform::remove_file(temp_old_file);
        updater_log().debug(fmt::format("Deleted existing temporary file: '{}'", backup));
    }

    check_cancelled(cancel_event);
    // The journal comes before the first change; the backup is a second name of the target,
    // which stays in place until the new file is renamed over it. A staged installation goes on
    // under its own journal; its staged files are listed once they start to move.
    if (staged_installation && install_journal) {
        advance_install_journal(InstallJournal::replacing_executable);
    } else {
        install_journal = new_install_journal();
        write_journal(*install_journal);
    }
    test_point("journal_written");
    platform::link_or_copy(old_file, temp_old_file);
    _backup_created_for_update = true;
    test_point("backup_created");
    updater_log().debug(
        fmt::format("Created a backup of the executable file before the update: '{}'", backup));
    emit_step(progress_callback, steps::backup_created,
              "Created a backup of the executable file before the update");
}

void Updater::install_new_file(const std::string& local, const ProgressCallback& progress_callback,
                               const CancelEvent* cancel_event) {
    const std::string new_file =
        path_to_utf8(path_from_utf8(resources_directory()) / path_from_utf8(exe_name));
    updater_log().debug(fmt::format("Path to the temporary update file was determined: '{}'",
                                    absolute_path(new_file)));

    check_cancelled(cancel_event);
    if (staged_installation) {
        // Staged beside the target, flushed and verified there: one rename. Its digest stands
        // for the check after the rename only while the staged file is exactly as it was
        // verified, every fact looked at just before the rename (which changes its change time).
        StagedInstallation& staged = *staged_installation;
        if (staged.digest && !unchanged_since(staged.executable, *staged.digest)) {
            staged.digest.reset();
        }
        platform::rename_replacing(staged.executable, old_file);
        if (staged.download) {
            installed_download =
                InstalledDownload{*staged.download, platform::FileReader(old_file).facts()};
        }
    } else if (platform::install_file_durably(new_file, old_file)) {
        // Moved beside the target (copied where the two lie on different file systems), given
        // the target's permission bits, flushed and renamed over it: never a half-written
        // target, and the installed file has no other name, in the resources directory or
        // anywhere.
        installed_download = InstalledDownload{new_file, platform::FileReader(old_file).facts()};
    }
    test_point("new_file_installed");
    const std::string copied = fmt::format("Temporary file '{}' was copied to directory '{}'",
                                           new_file, absolute_path(local));
    updater_log().debug(copied);
    emit_step(progress_callback, steps::new_file_installed, copied);
}

bool Updater::installed_file_is_valid(std::optional<FileDigest>& checked,
                                      const CancelEvent* cancel_event) {
    const ExecutableFacts facts =
        read_executable_facts(old_file, cancel_event, checked ? &*checked : nullptr);
    checked = facts.read_as;
    return verify_executable(exe_signature, facts, base_name(old_file), cancel_event);
}

void Updater::verify_installed_file(std::optional<FileDigest>& checked,
                                    const ProgressCallback& progress_callback,
                                    const CancelEvent* cancel_event) {
    const std::string target = absolute_path(old_file);
    std::string installed_text;
    if (verification_enabled()) {
        updater_log().debug(fmt::format("Checking executable file integrity: '{}'", target));
        if (!installed_file_is_valid(checked, cancel_event)) {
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
}

void Updater::extract_archive(std::optional<FileDigest>& checked,
                              const ProgressCallback& progress_callback,
                              const CancelEvent* cancel_event) {
    if (verification_enabled() && !verified_archive) {
        throw KorvaneError(fmt::format("the archive '{}' was not verified", zip_path));
    }
    unzip_and_get_files(UpdaterLayout::application_directory(), cancel_event, progress_callback);
    test_point("archive_moved");
    // Nothing of the archive may have changed the verified executable.
    if (verification_enabled() && !installed_file_is_valid(checked, cancel_event)) {
        undo_installation(true);
        _backup_created_for_update = false;
        throw KorvaneError(
            fmt::format("The installed file '{}' was changed while the archive was extracted",
                        absolute_path(old_file)));
    }
    emit_step(progress_callback, steps::archive_extracted,
              fmt::format("ZIP archive '{}' was successfully extracted", zip_path));
}

void Updater::finish_installation(const ProgressCallback& progress_callback,
                                  const CancelEvent* cancel_event) {
    updater_log().info("Update installed");
    staged_installation.reset();
    verified_archive.reset();
    installed_download.reset();
    clear_update_resources();
    test_point("resources_removed");
    if (!zip_name) {
        check_cancelled(cancel_event);
        emit_step(progress_callback, steps::non_cancellable,
                  "The update can no longer be safely cancelled");
        advance_install_journal(InstallJournal::replacing_files);
        test_point("journal_finishing");
    }

    remove_installation_leftovers(*install_journal, system_install_files());
    test_point("leftovers_removed");
    _backup_created_for_update = false;
    updater_log().debug(
        fmt::format("Executable file backup '{}' deleted", absolute_path(temp_old_file)));
    remove_journal();
    install_journal.reset();
}

void Updater::undo_failed_attempt() {
    // Whatever this attempt changed goes back before anything else happens; what was staged goes
    // with the journal, and a later attempt installs from the downloads.
    give_back_staged_executable();
    const std::string target = absolute_path(old_file);
    const bool target_was_moved = _backup_created_for_update;
    try {
        return_installed_download();
        undo_installation(true);
        _backup_created_for_update = false;
        if (target_was_moved) {
            updater_log().info(
                fmt::format("Backup of file '{}' was put back after the failed attempt", target));
        }
    } catch (...) {
        updater_log().critical(
            fmt::format("Failed to undo the failed installation of '{}'", target),
            std::current_exception());
    }
}

}  // namespace korvane
