// The updater executable.
#include <string>
#include <vector>

#include "korvane.h"
#include "platform/arguments.h"

int main(int argc, char** argv) {
    // UTF-8 arguments on every system (on Windows argv holds only the ANSI code page's).
    std::vector<std::string> arguments = korvane::platform::command_line_arguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return korvane::korvane_main(static_cast<int>(arguments.size()), pointers.data());
}
