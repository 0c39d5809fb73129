// POSIX only: the environment through `environ`.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "platform/environment.h"

// Reads and edits the process environment and derives the user's folders from it. Lookups that
// must ignore case walk `environ` directly, while HOME and XDG_STATE_HOME are read by exact name
// through getenv.
extern char** environ;

namespace korvane::platform {

// An exact match wins over one that differs in case. With only PATH=/bin set, asking for "Path"
// misses in getenv, then matches in the scan and gives "/bin".
std::optional<std::string> get_environment_variable(const std::string& name) {
    if (const char* exact = std::getenv(name.c_str())) return std::string(exact);
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        if (!eq) continue;
        size_t length = static_cast<size_t>(eq - *entry);
        // Comparing lengths first keeps a name from matching a longer one that it merely begins.
        if (length == name.size() && ::strncasecmp(*entry, name.c_str(), length) == 0) {
            return std::string(eq + 1);
        }
    }
    return std::nullopt;
}

void unset_environment_variable(const std::string& name) { ::unsetenv(name.c_str()); }

std::map<std::string, std::string> environment_variables() {
    std::map<std::string, std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        if (!eq) continue;
        // emplace keeps the first entry when a name occurs twice.
        result.emplace(std::string(*entry, static_cast<size_t>(eq - *entry)), std::string(eq + 1));
    }
    return result;
}

std::optional<std::string> user_profile_folder() {
    if (auto profile = get_environment_variable("USERPROFILE")) return profile;
    if (auto path = get_environment_variable("HOMEPATH")) {
        return get_environment_variable("HOMEDRIVE").value_or("") + *path;
    }
    if (const char* home = std::getenv("HOME")) return std::string(home);
    return std::nullopt;
}

std::optional<std::string> user_state_folder() {
    // An empty or relative value is passed over and HOME is tried next.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
        return std::string(state) + "/korvane";
    }
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        return std::string(home) + "/.local/state/korvane";
    }
    return std::nullopt;
}

}  // namespace korvane::platform
