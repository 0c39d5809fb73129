// The entry point and the Updater, which checks, downloads, verifies and installs a new build.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connectors.h"
#include "support/command_line.h"
#include "sys_manager.h"
#include "update_flow.h"
#include "update_flow_kept_manifest.h"
#include "update_flow_trust_state.h"

namespace korvane {

class Updater : public ProcessManagement {
  public:
    // `ftp_connect` and `http_connect` are the entry's connections, used whenever a call is not
    // given others.
    Updater(FtpConnection& ftp_connect, HttpConnection& http_connect);

    std::string signature_check_disable_config;
    std::string remote_path;
    long long max_attempts_update = 5;
    long long timeout_update = 10;
    std::optional<std::string> update_method;
    std::optional<std::string> new_version;
    std::optional<std::string> installed_version;  // as local_version last read it
    std::optional<std::string> exe_signature;
    std::optional<std::string> zip_signature;

    FtpConnection& ftp_connect;
    HttpConnection& http_connect;
    // The last manifest this installation verified, when its copy may stand for the manifest on
    // "304 Not Modified"; and the download that brought the manifest of this run.
    std::optional<KeptManifest> kept_manifest;
    // The check mode's update.check_interval_hours (0: always ask): a kept manifest verified
    // within that time answers the check without asking any server (answer_from_kept_manifest).
    long long check_interval_hours = 0;
    bool answer_from_kept_manifest = false;
    DownloadResult manifest_download;
    // update.channel: the channel whose builds this installation follows; empty for stable.
    std::string channel;
    // The manifest's name on the server: manifest.json, or manifest.<channel>.json.
    std::string manifest_remote_name() const;
    // A person asked for this check or update now (--now): a rollout does not hold it back,
    // unless the record says so.
    bool user_initiated = false;
    // What the release record's rollout decided for this installation, when it has one.
    struct RolloutDecision {
        double share = 0;      // of installations offered the release, from 0 to 1
        bool offered = false;  // this installation is among them (or the rollout was waived)
    };
    std::optional<RolloutDecision> rollout;
    // Leaving one channel for another, as asked for in updater.json: the channel's build is
    // offered even when its version is lower, and the trust state records the new channel once
    // it is installed (`switched_trust_state`, written by record_channel_switch).
    bool channel_switch = false;
    std::optional<TrustState> switched_trust_state;

    // Verification is on unless the configured key equals a non-empty service code.
    bool verification_enabled() const;

    // The launcher branch of start-up when `main_file` is outside `temp_dir`; otherwise
    // the whole update run. Returns only when `exit_on_complete` is false.
    UpdateResult main(const std::string& main_file, const std::string& temp_dir,
                      const std::optional<std::vector<std::string>>& forwarded_args = std::nullopt,
                      const ProgressCallback& progress_callback = {}, bool exit_on_complete = true,
                      bool cleanup_on_complete = true, const CancelEvent* cancel_event = nullptr);

    bool update_run(const std::string& temp_file_version,
                    const std::optional<std::string>& main_file_path = std::nullopt,
                    HttpConnection* http_connection = nullptr,
                    FtpConnection* ftp_connection = nullptr,
                    const ProgressCallback& progress_callback = {},
                    const CancelEvent* cancel_event = nullptr);

    std::string local_version(const std::string& parent_directory,
                              const ProgressCallback& progress_callback = {},
                              const CancelEvent* cancel_event = nullptr);
    void check_new_version(const std::string& file_name, const std::string& remote_path,
                           long long timeout_update, long long max_attempts, long long attempt,
                           HttpConnection* http_connection = nullptr,
                           FtpConnection* ftp_connection = nullptr,
                           const ProgressCallback& progress_callback = {},
                           const CancelEvent* cancel_event = nullptr);
    bool check_update(const std::string& local_version,
                      const ProgressCallback& progress_callback = {},
                      const CancelEvent* cancel_event = nullptr);

    bool upgrade(const std::string& local, long long attempt,
                 const ProgressCallback& progress_callback = {},
                 const CancelEvent* cancel_event = nullptr);

    // Finishes or undoes an installation that a run left unfinished (its journal, a backup in
    // place of a missing target, a copy cut off beside the target), logging a WARNING for each
    // finding, and then removes the downloads of that run. A journal that cannot be read, names
    // paths no installation writes, or whose repair fails is set aside with an ERROR, and the
    // run goes on from the directory as it is. Called only while this process holds the run
    // lock. Throws when the repair fails otherwise.
    void recover_interrupted_installation();

  private:
    // The manifest downloaded, or kept_manifest standing for it (a result "not modified") when
    // the check answers from it or every source asked for a pause and it is there.
    DownloadResult fetch_or_keep_manifest(HttpConnection& http, FtpConnection& ftp,
                                          const std::string& file_name, const std::string& remote,
                                          long long timeout, long long max_attempts,
                                          long long attempt, const CancelEvent* cancel_event);

    // recover_interrupted_installation's repair from the journal: no journal, the journal's
    // installation finished or undone, or the journal set aside.
    enum class JournalRepair { none, done, set_aside };
    JournalRepair repair_from_journal();
    void remove_downloads_of_repaired_run();

    // One file fetched and, while verification is on, verified (the executable or the archive).
    struct FetchStep {
        std::string name;
        std::optional<std::string> remote_name;  // its path on the server, when not its name
        ProgressStep downloaded_step;
        std::string downloaded_text;
        std::string resumed_warning;  // a resumed file failed and is fetched again
        std::function<void(const DownloadResult&)> take;    // after each download
        std::function<bool(const DownloadResult&)> verify;  // true when it passed
        // The file made from a smaller download the release record offers, tried first while
        // verification is on; none when there is none or it failed (see fetch_smaller).
        std::function<std::optional<DownloadResult>()> smaller;
    };
    struct FetchedExecutable {
        bool valid = false;
        std::string version;  // of the file as last downloaded
    };
    // The digest of the executable as its verification after the download read it, for the
    // staging to take over while it is the same file.
    std::optional<FileDigest> verified_executable;

    // Stages the installation (staged_installation) before the application is asked to stop;
    // a failure leaves nothing staged (DEBUG), and the installation then works from the
    // downloads as it would without staging. Only a cancellation passes on.
    void stage_installation(const CancelEvent* cancel_event);
    // The download moved into the staging folder and, while verification is on, verified there.
    void stage_executable(const CancelEvent* cancel_event);

    // The update from the check to the installation, its end settled as a result: a
    // cancellation rolled back, any other failure logged.
    UpdateResult settled_update(const std::string& main_file,
                                const ProgressCallback& progress_callback,
                                const CancelEvent* cancel_event);
    // Downloads `step.name`, emits its step, hands the download to `step.take` and, while
    // verification is on, to `step.verify`; a resumed download that fails is fetched once more
    // from its first byte. True when it passed or verification is off.
    bool fetch_and_verify(const FetchStep& step, HttpConnection& http, FtpConnection& ftp,
                          const ProgressCallback& progress_callback,
                          const CancelEvent* cancel_event);
    // The file `name` (the executable when `executable`, else the archive) of `full_size` bytes
    // made in the resources directory from the smaller downloads the record offers, in turn: a
    // patch from the installed executable's digest, then the compressed copy. Each way that
    // fails is a WARNING and its files go. None when no way is offered or every one failed.
    std::optional<DownloadResult> fetch_smaller(const std::string& name, std::uint64_t full_size,
                                                bool executable, HttpConnection& http,
                                                FtpConnection& ftp,
                                                const CancelEvent* cancel_event);
    // The new executable fetched and verified, with its version.
    FetchedExecutable fetch_executable(HttpConnection& http, FtpConnection& ftp,
                                       const ProgressCallback& progress_callback,
                                       const CancelEvent* cancel_event);
    // The archive fetched and verified into zip_path; false (resources cleared) when it failed.
    bool fetch_archive(HttpConnection& http, FtpConnection& ftp,
                       const ProgressCallback& progress_callback, const CancelEvent* cancel_event);
    // The start-up action and the wait for the target's process; false when it did not end.
    // Any failure is the fatal exit.
    bool stop_target(const std::string& script_base, const ProgressCallback& progress_callback,
                     const CancelEvent* cancel_event);
    void start_completion_action(const std::string& script_base,
                                 const ProgressCallback& progress_callback);

    // The installation's steps (one attempt of upgrade), each throwing on failure; the attempt's
    // changes are undone by undo_failed_attempt.
    void install_attempt(const std::string& local, const ProgressCallback& progress_callback,
                         const CancelEvent* cancel_event);
    // A stale backup removed, the journal written, the target's backup made.
    void make_backup(const ProgressCallback& progress_callback, const CancelEvent* cancel_event);
    // The download renamed over the target.
    void install_new_file(const std::string& local, const ProgressCallback& progress_callback,
                          const CancelEvent* cancel_event);
    // Whether the installed target passes verification; `checked` carries the digest read, for
    // the next check of the unchanged file to take over.
    bool installed_file_is_valid(std::optional<FileDigest>& checked,
                                 const CancelEvent* cancel_event);
    // The installed target verified (while verification is on); the backup restored and a
    // throw when it fails.
    void verify_installed_file(std::optional<FileDigest>& checked,
                               const ProgressCallback& progress_callback,
                               const CancelEvent* cancel_event);
    // The archive extracted, then the target checked again: no member may have changed it.
    void extract_archive(std::optional<FileDigest>& checked,
                         const ProgressCallback& progress_callback,
                         const CancelEvent* cancel_event);
    // Resources, leftovers, backup and journal removed: the installation is complete.
    void finish_installation(const ProgressCallback& progress_callback,
                             const CancelEvent* cancel_event);
    // Everything a failed attempt changed put back; logs instead of throwing.
    void undo_failed_attempt();

    [[noreturn]] void launch_temporary_copy(const std::string& main_file,
                                            const std::string& temp_dir,
                                            const std::optional<std::vector<std::string>>& args);
};

// The argument that marks a launcher started again with administrator rights, followed by the
// working directory of the launcher that asked: "--elevated=<directory>". The option parser
// leaves it alone, and it is never forwarded to the temporary copy.
inline constexpr const char* kElevatedMarker = "--elevated=";

// The working directory carried by the marker among `args`, when the marker is there.
std::optional<std::string> elevated_from(const std::vector<std::string>& args);

// For a launcher, before it touches _temp or takes the run lock: when this user cannot create
// files in the application directory or in the updater directory, asks once for administrator
// rights by starting this program again with them, with the same arguments (`args`, without the
// program path) and the marker, in the same working directory, after INFO "The directory
// '{directory}' cannot be written by this user; the updater starts again with administrator
// rights (runas)". Ends the process: 0 once the elevated launcher is started; 1 after an ERROR
// when the request was refused at the prompt, when the system cannot ask (POSIX), or when this
// launcher is the elevated one already. Returns when both directories can be written.
void ask_for_rights_if_needed(const std::vector<std::string>& args);

// True when `main_file` begins with `temp_dir`: a plain, case-sensitive text prefix test.
bool is_temporary_copy(const std::string& main_file, const std::string& temp_dir);

// The parser of the run-mode options: --check | --upgrade, --json, --cmd, --gui and the logging
// options.
const OptionParser& run_mode_parser();

// Parses the run-mode options in `args` (without the program path) and checks how they combine.
// Throws ArgumentError with the message the user is shown after the usage line.
ParsedOptions parse_run_mode_options(const std::vector<std::string>& args);

// The program: start-up, setup commands, option parsing and dispatch. Returns the exit code of
// the paths that return; most paths end the process themselves.
int korvane_main(int argc, char** argv);

}  // namespace korvane
