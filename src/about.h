// The updater's own version and the facts of the process captured once at start.
#pragma once

#include <string>

namespace korvane::about {

inline constexpr const char* version = "0.8.6.13";

// Captures the working directory and argument zero; called once, first thing in the program.
void capture_start(const char* argv0);

// The process's working directory as it was at start (absolute).
const std::string& work_directory();

// Argument zero of the process's command line, as given.
const std::string& argument_zero();

}  // namespace korvane::about
