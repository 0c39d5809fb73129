// Starting processes without waiting, the command interpreter, the delayed removal of a
// directory and the system task list.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/errors.h"

namespace korvane::platform {

struct ProcessSpec {
    std::string program;  // path of the program; also the new process's argument zero
    std::vector<std::string> arguments;  // further arguments, passed one by one
    std::string working_directory;       // empty: the caller's
    std::optional<std::map<std::string, std::string>> environment;  // none: the caller's
    bool hide_window = false;                                       // no console window (Windows)
    // A handle the child inherits under the same value (FileLock::native_handle); -1 for none.
    // POSIX: the descriptor's close-on-exec flag is cleared in the child only; Windows: the
    // handle made inheritable and passed alone in PROC_THREAD_ATTRIBUTE_HANDLE_LIST.
    long long inherited_handle = -1;
};

// Starts a process and returns at once; the child is not waited for and outlives the caller.
// A program that cannot be started (missing, not executable) throws KorvaneError naming it.
void start_process(const ProcessSpec& launch);

// Whether this system can ask the person at the screen for administrator rights for a new
// process. Windows: yes (the consent prompt of ShellExecuteExW's "runas" verb); POSIX: no.
bool can_ask_for_elevation();

// Starts `launch.program` with `launch.arguments` in `launch.working_directory` with administrator
// rights, which the system asks the person at the screen for, and returns without waiting (the
// environment, the window and the inherited handle of `launch` are not used). Returns false when
// the request was refused at the prompt. Windows: ShellExecuteExW with the verb "runas" (a refusal
// is ERROR_CANCELLED); POSIX: no such request exists, so it throws KorvaneError (see
// can_ask_for_elevation). Throws KorvaneError naming the program for any other failure.
bool start_elevated(const ProcessSpec& launch);

// Starts the file at `path` as the system starts a program or a script of that name (on POSIX an
// executable file runs directly, any other file through /bin/sh), with no arguments, inheriting
// the working directory and environment. Throws KorvaneError when it cannot be started.
void start_file(const std::string& path);

// Starts `command` through the command interpreter (POSIX: /bin/sh -c; Windows: cmd.exe /d /s /c)
// in `working_directory` with `environment`, without a window and without waiting.
void start_shell_command(const std::string& command, const std::string& working_directory,
                         const std::map<std::string, std::string>& environment);

// The Windows quoting of one argument, the inverse of the C runtime's command-line splitting: an
// argument holding a blank or a tab, or an empty one, is enclosed in double quotes; a double quote
// is preceded by a backslash; backslashes before a double quote or the closing quote are doubled.
std::string quote_windows_argument(const std::string& argument);

// The command line the Windows layer runs for `command`: "cmd.exe /d /s /c \"<command>\"", the
// command as typed between one pair of double quotes, which /s takes off again.
std::string windows_shell_command_line(const std::string& command);

// Starts a detached job, outliving the caller, that waits `delay_seconds` with the system's sleep
// tool and, only when that wait succeeded, removes `directory` with its whole subtree, quietly.
// The job runs in `working_directory`. The path reaches the job as an argument of its own, never
// as part of the script text. Throws KorvaneError when the job cannot be started.
// `inherited_handle` (FileLock::native_handle, -1 for none) is held by the job until it ends, as
// ProcessSpec::inherited_handle says.
void schedule_directory_removal(const std::string& directory, const std::string& working_directory,
                                int delay_seconds = 7, long long inherited_handle = -1);

// The task-list tool could not be found.
class TaskListToolMissing : public KorvaneError {
  public:
    using KorvaneError::KorvaneError;
};

// The task-list tool ended with another exit code than 0.
class TaskListToolFailed : public KorvaneError {
  public:
    TaskListToolFailed(const std::string& message, int exit_code)
        : KorvaneError(message), exit_code(exit_code) {}
    int exit_code;
};

// The full image names of the running processes, one per line. POSIX: from `ps` found on PATH,
// run directly. Windows: from CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS) walked with
// Process32FirstW/Process32NextW; only where that fails, from `tasklist.exe` found on PATH, run
// directly. Throws TaskListToolMissing, TaskListToolFailed (the tool's failures) or KorvaneError
// for any other failure.
std::string task_list();

}  // namespace korvane::platform
