// The updater's own files: every name the updater gives a file or folder of its own, and the
// paths derived from them. Nothing else spells these names.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvane {

// The paths of the updater's own files for one run, derived from the working directory captured
// at start (the updater directory), the running executable and the target's name.
class UpdaterLayout {
  public:
    // `work_directory` and `running_executable` absolute; `exe_name` a bare file name.
    UpdaterLayout(std::string work_directory, std::string running_executable, std::string exe_name);
    // The layout of this process: about::work_directory() and argument zero.
    static UpdaterLayout of_this_process(const std::string& exe_name = "");

    // The names of the updater's own files wherever they stand.
    static std::string config_name();  // updater.json: the configuration
    // manifest.json, the stable channel's manifest, or manifest.<channel>.json of another.
    static std::string manifest_name(const std::string& channel = "");
    // The application directory as the updater directory names it: "..".
    static std::string application_directory();

    // In the updater directory.
    std::string config_file() const;     // updater.json
    std::string temp_directory() const;  // _temp: the temporary copy and its resources
    // _temp/_resources: the temporary copy's downloads when it may write beside itself.
    std::string temp_copy_resources_directory() const;
    std::string run_lock() const;     // updater.lock: one updater at a time
    std::string journal() const;      // install_journal.json: the installation's record
    std::string trust_state() const;  // trust_state.json: the keys and release record trusted
    // trust_state.json where the working files go: beside the updater, or in the per-user state
    // folder where this user may not write there (working_files_directory).
    std::string kept_trust_state() const;
    // kept_manifest.json beside the kept trust state: the last verified manifest and its HTTP
    // validators, for a conditional request.
    std::string kept_manifest() const;
    // backoff_state.json, kept where kept_trust_state() is: the pauses servers asked for.
    std::string kept_backoff_state() const;
    // The last good copy of the trust state file `trust_state`, beside it:
    // <trust_state>.last-good.
    static std::string last_good_of(const std::string& trust_state);

    // Beside the running executable (or in the per-user state folder where this user may not
    // write there: working_files_directory): the downloads, and the turn at them.
    std::string resources_directory() const;  // _resources
    std::string resources_lock() const;       // _resources.lock
    std::string manifest_file() const;        // _resources/manifest.json: the downloaded manifest

    // In the application directory, relative to the updater directory as the target is named.
    std::string target() const;  // ../<exe_name>
    std::string backup() const;  // ../<exe_name>._tmp
    // True when the file name `name` in the application directory is a transient copy of the
    // target or of its backup (support/transient_copy.h) that a run cut off while writing it
    // left behind.
    bool is_transient_copy_of_target(const std::string& name) const;

    // Beside an installed `target` (an absolute path): the folder the archive's members are
    // staged in, and the folder the files they replace are kept in until the end.
    static std::string staging_of(const std::string& target);  // <target>._new
    static std::string kept_of(const std::string& target);     // <target>._old
    // The new executable staged in the staging folder, one rename away from `target`.
    static std::string staged_executable_of(const std::string& target);  // <target>._new/executable

    // True when `directory` (a path) is a temporary copy's directory, by its last part.
    static bool is_temp_directory(const std::string& directory);

    // One of the updater's own names as seen from the application directory, with what writing
    // over it would break.
    struct OwnName {
        std::string path;    // '/'-separated, relative to the application directory
        bool with_contents;  // a folder: whatever lies below it is the updater's too
        std::string what;    // "it would overwrite ..."
    };
    // Every name the updater owns in the application directory, for an updater directory named
    // `updater_directory_name` there and the target `exe_name`.
    static std::vector<OwnName> own_names(const std::string& exe_name,
                                          const std::string& updater_directory_name);

  private:
    std::string work_directory_;
    std::string running_executable_;
    std::string exe_name_;
};

// The reason an archive member may not be extracted because it would write over a file of the
// updater's own (UpdaterLayout::own_names): `relative` is the member's path below the application
// directory. The comparison ignores case and takes '\' as '/'. None for any other member.
std::optional<std::string> refused_member_reason(const std::string& relative,
                                                 const std::string& exe_name,
                                                 const std::string& updater_directory_name);

// The reason a folder `relative` below the application directory may not be moved in whole
// (or back out on an undo): it is, or holds, a file of the updater's own. None for any other.
std::optional<std::string> refused_folder_reason(const std::string& relative,
                                                 const std::string& exe_name,
                                                 const std::string& updater_directory_name);

}  // namespace korvane
