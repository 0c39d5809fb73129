// The per-user state folder of an installation, where a process that may only read the updater
// directory keeps its working files.
#pragma once

#include <string>

#include "about_state.h"

namespace korvane {

// Where the working files that belong beside `directory` (the running executable's directory:
// `_resources` and `_resources.lock`) are kept: `directory` itself unless this user may not write
// there (refused_for_rights), otherwise this installation's state folder, made when missing, with
// WARNING "The directory '{directory}' cannot be written; this run keeps its working files in
// '{state}'" the first time. Found out once per process. When no state folder can be had,
// `directory` itself, with a WARNING that says why. A state folder that is not this user's alone
// (own_state_directory) is never used: ERROR "The directory '{directory}' cannot be written, and
// the per-user state folder '{state}' is not this user's alone: ..." and exit code 1.
std::string working_files_directory(const std::string& directory);

}  // namespace korvane
