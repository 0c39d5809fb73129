// The run modes: check mode, upgrade mode with its exit codes and the post-update command.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "korvane.h"

namespace korvane {

// Runs the update check in this process, prints "true" or "false" and exits with 0. Unless
// `ask_now` (--now), a manifest verified within update.check_interval_hours answers without a
// connection. When every source asked for a pause, the kept manifest answers with a WARNING, or
// the check ends without an answer (ERROR naming the time, exit code 1). With `json` the answer
// is the line of check_answer_json.
[[noreturn]] void run_check_mode(Updater& updater, HttpConnection& http_connection,
                                 FtpConnection& ftp_connection,
                                 const std::string& application_directory, bool ask_now = false,
                                 bool json = false);

// The answer of --check --json: one JSON object on one line, ending with "\n", from what the
// check verified:
//   "update_available"      true or false, as plain --check answers;
//   "installed_version"     the target's version, "a.b.c.d";
//   "version"               the published version;
//   "sequence"              the release record's sequence, null without a record;
//   "download_size"         bytes of the executable and the archive together, null without a
//                           record;
//   "notes"                 the release notes (text), null when the record carries none;
//   "critical"              true when the release is marked critical;
//   "minimum_version"       the lowest installed version that may update to it directly, null
//                           when any may;
//   "direct_update_allowed" false when the installed version is below minimum_version.
// Without a verified record (verification off, or a manifest without one) the signed facts are
// null or false.
std::string check_answer_json(const Updater& updater, bool update_available);

// The list the launcher forwards to the temporary copy for --upgrade.
std::vector<std::string> build_forwarded_upgrade_args(const std::optional<std::string>& command,
                                                      bool gui,
                                                      const std::optional<std::string>& logs_dir,
                                                      const std::optional<std::string>& logs_level,
                                                      const std::optional<std::string>& logs_clear,
                                                      bool now = false);

// The upgrade mode in the temporary copy; never returns.
[[noreturn]] void run_upgrade_mode(Updater& updater, const std::string& main_file,
                                   const std::string& temp_dir,
                                   const std::optional<std::string>& command, bool gui = false);

// clear_temp, then the end of the process with `exit_code`.
[[noreturn]] void cleanup_and_exit(Updater& updater, int exit_code);

// Starts `command` through the command interpreter in `application_directory` without waiting.
// True when there was nothing to run or it was started.
bool run_exit_command(Updater& updater, const std::optional<std::string>& command,
                      const std::string& application_directory,
                      const ProgressCallback& progress_callback = {});

}  // namespace korvane
