// The process's end: the immediate exit, the one clean-up registered for it at start-up, and the
// end on a failure that no step settled.
#pragma once

#include <exception>
#include <string>

#include "support/errors.h"

namespace korvane {

// Ends the process at once with `exit_code`; nothing runs afterwards, no destructor and no
// handler. POSIX and Windows: std::_Exit.
[[noreturn]] void end_process(int exit_code);

// What the end on a failure runs before the process ends, registered once at start-up by the
// layer that owns the log and the working files. Either part may be empty.
struct ExitCleanup {
    // Tells the failure: `message` with the failure's trace.
    void (*report)(const std::string& message, std::exception_ptr failure) = nullptr;
    // The fatal exit's clean-up of the working files; it may end the process itself.
    void (*clean_up)() = nullptr;
};

// Registers the clean-up every later end on a failure runs; a second registration replaces the
// first. Without one, a failure is told on standard error and nothing is cleaned up.
void register_exit_cleanup(ExitCleanup cleanup);

// How an unsettled failure ends the process.
enum class ExitKind {
    fatal,             // tell it, run the registered clean-up, exit code 1
    without_clean_up,  // tell it, exit code 1, leave every file as it is
};

// The fatal exit: tells `message` with the failure's trace, runs the registered clean-up and
// ends the process at once with exit code 1.
[[noreturn]] void fatal_exit(const std::string& message,
                             std::exception_ptr failure = std::current_exception());

// Tells `message` with the failure's trace and ends the process at once with exit code 1,
// without the clean-up: the end of a setup command or of a write of the configuration.
[[noreturn]] void exit_without_clean_up(const std::string& message,
                                        std::exception_ptr failure = std::current_exception());

// Runs `work` and returns what it returns; a Cancellation passes on, any other failure ends the
// process with `message` as `kind` says.
template <class Work>
auto exit_on_error(const std::string& message, Work&& work, ExitKind kind = ExitKind::fatal)
    -> decltype(work()) {
    try {
        return work();
    } catch (const Cancellation&) {
        throw;
    } catch (...) {
        if (kind == ExitKind::fatal) fatal_exit(message);
        exit_without_clean_up(message);
    }
}

}  // namespace korvane
