// The Windows quoting of command-line arguments, kept portable so that it is tested everywhere.
#include "platform/process.h"

namespace korvane::platform {

std::string quote_windows_argument(const std::string& argument) {
    const bool enclose = argument.empty() || argument.find_first_of(" \t") != std::string::npos;
    std::string quoted;
    if (enclose) quoted += '"';
    size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Every backslash before a quote is doubled, and the quote itself escaped.
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    // Trailing backslashes stay single unless the closing quote follows them.
    quoted.append(enclose ? backslashes * 2 : backslashes, '\\');
    if (enclose) quoted += '"';
    return quoted;
}

std::string windows_shell_command_line(const std::string& command) {
    // cmd.exe does not split its command line as the C runtime does and knows no \" escape: it
    // takes everything after /c as the command. With /s it removes exactly the first and the last
    // double quote of that text and runs the rest as typed, whatever quotes, blanks, redirections,
    // "&" or %VARIABLES% it holds. So the command is enclosed in one pair of quotes and otherwise
    // left untouched.
    return "cmd.exe /d /s /c \"" + command + "\"";
}

}  // namespace korvane::platform
