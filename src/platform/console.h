// The process's standard output, which may be missing or closed by the parent.
#pragma once

#include <string_view>

namespace korvane::platform {

// Notes which standard streams the process was given and puts /dev/null (or the system's
// equivalent) in place of missing ones, so that no file opened later takes their place. Call it
// first thing at start; has_stdout() then answers for the stream as it was given.
void prepare_standard_streams();

// Makes writes to a closed pipe fail with an error instead of ending the process.
void ignore_broken_pipe();

// True when the process has a standard output it can write to.
bool has_stdout();

// Writes `text` to standard output and flushes it. Returns false when there is no standard
// output or the write or flush failed (for example because the parent closed the pipe).
bool write_stdout(std::string_view text);

// Writes `text` to standard error when the process has one; failures are ignored.
void write_stderr(std::string_view text);

}  // namespace korvane::platform
