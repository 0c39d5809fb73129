// The installation journal: its record, its file and the steps that finish or undo an
// installation.
#include "sys_manager_journal.h"

#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "about.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "support/errors.h"
#include "support/paths.h"
#include "sys_manager_layout.h"

namespace korvane {
namespace {

// Carries an installation through its journal: the record is written and read as JSON, checked
// against the expected paths, and then used to finish or undo the moves. The steps reach the disk
// through InstallFiles, which this class maps to the platform layer. Progress is not stored per
// file: a staged name that still exists means that its move has not happened, which lets the steps
// be repeated after a crash. The renames used here are batched, so they count as durable only
// after flush_directory, and the steps flush before they delete the staging and kept folders.
class SystemInstallFiles : public InstallFiles {
  public:
    bool exists(const std::string& path) override {
        std::error_code ec;
        // The status is that of the link itself, so a link whose target is missing still counts as
        // existing.
        return fs::exists(fs::symlink_status(path_from_utf8(path), ec));
    }
    void rename(const std::string& from, const std::string& to) override {
        platform::rename_in_batch(from, to);
    }
    void move_folder(const std::string& from, const std::string& to) override {
        platform::rename_folder_in_batch(from, to);
    }
    void keep(const std::string& existing, const std::string& copy) override {
        platform::link_in_batch(existing, copy);
    }
    void flush_directory(const std::string& directory) override {
        platform::sync_directory(directory);
    }
    void remove(const std::string& path) override { platform::remove_file(path); }
    void remove_tree(const std::string& path) override { platform::remove_tree(path); }
    bool remove_leftover_tree(const std::string& path) noexcept override {
        return platform::remove_tree_now(path);
    }
    void make_directory(const std::string& path) override { platform::make_real_directory(path); }
    bool is_empty_directory(const std::string& path) override {
        std::error_code ec;
        // The type is asked without following links, so a link to an empty directory gives false.
        // An error also gives false, which keeps the roll-back from removing a directory it could
        // not look into.
        return fs::is_directory(fs::symlink_status(path_from_utf8(path), ec)) &&
               fs::is_empty(path_from_utf8(path), ec) && !ec;
    }
};

// A journal is a few lines per archive member; anything larger is not one.
constexpr std::uint64_t kJournalMaxBytes = 64u << 20;

// A missing key and a value of another type end in the same error; an empty text is accepted.
std::string text_field(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) {
        throw KorvaneError(fmt::format("the journal has no text '{}'", key));
    }
    return it->get<std::string>();
}

const Json& list_field(const Json& record, const char* key) {
    // Static because a reference to it is returned. A missing list reads as empty, while a value
    // that is not a list throws.
    static const Json empty = Json::array();
    auto it = record.find(key);
    if (it == record.end()) return empty;
    if (!it->is_array()) throw KorvaneError(fmt::format("the journal's '{}' is not a list", key));
    return *it;
}

// The name of the file `path` within `folder`, when `path` lies directly in it.
std::string name_in_folder(const std::string& path, const std::string& folder) {
    // The parts are compared as text, so the folder must be spelled just as the journal spells it
    // elsewhere.
    if (directory_part(path) != folder) {
        throw KorvaneError(fmt::format("'{}' is not a file of the folder '{}'", path, folder));
    }
    return base_name(path);
}

// `path` relative to `root` with "/" between its parts, when `path` is absolute and lies below
// `root` once "." and ".." are folded; none otherwise. No link is followed.
std::optional<std::string> path_below(const std::string& path, const std::string& root) {
    const fs::path written = path_from_utf8(path);
    if (!written.is_absolute()) return std::nullopt;
    const fs::path folded = path_from_utf8(absolute_path(written, written));
    const fs::path relative = folded.lexically_relative(
        path_from_utf8(absolute_path(path_from_utf8(root), path_from_utf8(root))));
    // With the root /opt/app, /opt/app/lib/x gives "lib/x", /opt/app itself gives "." and
    // /opt/other/x gives "../other/x"; the last two are refused. An empty result means that no
    // relative path exists between the two.
    if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
    return path_to_utf8(relative.generic_u8string());
}

// The first folder of `relative` below `root`, short of its last part, that is a link.
std::optional<std::string> linked_folder(const std::string& root, const std::string& relative) {
    fs::path at = path_from_utf8(root);
    const fs::path parts = path_from_utf8(relative);
    // The loop stops before the last part: for "a/b/c" it looks at a and a/b below the root, but
    // not at c, which is the entry to be written and not a folder on the way to it.
    for (auto it = parts.begin(); it != parts.end() && std::next(it) != parts.end(); ++it) {
        at /= *it;
        if (platform::is_link(path_to_utf8(at))) return path_to_utf8(at);
    }
    return std::nullopt;
}

// Flushes, once each, the directories the journal's renames change: those of the target, of every
// file and of every made directory, and the staging and kept folders.
void flush_changed_directories(const InstallJournal& journal, InstallFiles& files) {
    // The set keeps a directory that holds thousands of changed files from being flushed more than
    // once.
    std::set<std::string> directories{directory_part(journal.target), journal.staging,
                                      journal.kept};
    for (const auto& file : journal.files) directories.insert(directory_part(file.path));
    for (const auto& folder : journal.folders) directories.insert(directory_part(folder.path));
    for (const auto& directory : journal.directories) {
        directories.insert(directory_part(directory));
    }
    for (const auto& directory : directories) {
        // A roll-back may have removed a made directory before this runs. Its parent is in the set
        // too, so the removal itself is still flushed.
        if (files.exists(directory)) files.flush_directory(directory);
    }
}

}  // namespace

std::string InstallJournal::staged_path(const JournalFile& file) const {
    return path_to_utf8(path_from_utf8(staging) / path_from_utf8(file.staged_name));
}

std::string InstallJournal::kept_path(const JournalFile& file) const {
    return path_to_utf8(path_from_utf8(kept) / path_from_utf8(file.kept_name));
}

std::string InstallJournal::staged_path(const JournalFolder& folder) const {
    return path_to_utf8(path_from_utf8(staging) / path_from_utf8(folder.staged_name));
}

const std::vector<JournalFolder>& InstallJournal::listed_folders() const {
    // Static because the function returns a reference, which must outlive the call.
    static const std::vector<JournalFolder> none;
    // The lists appear in replacing_files and rolling_back only. A journal read back from an
    // earlier phase therefore has none, and undoing it rests on removing the staging and kept
    // folders.
    return phase == staged || phase == replacing_executable ? none : folders;
}

const std::vector<JournalFile>& InstallJournal::listed_files() const {
    static const std::vector<JournalFile> none;
    return phase == staged || phase == replacing_executable ? none : files;
}

// Staged and kept names are written as full paths, which from_json splits into names again. A
// field added here has to be added to write_text as well, since write_journal uses only that one.
Json InstallJournal::to_json() const {
    Json record = Json::object();
    record["phase"] = phase;
    record["target"] = target;
    record["backup"] = backup;
    record["staging"] = staging;
    record["kept"] = kept;
    record["directories"] = directories;
    Json moved = Json::array();
    for (const auto& folder : listed_folders()) {
        moved.push_back(Json{{"path", folder.path}, {"staged", staged_path(folder)}});
    }
    record["folders"] = moved;
    Json list = Json::array();
    for (const auto& file : listed_files()) {
        list.push_back(Json{{"path", file.path},
                            {"staged", staged_path(file)},
                            {"kept", kept_path(file)},
                            {"had_old", file.had_old}});
    }
    record["files"] = list;
    return record;
}

void InstallJournal::write_text(const std::function<void(std::string_view)>& sink) const {
    constexpr size_t kPiece = size_t{1} << 20;
    std::string text;
    // The room above one piece lets the entry that crosses the limit usually fit without a
    // reallocation.
    text.reserve(kPiece + 4096);
    const auto flush_if_full = [&] {
        // Called after a complete entry, so a piece passes the limit by at most the text added
        // since the last check. The sink must be done with the text when it returns, because the
        // buffer is cleared and used again.
        if (text.size() < kPiece) return;
        sink(text);
        text.clear();
    };
    // The JSON library does the quoting, so backslashes and quotes in a path are escaped as
    // from_json expects.
    const auto quoted = [&text](const std::string& value) { text += Json(value).dump(); };
    const auto field = [&](const char* key, const std::string& value) {
        text += fmt::format("    \"{}\": ", key);
        quoted(value);
        text += ",\n";
    };
    text += "{\n";
    field("phase", phase);
    field("target", target);
    field("backup", backup);
    field("staging", staging);
    field("kept", kept);
    text += "    \"directories\": [";
    for (size_t i = 0; i < directories.size(); ++i) {
        // The separator goes before each entry but the first, which leaves no comma after the last
        // one.
        text += i ? ",\n        " : "\n        ";
        quoted(directories[i]);
        flush_if_full();
    }
    // An empty list closes on the line that opened it, as "[],".
    text += directories.empty() ? "],\n" : "\n    ],\n";
    const std::vector<JournalFolder>& folders_listed = listed_folders();
    text += "    \"folders\": [";
    for (size_t i = 0; i < folders_listed.size(); ++i) {
        text += i ? ",\n        {\"path\": " : "\n        {\"path\": ";
        quoted(folders_listed[i].path);
        text += ", \"staged\": ";
        quoted(staged_path(folders_listed[i]));
        text += "}";
        flush_if_full();
    }
    text += folders_listed.empty() ? "],\n" : "\n    ],\n";
    const std::vector<JournalFile>& listed = listed_files();
    text += "    \"files\": [";
    for (size_t i = 0; i < listed.size(); ++i) {
        const JournalFile& file = listed[i];
        text += i ? ",\n        {\"path\": " : "\n        {\"path\": ";
        quoted(file.path);
        text += ", \"staged\": ";
        quoted(staged_path(file));
        text += ", \"kept\": ";
        quoted(kept_path(file));
        text += file.had_old ? ", \"had_old\": true}" : ", \"had_old\": false}";
        flush_if_full();
    }
    // The last member of the object, hence no comma after its bracket in either form.
    text += listed.empty() ? "]\n}" : "\n    ]\n}";
    // Hands over what is left below the limit. It is never empty, since the closing bracket has
    // just been added.
    sink(text);
}

std::string InstallJournal::to_text() const {
    std::string text;
    write_text([&text](std::string_view piece) { text += piece; });
    return text;
}

std::optional<std::string> journal_problem(const InstallJournal& journal,
                                           const InstallJournal& expected,
                                           const std::string& exe_name,
                                           const std::string& updater_directory_name) {
    // Holds references to the strings of both journals, so nothing is copied; the table must not
    // outlive this call.
    const struct {
        const char* role;
        const std::string& found;
        const std::string& wanted;
    } fixed[] = {{"target", journal.target, expected.target},
                 {"backup", journal.backup, expected.backup},
                 {"staging folder", journal.staging, expected.staging},
                 {"kept folder", journal.kept, expected.kept}};
    // Once this loop has passed, the journal's staging and kept folders equal the expected ones,
    // and the checks below can measure names against them.
    for (const auto& entry : fixed) {
        if (entry.found != entry.wanted) {
            return fmt::format("its {} is '{}', not '{}'", entry.role, entry.found, entry.wanted);
        }
    }
    const std::string application = directory_part(expected.target);
    // Gives the reason for refusing a path, or none. The position comes first because the link and
    // member checks need the relative path it yields.
    auto outside = [&](const std::string& path) -> std::optional<std::string> {
        const auto relative = path_below(path, application);
        if (!relative) {
            return fmt::format("'{}' is not inside the application directory '{}'", path,
                               application);
        }
        if (auto link = linked_folder(application, *relative)) {
            return fmt::format("'{}' lies behind the link '{}'", path, *link);
        }
        if (auto reason = refused_member_reason(*relative, exe_name, updater_directory_name)) {
            return fmt::format("'{}' is not a file an installation writes: {}", path, *reason);
        }
        return std::nullopt;
    };
    auto not_a_file_of = [&](const std::string& name,
                             const std::string& folder) -> std::optional<std::string> {
        // A staged or kept name must be a single plain part. An empty name or "." would mean the
        // folder itself, and ".." or a separator would lead out of it. A linked folder is refused
        // as well, since its files would lie elsewhere.
        if (name.empty() || name == "." || name == ".." ||
            name.find_first_of(path_separators) != std::string::npos || platform::is_link(folder)) {
            return fmt::format("'{}' is not a file of the folder '{}'",
                               path_to_utf8(path_from_utf8(folder) / path_from_utf8(name)), folder);
        }
        return std::nullopt;
    };
    for (const auto& directory : journal.directories) {
        if (auto problem = outside(directory)) return problem;
    }
    for (const auto& folder : journal.folders) {
        if (auto problem = outside(folder.path)) return problem;
        // Has a value here, because outside() has just returned no problem for the same path.
        const auto relative = path_below(folder.path, application);
        // A folder moves with everything below it, so it has to pass this rule in addition to the
        // one for members.
        if (auto reason = refused_folder_reason(*relative, exe_name, updater_directory_name)) {
            return fmt::format("'{}' is not a folder an installation moves in: {}", folder.path,
                               *reason);
        }
        if (auto problem = not_a_file_of(folder.staged_name, journal.staging)) return problem;
    }
    for (const auto& file : journal.files) {
        if (auto problem = outside(file.path)) return problem;
        if (auto problem = not_a_file_of(file.staged_name, journal.staging)) return problem;
        if (auto problem = not_a_file_of(file.kept_name, journal.kept)) return problem;
    }
    return std::nullopt;
}

InstallJournal InstallJournal::from_json(const Json& record) {
    if (!record.is_object()) throw KorvaneError("the journal is not a JSON object");
    InstallJournal journal;
    journal.phase = text_field(record, "phase");
    // An unknown phase must stop here: recover_installation treats whatever is neither
    // replacing_files nor staged as an installation to roll back.
    if (journal.phase != staged && journal.phase != replacing_executable &&
        journal.phase != replacing_files && journal.phase != rolling_back) {
        throw KorvaneError(fmt::format("the journal names an unknown phase '{}'", journal.phase));
    }
    journal.target = text_field(record, "target");
    journal.backup = text_field(record, "backup");
    // The staging and kept folders are read before the lists, whose entries are checked against
    // them.
    journal.staging = text_field(record, "staging");
    journal.kept = text_field(record, "kept");
    for (const auto& directory : list_field(record, "directories")) {
        if (!directory.is_string()) throw KorvaneError("the journal names a directory wrongly");
        journal.directories.push_back(directory.get<std::string>());
    }
    // Journals of earlier updaters name no folders.
    for (const auto& entry : list_field(record, "folders")) {
        if (!entry.is_object()) throw KorvaneError("the journal names a folder wrongly");
        JournalFolder folder;
        folder.path = text_field(entry, "path");
        // Only the name is stored: with the staging folder /opt/s, "/opt/s/12" becomes "12", and
        // staged_path puts the two together again.
        folder.staged_name = name_in_folder(text_field(entry, "staged"), journal.staging);
        journal.folders.push_back(std::move(folder));
    }
    for (const auto& entry : list_field(record, "files")) {
        if (!entry.is_object()) throw KorvaneError("the journal names a file wrongly");
        JournalFile file;
        file.path = text_field(entry, "path");
        file.staged_name = name_in_folder(text_field(entry, "staged"), journal.staging);
        file.kept_name = name_in_folder(text_field(entry, "kept"), journal.kept);
        auto had_old = entry.find("had_old");
        // A missing or non-boolean value reads as false, meaning that nothing was at the path
        // before.
        file.had_old = had_old != entry.end() && had_old->is_boolean() && had_old->get<bool>();
        journal.files.push_back(std::move(file));
    }
    return journal;
}

InstallFiles& system_install_files() {
    // One object without state serves all callers; it is created at the first call.
    static SystemInstallFiles files;
    return files;
}

void move_staged_files_into_place(const InstallJournal& journal, InstallFiles& files) {
    // Parents come first in the list, so each directory finds its parent made. Directories and
    // folders precede the files, which are renamed into them.
    for (const auto& directory : journal.directories) {
        if (!files.exists(directory)) files.make_directory(directory);
    }
    for (const auto& folder : journal.folders) {
        // A staged folder that is gone has been moved into place already.
        const std::string staged = journal.staged_path(folder);
        if (files.exists(staged)) files.move_folder(staged, folder.path);
    }
    for (const auto& file : journal.files) {
        // A staged file that is gone has been renamed into place already.
        const std::string staged = journal.staged_path(file);
        if (!files.exists(staged)) continue;
        if (file.had_old) {
            const std::string kept = journal.kept_path(file);
            // After a crash between keep and rename, the kept name exists while the staged file is
            // still there. The old file already has its second name then, so only the rename
            // remains to be done.
            if (!files.exists(kept)) files.keep(file.path, kept);
        }
        // Comes after keep: the rename replaces the old content, which from then on is reachable
        // only by its kept name.
        files.rename(staged, file.path);
    }
    // Must precede the removal of the staging and kept folders, which recover_installation does
    // next; otherwise the old files could go before the new names are on disk.
    flush_changed_directories(journal, files);
}

RollBack roll_back_files(const InstallJournal& journal, InstallFiles& files) {
    RollBack done;
    // Undoes the moves in reverse. Take three files of which the first two were moved, the first
    // being new and the second replacing an old one: the third is skipped, the second is put back
    // from its kept name and the first is removed, giving put_back 1 and removed 1.
    for (auto it = journal.files.rbegin(); it != journal.files.rend(); ++it) {
        const JournalFile& file = *it;
        const std::string staged = journal.staged_path(file);
        const std::string kept = journal.kept_path(file);
        if (files.exists(staged)) {
            // Never moved in: what is at the path is still the old file, and its kept name (a
            // second name of it, which a program holding it keeps from going) goes with the kept
            // folder.
            continue;
        }
        if (file.had_old) {
            // A kept file that is gone has been put back already.
            if (files.exists(kept)) {
                files.rename(kept, file.path);
                ++done.put_back;
            }
        } else if (files.exists(file.path)) {
            // The file was added by the installation, so there is no old content to restore. On a
            // second run it is gone already and is not counted again.
            files.remove(file.path);
            ++done.removed;
        }
    }
    for (auto it = journal.directories.rbegin(); it != journal.directories.rend(); ++it) {
        // Going backwards takes children before their parents. A directory that has received other
        // content in the meantime is not empty and stays.
        if (files.is_empty_directory(*it)) files.remove(*it);
    }
    for (auto it = journal.folders.rbegin(); it != journal.folders.rend(); ++it) {
        // Still staged: never moved, and whatever is at its place is not the installation's.
        const std::string staged = journal.staged_path(*it);
        if (files.exists(staged) || !files.exists(it->path)) continue;
        // An earlier roll-back may have removed the staging folder already, and the move needs it
        // as its destination. It is removed again below.
        if (!files.exists(journal.staging)) files.make_directory(journal.staging);
        files.move_folder(it->path, staged);
        ++done.removed;
    }
    // The files put back must be on disk under their own names before the kept folder goes.
    flush_changed_directories(journal, files);
    for (const std::string& folder : {journal.staging, journal.kept}) {
        // A folder that cannot be removed is reported in `left` and does not make the roll-back
        // fail, as the application's files are already restored.
        if (!files.remove_leftover_tree(folder)) done.left.push_back(folder);
    }
    return done;
}

RollBack roll_back_installation(const InstallJournal& journal, InstallFiles& files) {
    RollBack done = roll_back_files(journal, files);
    // In this phase the executable has not been touched, so a backup that happens to be there is
    // left alone.
    if (journal.phase == InstallJournal::staged) return done;
    // Without a backup the executable was either not replaced yet or has been put back by an
    // earlier run; both leave nothing to do.
    if (files.exists(journal.backup)) {
        files.rename(journal.backup, journal.target);
        // Two names of one file: the rename changed nothing and the backup name stays.
        if (files.exists(journal.backup)) files.remove(journal.backup);
        files.flush_directory(directory_part(journal.target));
    }
    return done;
}

// The kept files and the backup are what a roll-back restores from, so this may run only once the
// moves are complete and flushed.
void remove_installation_leftovers(const InstallJournal& journal, InstallFiles& files) {
    files.remove(journal.backup);
    files.remove_tree(journal.staging);
    files.remove_tree(journal.kept);
}

// Uses the journal's paths as they are; comparing them with the expected ones is the work of
// journal_problem. The journal file is not removed here, so a crash during recovery finds it again
// and the steps can be repeated.
std::vector<std::string> recover_installation(const InstallJournal& journal, InstallFiles& files) {
    std::vector<std::string> lines;
    if (journal.phase == InstallJournal::replacing_files) {
        lines.push_back(fmt::format(
            "An interrupted installation of '{}' was found: the new executable was in place and "
            "verified; the installation is finished",
            journal.target));
        // Counted before the move, because afterwards no staged name is left to tell. If 4 of 10
        // files were still staged, the message says "4 of 10". Folders moved in whole are not part
        // of the count.
        size_t staged = 0;
        for (const auto& file : journal.files) {
            staged += files.exists(journal.staged_path(file)) ? 1 : 0;
        }
        move_staged_files_into_place(journal, files);
        remove_installation_leftovers(journal, files);
        lines.push_back(fmt::format(
            "The interrupted installation of '{}' was finished: {} of {} archive files were "
            "moved into place",
            journal.target, staged, journal.files.size()));
    } else if (journal.phase == InstallJournal::staged) {
        // Only the files are undone, not the executable. With no files listed in this phase, this
        // comes down to removing the staging and kept folders.
        roll_back_files(journal, files);
        lines.push_back(fmt::format(
            "An update of '{}' interrupted before the application was stopped was found; the "
            "files it had staged were removed and the application is unchanged",
            journal.target));
    } else {
        lines.push_back(fmt::format(
            "An interrupted installation of '{}' was found before it was complete; it is rolled "
            "back",
            journal.target));
        // Asked before the roll-back, which renames the backup away; the last message depends on
        // the answer.
        const bool had_backup = files.exists(journal.backup);
        roll_back_installation(journal, files);
        lines.push_back(fmt::format(
            "The interrupted installation of '{}' was rolled back: {}", journal.target,
            had_backup
                ? fmt::format("the previous executable was put back from '{}'", journal.backup)
                : std::string("the previous executable had not been replaced")));
    }
    return lines;
}

std::string journal_path() { return UpdaterLayout::of_this_process().journal(); }

void write_journal(const InstallJournal& journal) {
    // The text goes to the file piece by piece, so a long journal is not held in memory as a
    // whole.
    platform::replace_file_contents(
        journal_path(), [&journal](const platform::ByteSink& sink) { journal.write_text(sink); });
}

std::optional<InstallJournal> read_journal() {
    const std::string path = journal_path();
    std::error_code ec;
    // Looks at the entry itself, so a link with a missing target is not taken for an absent
    // journal but goes on to the read below.
    if (!fs::exists(fs::symlink_status(path_from_utf8(path), ec))) return std::nullopt;
    try {
        const std::string text = platform::read_regular_file(path, kJournalMaxBytes);
        // Gives an empty file a message of its own instead of a parser error.
        if (text.empty()) throw KorvaneError("the file is empty");
        return InstallJournal::from_json(Json::parse(text));
    } catch (...) {
        // Failures of the read, the parser and from_json all pass through here and gain the path
        // of the journal.
        throw_with_context(fmt::format("cannot read the installation journal '{}'", path));
    }
}

std::optional<std::string> set_aside_journal() {
    const std::string path = journal_path();
    // The stamp has a resolution of one second, so two journals set aside within the same second
    // would get the same name; the attempt number separates them.
    const std::tm now = platform::local_time(std::time(nullptr));
    const std::string stamp =
        fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", now.tm_year + 1900, now.tm_mon + 1,
                    now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
    std::error_code ec;
    // Only an occupied name leads to another attempt: the second ends in "-2", the third in "-3".
    // A rename that fails leaves the loop at once, and the entry is removed instead, as it is when
    // all 100 names are taken.
    for (int attempt = 1; attempt <= 100; ++attempt) {
        std::string aside = fmt::format("{}.rejected-{}", path, stamp);
        if (attempt > 1) aside += fmt::format("-{}", attempt);
        if (fs::exists(fs::symlink_status(path_from_utf8(aside), ec))) continue;
        // A rename moves a link as a link and a directory as it is.
        fs::rename(path_from_utf8(path), path_from_utf8(aside), ec);
        if (!ec) {
            // Makes the new name durable before it is reported to the caller.
            platform::sync_directory(directory_part(path));
            return aside;
        }
        break;
    }
    // remove_all takes a link away as a link, never what it points to.
    fs::remove_all(path_from_utf8(path), ec);
    // remove_all has set `ec` anew, so the error of a failed rename no longer counts. A journal
    // that was not there at all is no error either.
    if (ec) {
        throw KorvaneError(fmt::format("cannot set aside or remove '{}': {}", path, ec.message()));
    }
    platform::sync_directory(directory_part(path));
    return std::nullopt;
}

void remove_journal() {
    const std::string path = journal_path();
    std::error_code ec;
    // remove returns false for a missing file as well as for a failure; only the error code tells
    // them apart.
    if (!fs::remove(path_from_utf8(path), ec) && ec) {
        throw KorvaneError(fmt::format("cannot remove '{}': {}", path, ec.message()));
    }
    // A path without a directory part lies in the current directory, which is then the one to
    // flush.
    platform::sync_directory(directory_part(path).empty() ? "." : directory_part(path));
}

}  // namespace korvane
