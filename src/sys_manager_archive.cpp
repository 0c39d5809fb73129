// Archive extraction into the application directory through a staging folder, the installation
// journal's bookkeeping, and the backup put back after a failure or a cancellation.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "about.h"
#include "formats/extraction_plan.h"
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

// The archive to extract: the very file that was verified, read through the handle its
// verification opened, and refused if anything changed it since; by its name only when it was
// never verified (verification off).
ZipArchive open_archive(const std::string& zip_path,
                        const std::optional<ResourceManagement::VerifiedArchive>& verified) {
    if (!verified) return open_zip_by_name(zip_path);
    platform::FileReader& file = *verified->file;
    // Its name given to another file leaves the bytes as they were but changes the change time:
    // the digest through the handle says whether the bytes are still the verified ones.
    if (file.facts() != verified->facts && sha256_from_start(file) != verified->digest) {
        throw KorvaneError(
            fmt::format("cannot open archive '{}': it was changed after its "
                        "verification",
                        zip_path));
    }
    return open_zip_from_file(file);
}

using ArchiveFolders = ResourceManagement::ArchiveFolders;

// The folder that holds the relative folder `folder`; empty at the top.
std::string_view parent_of(std::string_view folder) {
    const size_t end = folder.rfind(path_separator);
    return end == std::string_view::npos ? std::string_view() : folder.substr(0, end);
}

// The folders the plan's members need, looked at on disk, member by member in the archive's
// order: a refused member ends the extraction; every folder on a member's way must be missing or
// a real directory, since a link there (on Windows any reparse point) would take the member
// somewhere else and is never followed. Each folder is looked at once.
ArchiveFolders folders_on_disk(const ExtractionPlan& plan, const fs::path& root) {
    std::set<std::string, std::less<>> missing;
    std::set<std::string, std::less<>> present;
    for (size_t position = 0; position < plan.members.size(); ++position) {
        if (plan.members[position].refused) {
            throw KorvaneError(fmt::format("the archive member '{}' is refused: {}",
                                           plan.name(position), plan.refusal(position)));
        }
        for (const std::string_view folder : plan.folders_on_way(position)) {
            // The folders above one already seen were seen with it.
            if (missing.count(folder) || present.count(folder)) break;
            const fs::path at = root / path_from_utf8(folder);
            const std::string text = path_to_utf8(at);
            if (!exists_here(at)) {
                missing.emplace(folder);
                continue;
            }
            if (platform::is_link(text)) {
                throw KorvaneError(
                    fmt::format("the archive member '{}' is refused: '{}' on its way is a link",
                                plan.name(position), text));
            }
            if (!fs::is_directory(fs::symlink_status(at))) {
                throw KorvaneError(
                    fmt::format("'{}' is in the way of a directory of the archive", text));
            }
            present.emplace(folder);
        }
    }
    ArchiveFolders folders;
    // A missing folder in a missing folder goes with it.
    for (const std::string& folder : missing) {
        if (!missing.count(parent_of(folder))) folders.new_folders.push_back(folder);
    }
    folders.present_folders.assign(present.begin(), present.end());
    return folders;
}

// Whether the folders are still as they were found: the new ones missing, the others real
// directories. The application ran in between; it is all that needs looking at again, since
// nothing can be below a folder that does not exist.
bool folders_unchanged(const ArchiveFolders& folders, const fs::path& root) {
    for (const std::string& folder : folders.new_folders) {
        if (exists_here(root / path_from_utf8(folder))) return false;
    }
    for (const std::string& folder : folders.present_folders) {
        const fs::path at = root / path_from_utf8(folder);
        std::error_code ec;
        if (platform::is_link(path_to_utf8(at)) || !fs::is_directory(fs::symlink_status(at, ec))) {
            return false;
        }
    }
    return true;
}

// The new folder (its place in the sorted `new_folders`) that the relative path `relative`
// lies in; none for a path whose folders were present.
std::optional<size_t> new_folder_of(std::string_view relative,
                                    const std::vector<std::string>& new_folders) {
    for (size_t end = relative.find(path_separator); end != std::string_view::npos;
         end = relative.find(path_separator, end + 1)) {
        const std::string_view folder = relative.substr(0, end);
        const auto it =
            std::lower_bound(new_folders.begin(), new_folders.end(), folder,
                             [](const std::string& a, std::string_view b) { return a < b; });
        if (it != new_folders.end() && *it == folder) {
            return static_cast<size_t>(it - new_folders.begin());
        }
    }
    return std::nullopt;
}

// The name of the new folder at `index` in the staging folder; never a number, as the staged
// files' names are.
std::string staged_folder_name(size_t index) { return "d" + std::to_string(index); }

// Whether a file stands where the member goes; a directory there refuses the archive.
bool replaces_a_file(const ExtractionPlan& plan, size_t position, const std::string& path) {
    const fs::path destination = path_from_utf8(path);
    if (!exists_here(destination)) return false;
    if (fs::is_directory(fs::symlink_status(destination))) {
        throw KorvaneError(fmt::format("the archive member '{}' would replace the directory '{}'",
                                       plan.name(position), path));
    }
    return true;
}

// The staged files' names in the staging and kept folders: their places in the plan's files.
std::string staged_name(size_t file) { return std::to_string(file); }

// Where the member at `position` is staged: below its new folder's staged tree, at the same
// place, or directly in the staging folder under staged_name(file) when its folders exist.
fs::path staged_place(const ExtractionPlan& plan, size_t position, std::optional<size_t> file,
                      const ArchiveFolders& folders, const fs::path& staging) {
    const std::string_view relative = plan.relative(position);
    const auto folder = new_folder_of(relative, folders.new_folders);
    if (!folder) return staging / staged_name(*file);
    const std::string_view below = relative.substr(folders.new_folders[*folder].size() + 1);
    return staging / staged_folder_name(*folder) / path_from_utf8(std::string(below));
}

// Makes the staged trees of the new folders, with the folder members inside them, so that even
// an empty folder of the archive moves in with its tree.
void make_staged_trees(const ExtractionPlan& plan, const ArchiveFolders& folders,
                       const fs::path& staging) {
    for (size_t i = 0; i < folders.new_folders.size(); ++i) {
        platform::make_real_directory(path_to_utf8(staging / staged_folder_name(i)));
    }
    for (size_t position = 0; position < plan.members.size(); ++position) {
        const PlannedMember& member = plan.members[position];
        if (!member.directory || member.refused) continue;
        const std::string relative(plan.relative(position));
        if (std::binary_search(folders.new_folders.begin(), folders.new_folders.end(), relative)) {
            continue;
        }
        if (!new_folder_of(relative, folders.new_folders)) continue;
        // A folder member's place is the folder itself.
        platform::make_real_directory(
            path_to_utf8(staged_place(plan, position, std::nullopt, folders, staging)));
    }
}

// Writes each file of the plan into the staging folder of `journal` (staged_place). Each file
// only starts its write-back as it closes: the caller flushes the file system once for all of
// them.
void write_planned_files(zip_t* archive, const std::string& zip_path, const ExtractionPlan& plan,
                         const ArchiveFolders& folders, const InstallJournal& journal,
                         const CancelEvent* cancel_event) {
    std::vector<char> buffer(1 << 16);
    const fs::path staging = path_from_utf8(journal.staging);
    make_staged_trees(plan, folders, staging);
    std::set<fs::path> made;  // folders made in the staged trees
    for (size_t i = 0; i < plan.files.size(); ++i) {
        check_cancelled(cancel_event);
        const size_t position = plan.files[i];
        ZipMemberReader source(archive, plan.members[position].index,
                               std::string(plan.name(position)), zip_path);
        const fs::path place = staged_place(plan, position, i, folders, staging);
        if (place.parent_path() != staging && made.insert(place.parent_path()).second) {
            platform::make_real_directory(path_to_utf8(place.parent_path()));
        }
        platform::NewFile out(path_to_utf8(place));
        while (const size_t got = source.read(buffer.data(), buffer.size())) {
            out.write(buffer.data(), got);
        }
        out.finish(platform::NewFile::Flush::later);
    }
}

// Records the staged members in `journal`: each new folder once, with where it goes below
// `root` and its staged tree; each other file with where it goes, its names in the staging and
// kept folders, and whether it replaces a file there now.
void record_staged_files(const ExtractionPlan& plan, const ArchiveFolders& folders,
                         const fs::path& root, InstallJournal& journal) {
    journal.folders.clear();
    for (size_t i = 0; i < folders.new_folders.size(); ++i) {
        journal.folders.push_back(
            {path_to_utf8(root / path_from_utf8(folders.new_folders[i])), staged_folder_name(i)});
    }
    journal.files.clear();
    for (size_t i = 0; i < plan.files.size(); ++i) {
        const size_t position = plan.files[i];
        if (new_folder_of(plan.relative(position), folders.new_folders)) continue;
        JournalFile file;
        file.path = path_to_utf8(root / path_from_utf8(plan.relative(position)));
        file.staged_name = staged_name(i);
        file.kept_name = file.staged_name;
        file.had_old = replaces_a_file(plan, position, file.path);
        journal.files.push_back(std::move(file));
    }
}

// Stages every file of the plan into the staging folder and records them in `journal`: the
// archive is closed once they are written, so that its directory is gone before the journal
// lists the files, and one flush of the file system follows for all of them.
void stage_planned_files(std::optional<ZipArchive>& archive, const std::string& zip_path,
                         const ExtractionPlan& plan, const ArchiveFolders& folders,
                         const fs::path& root, InstallJournal& journal,
                         const CancelEvent* cancel_event) {
    write_planned_files(archive->get(), zip_path, plan, folders, journal, cancel_event);
    archive.reset();
    platform::flush_file_system_of(journal.staging);
    record_staged_files(plan, folders, root, journal);
}

ExtractionPlan plan_archive(zip_t* archive, const std::string& zip_path,
                            const std::string& exe_name) {
    const std::string updater_directory = base_name(about::work_directory());
    return plan_extraction(zip_member_names(archive, zip_path), [&](const std::string& relative) {
        return refused_member_reason(relative, exe_name, updater_directory);
    });
}

// The names of the plan's members that are files (whose names do not end in "/"), for the log.
std::vector<std::string> file_names(const ExtractionPlan& plan) {
    std::vector<std::string> files;
    for (size_t i = 0; i < plan.names.size(); ++i) {
        const std::string_view name = plan.names[i];
        if (name.empty() || name.back() != '/') files.emplace_back(name);
    }
    return files;
}

// The plan of the members staged before the application stopped, while their folders are as
// they were then; otherwise the plan of the verified archive, opened into `archive` for the
// staging, with its folders looked at now.
ExtractionPlan plan_to_extract(std::optional<ResourceManagement::StagedInstallation>& staged,
                               std::optional<ZipArchive>& archive, const std::string& zip_path,
                               const std::optional<ResourceManagement::VerifiedArchive>& verified,
                               const std::string& exe_name, const fs::path& root,
                               ArchiveFolders& folders) {
    if (staged && staged->archive) {
        ExtractionPlan plan = std::move(*staged->archive);
        staged->archive.reset();
        if (folders_unchanged(staged->folders, root)) {
            folders = std::move(staged->folders);
            return plan;
        }
        updater_log().debug(
            "The application changed the folders of the staged archive members; they are "
            "staged again");
    }
    archive.emplace(open_archive(zip_path, verified));
    ExtractionPlan plan = plan_archive(archive->get(), zip_path, exe_name);
    folders = folders_on_disk(plan, root);
    return plan;
}

// Stages every file of the plan afresh beside the application's files, on the same file system,
// so that each one, or each new folder, moves into place in one rename.
void stage_from_archive(std::optional<ZipArchive>& archive, const std::string& zip_path,
                        const ExtractionPlan& plan, const ArchiveFolders& folders,
                        const fs::path& root, InstallJournal& journal) {
    journal.files.clear();
    journal.folders.clear();
    platform::remove_tree(journal.staging);
    platform::remove_tree(journal.kept);
    platform::make_real_directory(journal.staging);
    platform::make_real_directory(journal.kept);
    stage_planned_files(archive, zip_path, plan, folders, root, journal, nullptr);
}

// Which of the files staged earlier replace a file now: the application may have made or
// removed files since.
void note_replaced_files(const ExtractionPlan& plan, InstallJournal& journal) {
    for (JournalFile& file : journal.files) {
        const size_t position = plan.files[std::stoul(file.staged_name)];
        file.had_old = replaces_a_file(plan, position, file.path);
    }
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
    RollBack done;
    if (restore_target) {
        done = roll_back_installation(*install_journal, system_install_files());
        remove_journal();
        install_journal.reset();
    } else {
        const bool listed = !install_journal->files.empty();
        done = roll_back_files(*install_journal, system_install_files());
        if (listed && done.put_back == 0 && done.removed == 0) {
            updater_log().info(
                "None of the archive's files had been moved into place; the application's files "
                "are as they were and nothing had to be put back");
        }
        install_journal->files.clear();
        install_journal->folders.clear();
        install_journal->directories.clear();
    }
    for (const std::string& folder : done.left) {
        updater_log().warning(fmt::format(
            "The folder '{}' could not be removed yet: another program holds a file in it; the "
            "application's files are as they were, and the next update removes it",
            folder));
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
        if (staged_installation) {
            discard_staged_installation();
            return true;
        }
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
        std::optional<ZipArchive> archive;
        // Every member is weighed before anything is written; the application ran until now,
        // so the folders are looked at again even where the members were staged earlier.
        const fs::path root = path_from_utf8(absolute_path(extract_path));
        ArchiveFolders folders;
        const ExtractionPlan plan = plan_to_extract(staged_installation, archive, zip_path,
                                                    verified_archive, exe_name, root, folders);
        zip_files_list = file_names(plan);
        if (updater_log().logs(LogLevel::debug)) {
            updater_log().debug(
                fmt::format("File list read from the archive: '{}'", list_text(zip_files_list)));
        }
        check_cancelled(cancel_event);
        emit_step(progress_callback, steps::non_cancellable,
                  "The update can no longer be safely cancelled");

        InstallJournal& journal = *install_journal;
        journal.directories.clear();
        if (archive) {
            stage_from_archive(archive, zip_path, plan, folders, root, journal);
        } else {
            note_replaced_files(plan, journal);
        }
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

namespace korvane {

void ResourceManagement::stage_archive_early(const std::string& extract_path,
                                             const CancelEvent* cancel_event) {
    std::optional<ZipArchive> archive(open_archive(zip_path, verified_archive));
    ExtractionPlan plan = plan_archive(archive->get(), zip_path, exe_name);
    const fs::path root = path_from_utf8(absolute_path(extract_path));
    // A refused member or a link ends it here.
    ArchiveFolders folders = folders_on_disk(plan, root);
    InstallJournal& journal = *install_journal;
    journal.files.clear();
    journal.folders.clear();
    platform::remove_tree(journal.kept);
    platform::make_real_directory(journal.kept);
    stage_planned_files(archive, zip_path, plan, folders, root, journal, cancel_event);
    staged_installation->folders = std::move(folders);
    staged_installation->archive = std::move(plan);
}

void ResourceManagement::give_back_staged_executable() noexcept {
    if (!staged_installation) return;
    const StagedInstallation staged = std::move(*staged_installation);
    staged_installation.reset();
    try {
        if (staged.download && exists_here(staged.executable)) {
            platform::rename_replacing(staged.executable, *staged.download);
        }
    } catch (...) {
        // The download is fetched again by the next run.
    }
}

void ResourceManagement::discard_staged_installation() noexcept {
    if (!staged_installation) return;
    give_back_staged_executable();
    if (!install_journal) return;
    try {
        // Still the staged phase: a crash here is undone the same way by the next run, and the
        // backup, which only the installation makes, is never touched.
        roll_back_files(*install_journal, system_install_files());
        remove_journal();
        install_journal.reset();
        updater_log().debug("The staged installation was removed");
    } catch (...) {
        updater_log().warning(
            "The staged installation could not be removed; the next run removes it",
            std::current_exception());
    }
}

}  // namespace korvane
