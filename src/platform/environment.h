// Environment variables and the user's profile folder.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace korvane::platform {

// The value of the variable `name`, its name compared without regard to case; none when unset.
std::optional<std::string> get_environment_variable(const std::string& name);

// Removes the variable `name` from the process's environment, so that no child sees it.
// POSIX: unsetenv; Windows: SetEnvironmentVariableW(name, nullptr).
void unset_environment_variable(const std::string& name);

// The whole environment of the process.
std::map<std::string, std::string> environment_variables();

// The user's profile folder as the log path's "~" means it: USERPROFILE, else HOMEDRIVE and
// HOMEPATH, else (on POSIX) HOME. None when nothing names it.
std::optional<std::string> user_profile_folder();

// The folder in which this program keeps what belongs to the current user alone (state that must
// survive between runs but need not roam). Windows: SHGetKnownFolderPath(FOLDERID_LocalAppData)
// followed by "Korvane"; POSIX: $XDG_STATE_HOME followed by "korvane" (an absolute value only),
// else $HOME/.local/state/korvane. None when the system names no such folder. Nothing is created.
std::optional<std::string> user_state_folder();

}  // namespace korvane::platform
