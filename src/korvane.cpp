// The entry point: start-up, setup commands, the run-mode options and the dispatch to a mode.
#include "korvane.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "about.h"
#include "korvane_keys.h"
#include "log_arguments.h"
#include "logger.h"
#include "platform/console.h"
#include "publication_check.h"
#include "support/command_line.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/process_exit.h"
#include "sys_manager_lock.h"
#include "update_scenarios.h"

namespace korvane {

const OptionParser& run_mode_parser() {
    static const OptionParser parser(
        {
            {"--check", false, "", {}},
            {"--upgrade", false, "", {}},
            {"--json", false, "", {}},
            {"--cmd", true, "CMD", {}},
            {"--gui", false, "", {}},
            {"--now", false, "", {}},
            {"--logs-dir", true, "LOGS_DIR", {}},
            {"--logs-level", true, "LOGS_LEVEL", parse_logs_level_cli},
            {"--logs-clear", true, "LOGS_CLEAR", parse_logs_clear_cli},
        },
        {"--check", "--upgrade"});
    return parser;
}

ParsedOptions parse_run_mode_options(const std::vector<std::string>& args) {
    ParsedOptions options = run_mode_parser().parse(args);
    const bool upgrade = options.has("--upgrade");
    if ((options.has("--cmd") || options.has("--gui")) && !upgrade) {
        throw ArgumentError("--cmd and --gui are allowed only with --upgrade");
    }
    if (options.has("--now") && !upgrade && !options.has("--check")) {
        throw ArgumentError("--now is allowed only with --check or --upgrade");
    }
    if (options.has("--json") && !options.has("--check")) {
        throw ArgumentError("--json is allowed only with --check");
    }
    if ((options.has("--logs-dir") || options.has("--logs-level") || options.has("--logs-clear")) &&
        !upgrade && !options.has("--check")) {
        throw ArgumentError(
            "--logs-dir, --logs-level and --logs-clear are allowed only with --check or "
            "--upgrade");
    }
    return options;
}

namespace {

std::string usage_text(const std::string& exe) {
    return fmt::format(
        "Usage:\n{0} --mkey <private_key> OR\n{0} --http <url> OR\n{0} --ftpserver <server>\n"
        "{0} --ftpuser <user>\n{0} --ftppass <password>",
        exe);
}

// Where a setup option stands: absent, present with its value, or present as the last argument.
struct SetupValue {
    bool present = false;
    std::optional<std::string> value;
};

SetupValue setup_value(const std::vector<std::string>& args, const std::string& option) {
    SetupValue result;
    auto it = std::find(args.begin(), args.end(), option);
    if (it == args.end()) return result;
    result.present = true;
    if (it + 1 != args.end()) result.value = *(it + 1);
    return result;
}

// The release record's options that go with --mkey, each an exact argument followed by its value
// (--record-key as often as there are keys, --delta-from as often as there are earlier builds).
// Returns the option that lacks its value, if any.
std::optional<std::string> publish_options(const std::vector<std::string>& args,
                                           PublishOptions& options) {
    const std::pair<const char*, std::optional<std::string>*> single[] = {
        {"--sequence", &options.sequence},
        {"--expires", &options.expires},
        {"--rotate", &options.rotate},
        {"--threshold", &options.threshold},
        {"--revoke", &options.revoke},
        {"--out", &options.out},
        {"--record-formats", &options.record_formats},
        {"--channel", &options.channel},
        {"--rollout-hours", &options.rollout_hours},
        {"--rollout-start", &options.rollout_start},
        {"--rollout-hold", &options.rollout_hold},
        {"--notes", &options.notes},
        {"--minimum", &options.minimum},
    };
    options.rollout_strict = std::find(args.begin(), args.end(), "--rollout-strict") != args.end();
    for (const auto& [name, value] : single) {
        const SetupValue found = setup_value(args, name);
        if (found.present && !found.value) return name;
        *value = found.value;
    }
    options.critical = std::find(args.begin(), args.end(), "--critical") != args.end();
    options.dry_run = std::find(args.begin(), args.end(), "--dry-run") != args.end();
    const std::pair<const char*, std::vector<std::string>*> repeated[] = {
        {"--record-key", &options.record_keys}, {"--delta-from", &options.delta_from}};
    for (const auto& [name, values] : repeated) {
        for (auto it = args.begin(); it != args.end(); ++it) {
            if (*it != name) continue;
            if (it + 1 == args.end()) return name;
            values->push_back(*++it);
        }
    }
    return std::nullopt;
}

// Serves a setup command when one is on the line. Returns an exit code when the process is to
// end with it, none to go on to the run modes.
std::optional<int> serve_setup_commands(Updater& updater, const std::vector<std::string>& args,
                                        const std::string& exe) {
    const SetupValue mkey = setup_value(args, "--mkey");
    const SetupValue http = setup_value(args, "--http");
    const SetupValue proxy = setup_value(args, "--proxy");
    const SetupValue server = setup_value(args, "--ftpserver");
    const SetupValue user = setup_value(args, "--ftpuser");
    const SetupValue pass = setup_value(args, "--ftppass");
    auto missing = [](const SetupValue& v) { return v.present && !v.value; };
    // Every setup command refuses a line that lacks a value the same way.
    auto refused = [&](const std::string& why) {
        updater_log().critical(why);
        return 1;
    };

    if (const SetupValue verify = setup_value(args, "--verify-published"); verify.present) {
        const SetupValue state = setup_value(args, "--trust-state");
        if (missing(state)) {
            updater_log().critical("--trust-state needs the trust state's file");
            return 1;
        }
        // The URL or folder is optional: an option after it is not one.
        std::optional<std::string> where = verify.value;
        if (where && where->rfind("--", 0) == 0) where.reset();
        return verify_published(updater, where, state.value);
    }
    if (mkey.present) {
        if (missing(mkey)) return refused(usage_text(exe));
        PublishOptions options;
        if (const auto lacking = publish_options(args, options)) {
            return refused(fmt::format("{} needs a value", *lacking));
        }
        std::string key;
        try {
            key = read_publisher_keys(*mkey.value, options.record_keys);
        } catch (...) {
            updater_log().error("Failed to read the private signature key",
                                std::current_exception());
            return 1;
        }
        test_point("publisher-keys-read");
        updater.create_manifest(key, options);
        return 0;
    }
    if (http.present) {
        if (missing(http)) return refused(usage_text(exe));
        updater.save_http_config(*http.value);
    }
    if (proxy.present) {
        if (missing(proxy)) return refused(usage_text(exe));
        updater.save_proxy_config(*proxy.value);
    }
    if (missing(server) || missing(user) || missing(pass)) return refused(usage_text(exe));
    auto non_empty = [](const SetupValue& v) { return v.value && !v.value->empty(); };
    if (non_empty(server) || non_empty(user) || non_empty(pass)) {
        updater.save_ftp_config(server.value, user.value, pass.value);
        return 0;
    }
    return std::nullopt;
}

}  // namespace

bool is_temporary_copy(const std::string& main_file, const std::string& temp_dir) {
    return main_file.rfind(temp_dir, 0) == 0;
}

namespace {

// Every road below ends the process itself; a failure that no step settled ends here.
int run_entry(const std::vector<std::string>& args) {
    // A new key needs no configuration: it is made before the objects that read updater.json.
    if (const SetupValue keygen = setup_value(args, "--keygen"); keygen.present) {
        if (!keygen.value) {
            updater_log().critical("--keygen needs the name of the file to create");
            return 1;
        }
        return generate_signing_key(*keygen.value);
    }
    FtpConnection ftp_connect;
    HttpConnection http_connect;
    Updater updater(ftp_connect, http_connect);

    const std::string main_file = absolute_path(about::argument_zero());
    const std::string exe = base_name(main_file);
    if (auto code = serve_setup_commands(updater, args, exe)) return *code;

    ParsedOptions options;
    try {
        options = parse_run_mode_options(args);
    } catch (const ArgumentError& refusal) {
        platform::write_stderr(format_parser_error(run_mode_parser(), exe, refusal.what()));
        return 2;
    }

    const std::string temp_dir = absolute_path(updater.layout.temp_directory());
    updater_log().debug(fmt::format("Current directory: {}", main_file));
    updater_log().debug(fmt::format("Temporary directory: {}", temp_dir));

    // The target's name is joined to the application directory and the download folder: a name
    // with path parts would write elsewhere.
    if (auto problem = exe_name_problem(updater.exe_name)) {
        updater_log().error(
            fmt::format("The setting 'update.exe_name' must be a bare file name: {}", *problem));
        end_process(1);
    }
    updater.user_initiated = options.has("--now");
    if (options.has("--check")) {
        run_check_mode(updater, http_connect, ftp_connect, application_directory(),
                       options.has("--now"), options.has("--json"));
    }
    const bool upgrade = options.has("--upgrade");
    if (is_temporary_copy(main_file, temp_dir)) {
        take_run_lock_or_end(updater.layout, true);
        if (upgrade) {
            run_upgrade_mode(updater, main_file, temp_dir, options.get("--cmd"),
                             options.has("--gui"));
        }
        updater.main(main_file, temp_dir);
        return 0;
    }
    ask_for_rights_if_needed(args);
    if (upgrade) {
        updater.main(
            main_file, temp_dir,
            build_forwarded_upgrade_args(options.get("--cmd"), options.has("--gui"),
                                         options.get("--logs-dir"), options.get("--logs-level"),
                                         options.get("--logs-clear"), options.has("--now")));
    } else {
        updater.main(main_file, temp_dir);
    }
    return 0;
}

}  // namespace

int korvane_main(int argc, char** argv) {
    register_engine_exit_cleanup();
    platform::prepare_standard_streams();
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    // A launcher started again with administrator rights works in the directory of the one that
    // asked, whatever directory the system gave the elevated process.
    if (auto directory = elevated_from(args)) {
        std::error_code ignored;
        fs::current_path(path_from_utf8(*directory), ignored);
    }
    about::capture_start(argc > 0 ? argv[0] : "updater");
    platform::ignore_broken_pipe();
    const bool with_console = !is_check_mode(args) && !is_gui_mode(args);
    logger(args, with_console);
    try {
        return run_entry(args);
    } catch (...) {
        // Never an abort: the failure is told where it can be seen, then the fatal exit. Without
        // the console echo (the check mode, the window) standard error says it too.
        const std::string message = "The updater cannot go on";
        if (!with_console) {
            platform::write_stderr(fmt::format("updater: {}: {}\n", message,
                                               failure_summary(std::current_exception())));
        }
        fatal_exit(message);
    }
}

}  // namespace korvane
