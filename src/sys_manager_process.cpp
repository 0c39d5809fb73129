// ProcessManagement: the site's start-up and completion scripts, and the watch that waits for
// the target's process to end before the installation.
#include "sys_manager.h"

// The scripts start and the task list is read through the platform layer.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "about.h"
#include "logger.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "support/paths.h"

namespace korvane {
namespace {

// The configured value at `keys` as it stands in the file, or `fallback` when it is missing.
Json json_setting(const Json& root, std::initializer_list<const char*> keys, const char* fallback) {
    // The value is copied with whatever JSON type it has, so a number or an object passes through
    // here and is refused only by the is_string check in action_run.
    const Json* value = find_member(root, keys);
    return value ? *value : Json(fallback);
}

std::string lower_case(std::string text) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Seconds between two looks at the task list.
constexpr int kCheckInterval = 5;

}  // namespace

// The settings are read from `config` once, here. The methods below work from these members, so a
// later change to `config` has no effect on an object that already exists.
ProcessManagement::ProcessManagement() {
    startup_script = json_setting(config, {"actions", "at_startup", "file_name"}, "stop.bat");
    complete_script = json_setting(config, {"actions", "at_completion", "file_name"}, "start.bat");
    action_startup = to_switch(find_member(config, {"actions", "at_startup", "enabled"}));
    action_completion = to_switch(find_member(config, {"actions", "at_completion", "enabled"}));
    // This one number has two uses: action_run logs it as the waiting time, and
    // check_process_cycle derives its number of looks from it.
    action_timeout = integer_setting(config, {"actions", "at_startup", "timeout"}, 15);
}

// Two steps can fail here and they end differently: an error while building the path is logged and
// thrown on to the caller, while an error from starting the script goes through exit_on_error
// after the staged files are discarded.
void ProcessManagement::action_run(const Json& file_name, const std::string& main_file,
                                   bool timeout) {
    std::string file_path;
    try {
        // The constructor accepts a value of any JSON type, so the type has to be checked before
        // the text is taken by reference below.
        if (!file_name.is_string()) {
            throw KorvaneError(fmt::format("the script name {} is not text", json_text(file_name)));
        }
        const std::string& name = file_name.get_ref<const std::string&>();
        // An absolute name is used unchanged. A relative one is resolved from the folder above the
        // one holding `main_file`: "stop.bat" with a main file in "updater/_temp" becomes
        // "updater/_temp/../stop.bat".
        if (path_from_utf8(name).is_absolute()) {
            file_path = name;
        } else {
            // The ".." step stays in the path: from _temp it names the updater directory.
            file_path = directory_part(main_file) + path_separator + ".." + path_separator + name;
        }
    } catch (const UpdateCancelled&) {
        // A cancellation passes through without an error entry in the log; the catch-all below
        // would otherwise report it as a path failure.
        throw;
    } catch (...) {
        updater_log().error(fmt::format("Failed to determine path to '{}'", json_text(file_name)),
                            std::current_exception());
        throw;
    }

    updater_log().info(fmt::format("'{}' will be started", absolute_path(file_path)));
    // The flag only adds this log line. Nothing in this method waits; the waiting is done in
    // check_process_cycle.
    if (timeout) {
        updater_log().info(fmt::format("Work will continue in ({}) seconds", action_timeout));
    }
    exit_on_error(fmt::format("Failed to start '{}'", file_path), [&] {
        try {
            platform::start_file(file_path);
        } catch (...) {
            // The fatal exit follows: nothing staged for the installation may stay behind.
            discard_staged_installation();
            throw;
        }
    });
}

// Looks once at the task list. Both texts are lowered first, so "App.exe" in the list matches a
// configured "app.exe". Apart from a cancellation, an exception raised by the look is logged and
// turned into `undetermined`.
ProcessState ProcessManagement::check_process(const std::string& file_name) {
    try {
        const std::string tasks = lower_case(platform::task_list());
        if (tasks.find(lower_case(file_name)) != std::string::npos) {
            updater_log().debug(fmt::format("Process '{}' is active", file_name));
            return ProcessState::active;
        }
        updater_log().debug(fmt::format("Process '{}' is inactive", file_name));
        return ProcessState::inactive;
    } catch (const UpdateCancelled&) {
        throw;
    } catch (const platform::TaskListToolMissing&) {
        updater_log().error(
            "CMD command or its components (tasklist/findstr) were not found. Make sure they are "
            "available in the system PATH.",
            std::current_exception());
    } catch (const platform::TaskListToolFailed& failure) {
        updater_log().warning(
            fmt::format("CMD command execution error for process '{}'. Return code: {}", file_name,
                        failure.exit_code));
    } catch (...) {
        updater_log().error(
            fmt::format("Failed to get process status for '{}' via CMD (tasklist|findstr)",
                        file_name),
            std::current_exception());
    }
    // Reached only after a logged failure. The answer must differ from `inactive`, because
    // check_process_cycle treats `inactive` as leave to go on and `undetermined` as a reason to
    // stop.
    return ProcessState::undetermined;
}

// Returns true only when a look finds the process inactive. A look that fails, or a process still
// active after the last look, gives false.
bool ProcessManagement::check_process_cycle(const std::string& exe_name,
                                            const CancelEvent* cancel_event) {
    return exit_on_error(fmt::format("Failed to track process state for '{}'", exe_name), [&] {
        // ⌊timeout / 5⌋ + 1 looks, none for a negative timeout.
        const long long checks = action_timeout < 0 ? 0 : action_timeout / kCheckInterval + 1;
        updater_log().info(fmt::format("Checking process activity for '{}'", exe_name));
        // With a timeout of 15 there are 15 / 5 + 1 = 4 looks, at about 0, 5, 10 and 15 seconds. A
        // timeout of 3 still gives one look, since 3 / 5 is 0 in whole numbers.
        for (long long check = 0; check < checks; ++check) {
            // Checked before each look, the first included, so a cancellation that is already
            // pending stops the watch before the task list is read.
            check_cancelled(cancel_event);
            switch (check_process(exe_name)) {
                case ProcessState::active:
                    updater_log().debug(fmt::format("Next check in ({}) seconds.", kCheckInterval));
                    check_pause(cancel_event, kCheckInterval);
                    // This leaves the switch, not the loop, so the next look follows.
                    break;
                case ProcessState::inactive:
                    updater_log().info(
                        fmt::format("Process '{}' has exited or was not running", exe_name));
                    return true;
                case ProcessState::undetermined:
                    updater_log().warning(
                        fmt::format("Failed to determine the state of process '{}'; the update "
                                    "process will be interrupted",
                                    exe_name));
                    // A failed look is not repeated: the remaining looks are given up at once.
                    return false;
            }
        }
        // Reached when every look found the process active, and also for a negative timeout, when
        // no look was made.
        updater_log().warning(fmt::format(
            "Process '{}' remains active for ({}) seconds; the update process will be interrupted",
            exe_name, action_timeout));
        return false;
    });
}

}  // namespace korvane
