// POSIX only: the arguments are the bytes the caller passed.
#include "platform/arguments.h"

namespace korvane::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
}

}  // namespace korvane::platform
