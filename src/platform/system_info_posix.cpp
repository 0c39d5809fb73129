// POSIX only: the system's name, release and machine through uname.
#include <sys/utsname.h>

#include "platform/system_info.h"

namespace korvane::platform {
namespace {

// Only printable ASCII without parentheses may stand inside the User-Agent's comment.
std::string printable(const char* text) {
    std::string out;
    for (const char* c = text; *c; ++c) {
        const bool plain = *c >= 0x20 && *c < 0x7f && *c != '(' && *c != ')' && *c != '\\';
        out += plain ? *c : '_';
    }
    return out;
}

}  // namespace

std::string operating_system_description() {
    utsname names{};
    if (::uname(&names) != 0) return "unknown";
    return printable(names.sysname) + " " + printable(names.release) + " " +
           printable(names.machine);
}

}  // namespace korvane::platform
