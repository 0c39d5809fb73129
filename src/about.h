// The updater's own version and the facts of the process captured once at start.
#pragma once

#include <filesystem>
#include <string>

#include "korvane_version.h"

namespace korvane::about {

inline constexpr const char* version = build::version;

// Captures the working directory and argument zero; called once, first thing in the program.
void capture_start(const char* argv0);

// The process's working directory as it was at start (absolute).
const std::string& work_directory();

// Argument zero of the process's command line, as given.
const std::string& argument_zero();

}  // namespace korvane::about

namespace korvane {

// `path` made absolute against the working directory captured at start, with "." and ".."
// components folded and no trailing separator. Links, short names and letter case stay as they are.
std::string absolute_path(const std::filesystem::path& path);
// The same for a UTF-8 text.
std::string absolute_path(const std::string& path);
std::string absolute_path(const char* path);

// The application directory: ".." of the working directory, made absolute.
std::string application_directory();

}  // namespace korvane
