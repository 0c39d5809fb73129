// POSIX only: creating child processes with fork and exec, with failures of the exec reported
// back to the caller through a close-on-exec pipe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/file_descriptor_posix.h"

namespace korvane::platform::posix {

// A pipe whose both ends are closed on exec.
struct Pipe {
    FileDescriptor read_end;
    FileDescriptor write_end;
};
Pipe make_pipe();

// /dev/null opened for reading and writing, closed on exec.
FileDescriptor open_null_device();

// What the child is to run and how.
struct ChildSetup {
    std::string executable;                               // the file handed to exec
    std::vector<std::string> argv;                        // every argument, argument zero first
    std::string working_directory;                        // empty: the caller's
    std::optional<std::vector<std::string>> environment;  // "NAME=value" entries; none: caller's
    int standard_streams[3] = {-1, -1, -1};  // descriptors to put on 0, 1, 2; -1 inherits
    // A file that exec refuses as not a program (ENOEXEC) is run by /bin/sh, as shells do.
    bool shell_fallback = false;
    // Descriptors the child keeps under their own numbers; every other one closes on exec.
    std::vector<int> inherited_descriptors;
};

// Starts the child in a session of its own through an intermediate process that ends at once, so
// the child is reparented, leaves no zombie and outlives the caller. Returns when the exec has
// succeeded; throws KorvaneError naming `what` and the system's text when it failed.
void spawn_detached(const ChildSetup& setup, const std::string& what);

// Starts the child directly below the caller and returns its process id once the exec has
// succeeded; throws KorvaneError naming `what` when it failed (the child is then reaped).
pid_t spawn_child(const ChildSetup& setup, const std::string& what);

// Waits for `pid` to end and returns its wait status. Throws KorvaneError when it cannot.
int wait_for_child(pid_t pid, const std::string& what);

}  // namespace korvane::platform::posix
