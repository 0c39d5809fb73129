// The program's command-line arguments as UTF-8 texts.
#pragma once

#include <string>
#include <vector>

namespace korvane::platform {

// Every argument of the process, argument zero first, in UTF-8. POSIX: `argv` as given.
// Windows: the UTF-16 command line (GetCommandLineW, split by CommandLineToArgvW), since `argv`
// holds only what the ANSI code page can say; argument zero is the program's own full path
// (GetModuleFileNameW), since a command line may name the program without its folder or its
// ".exe".
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace korvane::platform
