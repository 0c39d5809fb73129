// Windows only: creating processes with CreateProcessW from UTF-8 texts.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/wide_win.h"

namespace korvane::platform::win {

// What the new process is to run and how.
struct CreateSetup {
    std::wstring application;        // the program file, never searched for
    std::wstring command_line;       // the whole command line, argument zero first
    std::wstring working_directory;  // empty: the caller's
    std::optional<std::map<std::string, std::string>> environment;  // none: the caller's
    DWORD creation_flags = 0;
    // Handles for the child's standard input, output and error; when set, only these three are
    // inherited. Null: the child gets none of the caller's handles.
    HANDLE standard_streams[3] = {nullptr, nullptr, nullptr};
    // One more handle the child inherits under the same value (a held file lock); null for none.
    // It is made inheritable for the call only and passed alone with the standard streams in
    // PROC_THREAD_ATTRIBUTE_HANDLE_LIST.
    HANDLE inherited = nullptr;
};

// A started process: its process handle (the thread handle is closed at once).
struct Started {
    Handle process;
    DWORD id = 0;
};

// Starts the process and returns at once; throws KorvaneError naming `what` with the system's
// text when CreateProcessW fails.
Started create_process(const CreateSetup& setup, const std::string& what);

// The absolute form of `path` (GetFullPathNameW).
std::wstring full_path(const std::wstring& path);

// The command interpreter: cmd.exe in the system directory.
std::wstring command_interpreter();

}  // namespace korvane::platform::win
