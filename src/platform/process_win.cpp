// Windows only: starting programs, scripts and commands with CreateProcessW without waiting, the
// request for administrator rights through ShellExecuteExW, and the delayed removal job run by the
// command interpreter.
#include <fmt/format.h>

#include <cwctype>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/spawn_win.h"

// After windows.h (through spawn_win.h), which it needs.
#include <shellapi.h>

namespace korvane::platform {
namespace {

// The variable through which the removal job learns its directory: cmd expands a variable once
// and never parses its value again, so no character of the path can act as a command.
constexpr const char* kRemovalVariable = "KORVANE_REMOVAL_DIRECTORY";

std::wstring lower_extension(const std::wstring& path) {
    const size_t dot = path.find_last_of(L".\\/");
    if (dot == std::wstring::npos || path[dot] != L'.') return {};
    std::wstring extension = path.substr(dot);
    for (wchar_t& c : extension) c = static_cast<wchar_t>(std::towlower(c));
    return extension;
}

std::wstring command_line_of(const std::string& program,
                             const std::vector<std::string>& arguments) {
    std::string line = quote_windows_argument(program);
    for (const std::string& argument : arguments) {
        line += ' ';
        line += quote_windows_argument(argument);
    }
    return win::widen(line);
}

// A handle passed as an integer (FileLock::native_handle); -1 is none.
HANDLE as_handle(long long value) {
    return value == -1 ? nullptr : reinterpret_cast<HANDLE>(static_cast<intptr_t>(value));
}

}  // namespace

void start_process(const ProcessSpec& launch) {
    if (launch.program.empty()) throw KorvaneError("Cannot start a process: no program given");
    win::CreateSetup setup;
    // A relative program path means what it means in the caller's directory, not in the child's.
    setup.application = win::full_path(win::widen(launch.program));
    setup.command_line = command_line_of(launch.program, launch.arguments);
    setup.working_directory = win::widen(launch.working_directory);
    setup.environment = launch.environment;
    if (launch.hide_window) setup.creation_flags |= CREATE_NO_WINDOW;
    setup.inherited = as_handle(launch.inherited_handle);
    win::create_process(setup, fmt::format("'{}'", launch.program));
}

bool can_ask_for_elevation() { return true; }

bool start_elevated(const ProcessSpec& launch) {
    std::string parameters;
    for (const std::string& argument : launch.arguments) {
        if (!parameters.empty()) parameters += ' ';
        parameters += quote_windows_argument(argument);
    }
    const std::wstring file = win::widen(launch.program);
    const std::wstring wide_parameters = win::widen(parameters);
    const std::wstring directory = win::widen(launch.working_directory);
    SHELLEXECUTEINFOW request{};
    request.cbSize = sizeof(request);
    // The caller ends right after: the request must be handed over before this returns.
    request.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    request.lpVerb = L"runas";
    request.lpFile = file.c_str();
    request.lpParameters = wide_parameters.c_str();
    request.lpDirectory = directory.empty() ? nullptr : directory.c_str();
    request.nShow = SW_SHOWNORMAL;
    if (::ShellExecuteExW(&request)) return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_CANCELLED) return false;
    throw KorvaneError(fmt::format("cannot start '{}' with administrator rights: {}",
                                   launch.program, win::error_text(error)));
}

void start_file(const std::string& path) {
    const std::string what = fmt::format("'{}'", path);
    if (path.empty()) throw KorvaneError("Cannot start a file: no path given");
    const std::wstring wide = win::full_path(win::widen(path));
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        throw KorvaneError(fmt::format("Cannot start {}: {}", what, win::last_error_text()));
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        throw KorvaneError(fmt::format("Cannot start {}: it is not a regular file", what));
    }
    win::CreateSetup setup;
    const std::wstring extension = lower_extension(wide);
    if (extension == L".bat" || extension == L".cmd") {
        // A batch file runs in the command interpreter; /s takes the outer quotes off again, so
        // the inner ones hold the path whatever it contains.
        setup.application = win::command_interpreter();
        setup.command_line = L"cmd.exe /d /s /c \"\"" + wide + L"\"\"";
    } else {
        setup.application = wide;
        setup.command_line = win::widen(quote_windows_argument(path));
    }
    win::create_process(setup, what);
}

void start_shell_command(const std::string& command, const std::string& working_directory,
                         const std::map<std::string, std::string>& environment) {
    win::CreateSetup setup;
    setup.application = win::command_interpreter();
    setup.command_line = win::widen(windows_shell_command_line(command));
    setup.working_directory = win::widen(working_directory);
    setup.environment = environment;
    setup.creation_flags = CREATE_NO_WINDOW;
    win::create_process(setup, fmt::format("the command interpreter for '{}'", command));
}

void schedule_directory_removal(const std::string& directory, const std::string& working_directory,
                                int delay_seconds, long long inherited_handle) {
    // "&" and not "&&": some interpreters run the right side of "&&" whatever the left side
    // returned, while "if not errorlevel 1" holds everywhere. timeout needs a console: the job
    // gets a hidden one (CREATE_NO_WINDOW), never none (DETACHED_PROCESS would make it fail).
    const std::string script =
        fmt::format("timeout /t {} /nobreak >nul 2>&1 & if not errorlevel 1 rd /s /q \"%{}%\"",
                    delay_seconds, kRemovalVariable);
    auto environment = environment_variables();
    for (auto it = environment.begin(); it != environment.end();) {
        it = ::CompareStringOrdinal(win::widen(it->first).c_str(), -1,
                                    win::widen(kRemovalVariable).c_str(), -1, TRUE) == CSTR_EQUAL
                 ? environment.erase(it)
                 : std::next(it);
    }
    environment[kRemovalVariable] = directory;
    win::CreateSetup setup;
    setup.application = win::command_interpreter();
    setup.command_line = L"cmd.exe /d /v:off /c " + win::widen(script);
    setup.working_directory = win::widen(working_directory);
    setup.environment = std::move(environment);
    setup.creation_flags = CREATE_NO_WINDOW;
    setup.inherited = as_handle(inherited_handle);
    win::create_process(setup, fmt::format("the removal job for '{}'", directory));
}

}  // namespace korvane::platform
