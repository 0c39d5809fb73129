// The transient copy a file is written as before it is renamed over its final name: the one place
// that names it, for the writers of both platforms and for the clean-up of copies a cut-off run
// left behind.
#pragma once

#include <string>

namespace korvane {

// The transient copy beside `path` written by the process `pid`: "<path>.korvane-<pid>.tmp".
std::string transient_copy_of(const std::string& path, long long pid);

// True when the file name `name` is the transient copy of a file named `file_name`, written by
// any process.
bool is_transient_copy_name(const std::string& name, const std::string& file_name);

}  // namespace korvane
