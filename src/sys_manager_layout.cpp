// The names of the updater's own files and the paths built from them.
#include "sys_manager_layout.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#include "about.h"
#include "support/paths.h"
#include "support/transient_copy.h"
#include "sys_manager_state.h"

namespace korvane {
namespace {

// Builds the updater's paths by joining or appending the fixed names below to three strings given
// at construction: the working directory, the running executable's path and the target's name. The
// results fall into three places: the working directory itself, the folder that
// working_files_directory picks, and the application directory, reached as "..". The same
// constants feed own_names, against which the two refusal functions at the end compare archive
// paths, so renaming a listed one changes the path and its protection together.
constexpr const char* kConfig = "updater.json";
constexpr const char* kManifest = "manifest.json";
constexpr const char* kApplicationDirectory = "..";
constexpr const char* kTemp = "_temp";
constexpr const char* kResources = "_resources";
constexpr const char* kLockSuffix = ".lock";
constexpr const char* kRunLock = "updater.lock";
constexpr const char* kJournal = "install_journal.json";
constexpr const char* kTrustState = "trust_state.json";
constexpr const char* kKeptManifest = "kept_manifest.json";
constexpr const char* kBackoffState = "backoff_state.json";
constexpr const char* kLastGoodSuffix = ".last-good";
constexpr const char* kBackupSuffix = "._tmp";
constexpr const char* kStagingSuffix = "._new";
constexpr const char* kKeptSuffix = "._old";
constexpr const char* kStagedExecutable = "executable";

// Both parts are converted from UTF-8 before the join, because on Windows a path built straight
// from a narrow string would be read in the system code page.
std::string joined(const std::string& directory, const std::string& name) {
    return path_to_utf8(path_from_utf8(directory) / path_from_utf8(name));
}

// Makes two spellings of one path compare equal: "Upd\_TEMP" becomes "upd/_temp". The lambda takes
// unsigned char because std::tolower is undefined for the negative values that bytes of non-ASCII
// UTF-8 text have where char is signed.
std::string folded(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return c == '\\' ? '/' : static_cast<char>(std::tolower(c));
    });
    return text;
}

}  // namespace

UpdaterLayout::UpdaterLayout(std::string work_directory, std::string running_executable,
                             std::string exe_name)
    : work_directory_(std::move(work_directory)),
      running_executable_(std::move(running_executable)),
      exe_name_(std::move(exe_name)) {}

// The default empty name suits callers that need only the updater's own files; target() and
// backup() name a real file only when a name was given.
UpdaterLayout UpdaterLayout::of_this_process(const std::string& exe_name) {
    return UpdaterLayout(about::work_directory(), absolute_path(about::argument_zero()), exe_name);
}

std::string UpdaterLayout::config_name() { return kConfig; }

std::string UpdaterLayout::manifest_name(const std::string& channel) {
    return channel.empty() ? kManifest : "manifest." + channel + ".json";
}

std::string UpdaterLayout::application_directory() { return kApplicationDirectory; }

std::string UpdaterLayout::config_file() const { return joined(work_directory_, kConfig); }

std::string UpdaterLayout::temp_directory() const { return joined(work_directory_, kTemp); }

std::string UpdaterLayout::temp_copy_resources_directory() const {
    return joined(temp_directory(), kResources);
}

std::string UpdaterLayout::run_lock() const { return joined(work_directory_, kRunLock); }

std::string UpdaterLayout::journal() const { return joined(work_directory_, kJournal); }

std::string UpdaterLayout::trust_state() const { return joined(work_directory_, kTrustState); }

// Starts from the working directory, not from the running executable as resources_directory()
// does, so a temporary copy running in _temp still keeps this state outside the folder that is
// removed after the run.
std::string UpdaterLayout::kept_trust_state() const {
    return joined(working_files_directory(work_directory_), kTrustState);
}

std::string UpdaterLayout::kept_manifest() const {
    return joined(working_files_directory(work_directory_), kKeptManifest);
}

std::string UpdaterLayout::kept_backoff_state() const {
    return joined(working_files_directory(work_directory_), kBackoffState);
}

// Takes the path as an argument so that it serves both trust_state() and kept_trust_state().
std::string UpdaterLayout::last_good_of(const std::string& trust_state) {
    return trust_state + kLastGoodSuffix;
}

// Follows the executable: one running from <updater>/_temp gets <updater>/_temp/_resources when it
// may write there, the same folder temp_copy_resources_directory() names.
std::string UpdaterLayout::resources_directory() const {
    // Beside the running executable, or in the per-user state folder where this user may not
    // write there (found out on first use, with its WARNING then).
    return joined(working_files_directory(directory_part(running_executable_)), kResources);
}

// The lock lies beside the folder, not in it, since a check removes the folder when it ends while
// it still holds its turn.
std::string UpdaterLayout::resources_lock() const { return resources_directory() + kLockSuffix; }

std::string UpdaterLayout::manifest_file() const {
    return joined(resources_directory(), kManifest);
}

// Relative, so it names the target only while the current directory is the updater directory.
std::string UpdaterLayout::target() const {
    return path_to_utf8(std::filesystem::path(kApplicationDirectory) / path_from_utf8(exe_name_));
}

std::string UpdaterLayout::backup() const { return target() + kBackupSuffix; }

bool UpdaterLayout::is_transient_copy_of_target(const std::string& name) const {
    return is_transient_copy_name(name, exe_name_) ||
           is_transient_copy_name(name, exe_name_ + kBackupSuffix);
}

// Appending to the full target path keeps the staging folder in the target's own directory:
// "/opt/app/tool" gives "/opt/app/tool._new", from which a file reaches its place by a rename.
std::string UpdaterLayout::staging_of(const std::string& target) { return target + kStagingSuffix; }

std::string UpdaterLayout::kept_of(const std::string& target) { return target + kKeptSuffix; }

std::string UpdaterLayout::staged_executable_of(const std::string& target) {
    // Archive members are staged under their numbers; this name is never a number.
    return joined(staging_of(target), kStagedExecutable);
}

// Only the argument is folded, so kTemp itself must stay lower-case for this to match.
bool UpdaterLayout::is_temp_directory(const std::string& directory) {
    return folded(base_name(directory)) == kTemp;
}

// For the target "app.exe" and the updater directory "upd" the list holds "app.exe._new" and
// "upd/_temp" as folders, and "upd/updater.lock" as a plain file. The order decides which reason
// is given when several entries match, as both refusal functions return the first.
std::vector<UpdaterLayout::OwnName> UpdaterLayout::own_names(
    const std::string& exe_name, const std::string& updater_directory_name) {
    const std::string updater = updater_directory_name + "/";
    const std::string running = "it would overwrite files of the running updater";
    return {
        {exe_name, false, "it would overwrite the target executable"},
        {exe_name + kBackupSuffix, false, "it would overwrite the target's backup"},
        {exe_name + kStagingSuffix, true, "it would overwrite the installation's own folders"},
        {exe_name + kKeptSuffix, true, "it would overwrite the installation's own folders"},
        {updater + kTemp, true, running},
        {updater + kResources, true, running},
        {updater + kRunLock, false, running},
        {updater + kResources + kLockSuffix, false, running},
        {updater + kJournal, false, running},
        {updater + kTrustState, false, running},
        {updater + kKeptManifest, false, running},
        {updater + kBackoffState, false, running},
        {updater + kTrustState + kLastGoodSuffix, false, running},
    };
}

std::optional<std::string> refused_member_reason(const std::string& relative,
                                                 const std::string& exe_name,
                                                 const std::string& updater_directory_name) {
    const std::string name = folded(relative);
    for (const auto& own : UpdaterLayout::own_names(exe_name, updater_directory_name)) {
        const std::string path = folded(own.path);
        // rfind with position 0 tests only for a prefix. The added "/" keeps the match to whole
        // path parts: "upd/_temp/a" is refused, while "upd/_temporary/a" is not.
        if (name == path || (own.with_contents && name.rfind(path + "/", 0) == 0)) {
            return own.what;
        }
    }
    return std::nullopt;
}

std::optional<std::string> refused_folder_reason(const std::string& relative,
                                                 const std::string& exe_name,
                                                 const std::string& updater_directory_name) {
    // This covers a folder that is one of the own names or lies inside an own folder; the loop
    // below covers the opposite case, a folder that contains an own name.
    if (auto reason = refused_member_reason(relative, exe_name, updater_directory_name)) {
        return reason;
    }
    // The closing "/" again limits the match to whole parts: "upd" becomes "upd/", a prefix of
    // "upd/_temp", so it is refused, but "up" becomes "up/" and matches nothing there.
    const std::string folder = folded(relative) + "/";
    for (const auto& own : UpdaterLayout::own_names(exe_name, updater_directory_name)) {
        if (folded(own.path).rfind(folder, 0) == 0) return own.what;
    }
    return std::nullopt;
}

}  // namespace korvane
