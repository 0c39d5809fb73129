// The run modes: the check mode, and the upgrade mode with its exit codes and post-update command.
#include "update_scenarios.h"

#include <fmt/format.h>

#include "about.h"
#include "logger.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/paths.h"
#include "sys_manager_lock.h"
#include "update_gui.h"

namespace korvane {
namespace {

// Tells a child packed as a self-unpacking bundle to set up its run-time environment afresh
// instead of taking the updater's as its own.
constexpr const char* kFreshEnvironmentVariable = "PYINSTALLER_RESET_ENVIRONMENT";

}  // namespace

void run_check_mode(Updater& updater, HttpConnection& http_connection,
                    FtpConnection& ftp_connection, const std::string& application_directory,
                    bool ask_now, bool json) {
    // Checks started together take turns with the resources directory; one that does not get
    // its turn within a few seconds gives no answer rather than hold up its parent.
    const double turn_wait = resources_turn_wait_seconds();
    if (!take_resources_turn(updater.layout, turn_wait)) {
        fatal_exit(fmt::format(
            "Another update check has been using '{}' for more than ({}) seconds; this check ends "
            "without an answer",
            updater.layout.resources_directory(), turn_wait));
    }
    // The repair of an interrupted installation needs the run lock; while another updater holds
    // it, the check reads the application directory as it is (its target always exists) rather
    // than wait for a whole update. A user who may only read the updater directory can neither
    // take the lock nor repair anything, and reads it as it is too.
    if (!platform::directory_is_writable(about::work_directory())) {
        updater_log().debug(
            "The updater directory cannot be written; the application directory is read as it is");
    } else if (auto lock = try_run_lock(updater.layout)) {
        exit_on_error("Failed to finish the interrupted installation",
                      [&] { updater.recover_interrupted_installation(); });
    } else {
        updater_log().debug(
            "Another updater is running; the application directory is read as it is");
    }
    exit_on_error("Failed to finish the interrupted installation",
                  [&] { ResourceManagement::drop_resources_link(); });
    const RequestPurpose purpose = check_purpose(http_connection.load);
    http_connection.purpose = purpose;
    ftp_connection.purpose = purpose;
    if (!ask_now) updater.check_interval_hours = http_connection.load.check_interval_hours;
    initialize_connection(updater, http_connection, ftp_connection);
    bool answer = false;
    try {
        answer = check_for_update(updater, http_connection, ftp_connection, application_directory);
    } catch (const SourcesPausedError& paused) {
        fatal_exit(fmt::format("{}; this check ends without an answer", paused.what()), nullptr);
    }
    // A true answer promises an update that passes: its signatures are checked before it is given.
    if (answer && updater.verification_enabled()) check_file_signatures(updater);
    try {
        updater.clear_update_resources();
    } catch (...) {
        // No answer may follow a check that could not tidy up after itself.
        updater_log().error(fmt::format("Failed to remove the resources directory '{}'",
                                        ResourceManagement::resources_directory()),
                            std::current_exception());
        end_process(1);
    }
    const std::string line =
        json ? check_answer_json(updater, answer) : std::string(answer ? "true\n" : "false\n");
    if (!platform::write_stdout(line)) {
        updater_log().info(
            "The update check result could not be sent because the parent application closed "
            "the output channel");
    }
    end_process(0);
}

std::vector<std::string> build_forwarded_upgrade_args(const std::optional<std::string>& command,
                                                      bool gui,
                                                      const std::optional<std::string>& logs_dir,
                                                      const std::optional<std::string>& logs_level,
                                                      const std::optional<std::string>& logs_clear,
                                                      bool now) {
    std::vector<std::string> args{"--upgrade"};
    if (now) args.emplace_back("--now");
    if (command) {
        args.push_back("--cmd");
        args.push_back(*command);
    }
    if (gui) args.push_back("--gui");
    if (logs_dir) {
        args.push_back("--logs-dir");
        args.push_back(*logs_dir);
    }
    if (logs_level) {
        args.push_back("--logs-level");
        args.push_back(*logs_level);
    }
    if (logs_clear) {
        args.push_back("--logs-clear");
        args.push_back(*logs_clear);
    }
    return args;
}

void cleanup_and_exit(Updater& updater, int exit_code) {
    (void)updater;
    ResourceManagement::clear_temp();
    end_process(exit_code);
}

bool run_exit_command(Updater& updater, const std::optional<std::string>& command,
                      const std::string& application_directory,
                      const ProgressCallback& progress_callback) {
    (void)updater;
    if (!command || command->empty()) return true;
    const std::string text =
        fmt::format("The command will be executed before updater exits: '{}'", *command);
    updater_log().info(text);
    emit_step(progress_callback, steps::post_update_command_started, text);
    try {
        auto environment = platform::environment_variables();
        environment.insert_or_assign(kFreshEnvironmentVariable, std::string(1, '1'));
        platform::start_shell_command(*command, application_directory, environment);
        return true;
    } catch (...) {
        const std::string failure =
            fmt::format("Failed to execute the command before updater exits: '{}'", *command);
        updater_log().error(failure, std::current_exception());
        emit_progress(progress_callback, steps::error.step, failure, "error");
        return false;
    }
}

namespace {

int exit_code_for(Updater& updater, const std::optional<UpdateResult>& result,
                  const std::optional<std::string>& command,
                  const std::string& application_directory) {
    if (!result) return 1;
    if (result->cancelled) return 0;
    if (!result->success) return 1;
    if (result->updated && command && !command->empty()) {
        if (!run_exit_command(updater, command, application_directory)) return 1;
    }
    return 0;
}

// The upgrade with the progress window: the update runs on the window's worker thread and the
// close callback decides the exit code once the window has gone.
[[noreturn]] void run_upgrade_gui_mode(Updater& updater, const std::string& main_file,
                                       const std::string& temp_dir,
                                       const std::optional<std::string>& command,
                                       const std::string& application_directory) {
    auto worker = [&](const ProgressCallback& progress_callback, const CancelEvent& cancel_event) {
        return updater.main(main_file, temp_dir, std::nullopt, progress_callback, false, false,
                            &cancel_event);
    };
    auto close_callback = [&](std::optional<UpdateResult> result) {
        cleanup_and_exit(updater, exit_code_for(updater, result, command, application_directory));
    };
    try {
        run_upgrade_gui(worker, close_callback);
    } catch (...) {
        updater_log().error("The progress window could not be shown", std::current_exception());
    }
    cleanup_and_exit(updater, 1);
}

}  // namespace

void run_upgrade_mode(Updater& updater, const std::string& main_file, const std::string& temp_dir,
                      const std::optional<std::string>& command, bool gui) {
    const std::string application_directory = korvane::application_directory();
    // The server may put an update someone watches before one nobody waits for.
    updater.http_connect.purpose.interactive = gui;
    updater.ftp_connect.purpose.interactive = gui;
    if (gui) run_upgrade_gui_mode(updater, main_file, temp_dir, command, application_directory);
    const UpdateResult result =
        updater.main(main_file, temp_dir, std::nullopt, {}, false, false, nullptr);
    cleanup_and_exit(updater, exit_code_for(updater, result, command, application_directory));
}

}  // namespace korvane
