// The process's end and the one clean-up registered for it.
#include "support/process_exit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace korvane {
namespace {

using ReportFunction = void (*)(const std::string&, std::exception_ptr);
using CleanUpFunction = void (*)();

// The registration is written once at start-up and read by whichever thread ends the process.
std::atomic<ReportFunction>& registered_report() {
    static std::atomic<ReportFunction> report{nullptr};
    return report;
}

std::atomic<CleanUpFunction>& registered_clean_up() {
    static std::atomic<CleanUpFunction> clean_up{nullptr};
    return clean_up;
}

void report(const std::string& message, std::exception_ptr failure) {
    if (const ReportFunction registered = registered_report().load()) {
        registered(message, failure);
        return;
    }
    const std::string text =
        failure ? message + "\n" + format_trace(failure) + "\n" : message + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void end_process(int exit_code) { std::_Exit(exit_code); }

void register_exit_cleanup(ExitCleanup cleanup) {
    registered_report().store(cleanup.report);
    registered_clean_up().store(cleanup.clean_up);
}

void fatal_exit(const std::string& message, std::exception_ptr failure) {
    report(message, failure);
    if (const CleanUpFunction clean_up = registered_clean_up().load()) clean_up();
    end_process(1);
}

void exit_without_clean_up(const std::string& message, std::exception_ptr failure) {
    report(message, failure);
    end_process(1);
}

}  // namespace korvane
