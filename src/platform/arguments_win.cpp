// Windows only: the arguments from the UTF-16 command line.
#include "platform/arguments.h"
#include "platform/wide_win.h"

// CommandLineToArgvW lives in shell32; it needs windows.h first.
#include <shellapi.h>

namespace korvane::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) arguments.push_back(win::narrow(wide[i]));
    ::LocalFree(wide);
    return arguments;
}

}  // namespace korvane::platform
