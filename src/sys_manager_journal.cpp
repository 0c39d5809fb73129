// The installation journal: its record, its file and the steps that finish or undo an
// installation.
#include "sys_manager_journal.h"

#include <fmt/format.h>

#include <filesystem>

#include "about.h"
#include "platform/files.h"
#include "support/errors.h"
#include "support/paths.h"
#include "sys_manager_layout.h"

namespace korvane {
namespace {

class SystemInstallFiles : public InstallFiles {
  public:
    bool exists(const std::string& path) override {
        std::error_code ec;
        return fs::exists(fs::symlink_status(path_from_utf8(path), ec));
    }
    void rename(const std::string& from, const std::string& to) override {
        platform::rename_replacing(from, to);
    }
    void keep(const std::string& existing, const std::string& copy) override {
        platform::link_or_copy(existing, copy);
    }
    void remove(const std::string& path) override {
        std::error_code ec;
        fs::remove(path_from_utf8(path), ec);
        if (ec) throw KorvaneError(fmt::format("cannot remove '{}': {}", path, ec.message()));
    }
    void remove_tree(const std::string& path) override {
        std::error_code ec;
        fs::remove_all(path_from_utf8(path), ec);
        if (ec) throw KorvaneError(fmt::format("cannot remove '{}': {}", path, ec.message()));
    }
    void make_directory(const std::string& path) override { platform::make_real_directory(path); }
    bool is_empty_directory(const std::string& path) override {
        std::error_code ec;
        return fs::is_directory(fs::symlink_status(path_from_utf8(path), ec)) &&
               fs::is_empty(path_from_utf8(path), ec) && !ec;
    }
};

std::string text_field(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) {
        throw KorvaneError(fmt::format("the journal has no text '{}'", key));
    }
    return it->get<std::string>();
}

}  // namespace

Json InstallJournal::to_json() const {
    Json record = Json::object();
    record["phase"] = phase;
    record["target"] = target;
    record["backup"] = backup;
    record["staging"] = staging;
    record["kept"] = kept;
    record["directories"] = directories;
    Json list = Json::array();
    for (const auto& file : files) {
        list.push_back(Json{{"path", file.path},
                            {"staged", file.staged},
                            {"kept", file.kept},
                            {"had_old", file.had_old}});
    }
    record["files"] = list;
    return record;
}

InstallJournal InstallJournal::from_json(const Json& record) {
    if (!record.is_object()) throw KorvaneError("the journal is not a JSON object");
    InstallJournal journal;
    journal.phase = text_field(record, "phase");
    if (journal.phase != replacing_executable && journal.phase != replacing_files &&
        journal.phase != rolling_back) {
        throw KorvaneError(fmt::format("the journal names an unknown phase '{}'", journal.phase));
    }
    journal.target = text_field(record, "target");
    journal.backup = text_field(record, "backup");
    journal.staging = text_field(record, "staging");
    journal.kept = text_field(record, "kept");
    for (const auto& directory : record.value("directories", Json::array())) {
        if (!directory.is_string()) throw KorvaneError("the journal names a directory wrongly");
        journal.directories.push_back(directory.get<std::string>());
    }
    for (const auto& entry : record.value("files", Json::array())) {
        if (!entry.is_object()) throw KorvaneError("the journal names a file wrongly");
        JournalFile file;
        file.path = text_field(entry, "path");
        file.staged = text_field(entry, "staged");
        file.kept = text_field(entry, "kept");
        auto had_old = entry.find("had_old");
        file.had_old = had_old != entry.end() && had_old->is_boolean() && had_old->get<bool>();
        journal.files.push_back(std::move(file));
    }
    return journal;
}

InstallFiles& system_install_files() {
    static SystemInstallFiles files;
    return files;
}

void move_staged_files_into_place(const InstallJournal& journal, InstallFiles& files) {
    for (const auto& directory : journal.directories) {
        if (!files.exists(directory)) files.make_directory(directory);
    }
    for (const auto& file : journal.files) {
        // A staged file that is gone has been renamed into place already.
        if (!files.exists(file.staged)) continue;
        if (file.had_old && !files.exists(file.kept)) files.keep(file.path, file.kept);
        files.rename(file.staged, file.path);
    }
}

void roll_back_files(const InstallJournal& journal, InstallFiles& files) {
    for (auto it = journal.files.rbegin(); it != journal.files.rend(); ++it) {
        const JournalFile& file = *it;
        if (files.exists(file.staged)) {
            // Never moved in: what is at the path is still the old file.
            if (files.exists(file.kept)) files.remove(file.kept);
            files.remove(file.staged);
        } else if (file.had_old) {
            // A kept file that is gone has been put back already.
            if (files.exists(file.kept)) files.rename(file.kept, file.path);
        } else {
            files.remove(file.path);
        }
    }
    for (auto it = journal.directories.rbegin(); it != journal.directories.rend(); ++it) {
        if (files.is_empty_directory(*it)) files.remove(*it);
    }
    files.remove_tree(journal.staging);
    files.remove_tree(journal.kept);
}

void roll_back_installation(const InstallJournal& journal, InstallFiles& files) {
    roll_back_files(journal, files);
    if (files.exists(journal.backup)) {
        files.rename(journal.backup, journal.target);
        // Two names of one file: the rename changed nothing and the backup name stays.
        if (files.exists(journal.backup)) files.remove(journal.backup);
    }
}

void remove_installation_leftovers(const InstallJournal& journal, InstallFiles& files) {
    files.remove(journal.backup);
    files.remove_tree(journal.staging);
    files.remove_tree(journal.kept);
}

std::vector<std::string> recover_installation(const InstallJournal& journal, InstallFiles& files) {
    std::vector<std::string> lines;
    if (journal.phase == InstallJournal::replacing_files) {
        lines.push_back(fmt::format(
            "An interrupted installation of '{}' was found: the new executable was in place and "
            "verified; the installation is finished",
            journal.target));
        size_t staged = 0;
        for (const auto& file : journal.files) staged += files.exists(file.staged) ? 1 : 0;
        move_staged_files_into_place(journal, files);
        remove_installation_leftovers(journal, files);
        lines.push_back(fmt::format(
            "The interrupted installation of '{}' was finished: {} of {} archive files were "
            "moved into place",
            journal.target, staged, journal.files.size()));
    } else {
        lines.push_back(fmt::format(
            "An interrupted installation of '{}' was found before it was complete; it is rolled "
            "back",
            journal.target));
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
    platform::replace_file_contents(journal_path(), journal.to_json().dump(4));
}

std::optional<InstallJournal> read_journal() {
    const std::string path = journal_path();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path_from_utf8(path), ec))) return std::nullopt;
    try {
        return InstallJournal::from_json(Json::parse(read_file_bytes(path_from_utf8(path))));
    } catch (...) {
        throw_with_context(fmt::format("cannot read the installation journal '{}'", path));
    }
}

void remove_journal() {
    const std::string path = journal_path();
    std::error_code ec;
    if (!fs::remove(path_from_utf8(path), ec) && ec) {
        throw KorvaneError(fmt::format("cannot remove '{}': {}", path, ec.message()));
    }
    platform::sync_directory(directory_part(path).empty() ? "." : directory_part(path));
}

}  // namespace korvane
