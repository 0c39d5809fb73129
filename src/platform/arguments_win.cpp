// Windows only: the arguments from the UTF-16 command line.
#include "platform/arguments.h"
#include "platform/wide_win.h"

// CommandLineToArgvW lives in shell32; it needs windows.h first.
#include <shellapi.h>

namespace korvane::platform {
namespace {

// The full path of the running program file; empty when the system cannot tell it.
std::wstring own_program_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) arguments.push_back(win::narrow(wide[i]));
    ::LocalFree(wide);
    const std::wstring program = own_program_path();
    if (!program.empty()) {
        if (arguments.empty()) arguments.emplace_back();
        arguments[0] = win::narrow(program);
    }
    return arguments;
}

}  // namespace korvane::platform
