// The installation journal: a durable record, kept in the updater directory while an installation
// changes the application directory, from which a later run finishes or undoes what a crash
// interrupted, so that the application directory is always wholly old or wholly new.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configs.h"

namespace korvane {

// One archive member on its way into the application directory. An archive may hold a hundred
// thousand members: the staged and kept files are named within their folders, whose paths the
// journal holds once (InstallJournal::staged_path, kept_path).
struct JournalFile {
    std::string path;         // where it goes (absolute)
    std::string staged_name;  // the new content, in the staging folder beside the application
    std::string kept_name;    // the file it replaces, in the kept folder until the end
    bool had_old = false;     // something was at `path` before the installation
};

// A folder of the archive that was missing from the application directory: staged whole, with
// everything below it, as a folder of its own in the staging folder, and moved into place (or
// back) in one rename. None of its files is named on its own.
struct JournalFolder {
    std::string path;         // where it goes (absolute); nothing was there before
    std::string staged_name;  // the staged tree, in the staging folder
};

// What an installation is doing, written before each change it cannot take back in one step.
struct InstallJournal {
    // The phases: the new executable and the members are staged while the application still runs,
    // nothing of it is touched (undo: the staging goes); the executable is being replaced (undo:
    // the backup goes back); the verified executable is in place and every member is staged
    // (finish: the staged files move in); a failure is being undone (undo).
    static constexpr const char* staged = "staged";
    static constexpr const char* replacing_executable = "replacing_executable";
    static constexpr const char* replacing_files = "replacing_files";
    static constexpr const char* rolling_back = "rolling_back";

    std::string phase = replacing_executable;
    std::string target;                    // the target executable (absolute)
    std::string backup;                    // its backup, a second name of the previous executable
    std::string staging;                   // folder of the staged members
    std::string kept;                      // folder of the replaced files
    std::vector<std::string> directories;  // made for the members, parents first
    std::vector<JournalFolder> folders;    // new folders moved in whole
    std::vector<JournalFile> files;        // members moved one by one, into folders that exist

    // The files the record lists: none before the phase in which they start to move, since
    // until then whatever is staged goes with the staging and kept folders, and an archive of a
    // hundred thousand members then costs the record nothing.
    const std::vector<JournalFile>& listed_files() const;
    // The new folders the record lists: none before their phase either.
    const std::vector<JournalFolder>& listed_folders() const;

    std::string staged_path(const JournalFile& file) const;
    std::string staged_path(const JournalFolder& folder) const;
    std::string kept_path(const JournalFile& file) const;

    Json to_json() const;
    // The record as JSON text, handed to `sink` in pieces of about 1 MiB straight from the
    // fields: the same record as to_json, without a tree or a whole text of it in memory (a
    // journal names every member of the archive).
    void write_text(const std::function<void(std::string_view)>& sink) const;
    std::string to_text() const;  // the whole text at once
    // Throws KorvaneError for a record that is not a journal, or that names a staged or kept
    // file outside its folder.
    static InstallJournal from_json(const Json& record);
};

// The file operations the journal's steps are made of, so that the decisions can be tried on a
// file system held in memory. Paths are absolute; links are never followed.
class InstallFiles {
  public:
    virtual ~InstallFiles() = default;
    virtual bool exists(const std::string& path) = 0;
    // Atomic rename replacing `to`. A rename between two names of one file changes nothing. It
    // may reach the disk only with the next flush of its directory (flush_directory).
    virtual void rename(const std::string& from, const std::string& to) = 0;
    // Atomic rename of the folder `from`, with everything below it, to `to`, where nothing is;
    // flushed as rename is.
    virtual void move_folder(const std::string& from, const std::string& to) = 0;
    // Makes `copy` a second name (or a whole copy) of `existing`; flushed as rename is.
    virtual void keep(const std::string& existing, const std::string& copy) = 0;
    // Waits until the renames and names made in `directory` are on disk.
    virtual void flush_directory(const std::string& directory) = 0;
    // Removes a file or an empty directory; nothing when missing.
    virtual void remove(const std::string& path) = 0;
    virtual void remove_tree(const std::string& path) = 0;
    // Removes a tree that is only a leftover, without waiting for a file another program holds;
    // false when something stayed. Never throws.
    virtual bool remove_leftover_tree(const std::string& path) noexcept {
        try {
            remove_tree(path);
            return true;
        } catch (...) {
            return false;
        }
    }
    virtual void make_directory(const std::string& path) = 0;
    // True when `path` is a directory with nothing in it.
    virtual bool is_empty_directory(const std::string& path) = 0;
};

// The real file system, through the platform layer.
InstallFiles& system_install_files();

// Moves every new folder still staged into place in one rename each, and every member still
// staged, keeping what it replaces, then flushes every directory it changed once; idempotent.
void move_staged_files_into_place(const InstallJournal& journal, InstallFiles& files);

// What a roll-back did to the application directory, and what it left.
struct RollBack {
    std::size_t put_back = 0;  // replaced files renamed back into place
    std::size_t removed = 0;   // added files removed, new folders moved back
    // The staging or kept folder where it could not be removed yet: another program holds a file
    // in it (a second name of a file that was never moved stays in the kept folder). The
    // application's own files are as before; the next installation removes these.
    std::vector<std::string> left;
};

// Undoes what the archive changed: replaced files put back, added files and made directories
// removed, new folders moved back into the staging folder in one rename each, and the staged and
// kept folders removed (remove_leftover_tree: never waited for); idempotent.
RollBack roll_back_files(const InstallJournal& journal, InstallFiles& files);

// Undoes the whole installation: roll_back_files, then the backup renamed over the target;
// idempotent.
RollBack roll_back_installation(const InstallJournal& journal, InstallFiles& files);

// Removes the backup, the staged and the kept files of a finished installation.
void remove_installation_leftovers(const InstallJournal& journal, InstallFiles& files);

// Finishes (phase replacing_files) or undoes (the other phases; for staged, only the staging
// goes, the backup is never touched) the installation that `journal` describes. Returns the WARNING
// lines that say what was found and done.
std::vector<std::string> recover_installation(const InstallJournal& journal, InstallFiles& files);

// Why `journal` does not describe what an installation of the configured target writes, or none
// when it does. `expected` is the journal that an installation starts with (new_install_journal):
// target, backup, staging and kept folders must be exactly its own; every other path must lie
// below the application directory (the target's directory) once "." and ".." are folded, with
// no link among its folders below the application directory, be a file an archive member may
// be (refused_member_reason), and each staged and kept file must be a file of its folder (a name
// of its own, no link for the folder).
std::optional<std::string> journal_problem(const InstallJournal& journal,
                                           const InstallJournal& expected,
                                           const std::string& exe_name,
                                           const std::string& updater_directory_name);

// The journal file: install_journal.json in the working directory captured at start.
std::string journal_path();

// Writes the journal durably: a new temporary file (never opened through a link found at its
// name), flushed and renamed into place. Throws KorvaneError.
void write_journal(const InstallJournal& journal);

// The journal left by an earlier run; none when nothing is at its place. Reads without following
// a link. Throws KorvaneError saying what is wrong when something is there that is not a journal
// (a link, a directory, an empty, truncated or unknown record).
std::optional<InstallJournal> read_journal();

// Moves whatever is at the journal's place (a link as a link, a directory as it is) to a new name
// beside it, "install_journal.json.rejected-<local time>", and returns that name; where it cannot
// be moved, removes it (never through a link) and returns none. Throws KorvaneError when neither
// works.
std::optional<std::string> set_aside_journal();

// Removes the journal durably; nothing when there is none.
void remove_journal();

}  // namespace korvane
