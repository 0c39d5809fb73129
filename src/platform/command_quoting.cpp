// Placeholder: Windows command-line quoting arrives with its work.
#include "platform/process.h"

namespace korvane::platform {
std::string quote_windows_argument(const std::string& a) { return a; }
std::string windows_shell_command_line(const std::string& c) { return "cmd.exe /d /c " + c; }
}  // namespace korvane::platform
