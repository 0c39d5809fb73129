// The process's end: what each end on a failure tells, cleans up and exits with.
#include "support/process_exit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

namespace korvane {
namespace {

// Both callbacks print to standard error, since that is the stream a death test matches its
// pattern against.
void report_to_stderr(const std::string& message, std::exception_ptr failure) {
    std::fprintf(stderr, "reported: %s (%s)\n", message.c_str(),
                 failure ? failure_summary(failure).c_str() : "no failure");
}

void clean_up_to_stderr() { std::fprintf(stderr, "cleaned up\n"); }

[[noreturn]] void fail() { throw KorvaneError("the disk is full"); }

TEST(ProcessExitDeathTest, EachEndTellsTheFailureAndOnlyTheFatalOneCleansUp) {
    struct Case {
        ExitKind kind;
        const char* pattern;
    };
    // The closing `$` pins the end of the output: the first case needs the clean-up after the
    // report, and the second fails if anything follows the report.
    const Case cases[] = {
        {ExitKind::fatal, "reported: Failed to write \\(the disk is full\\)\ncleaned up\n$"},
        {ExitKind::without_clean_up, "reported: Failed to write \\(the disk is full\\)\n$"},
    };
    for (const auto& c : cases) {
        // The statement runs in a child process, so neither the registration nor the exit touches
        // the test program.
        EXPECT_EXIT(
            {
                register_exit_cleanup({&report_to_stderr, &clean_up_to_stderr});
                exit_on_error(
                    "Failed to write", [] { fail(); }, c.kind);
            },
            ::testing::ExitedWithCode(1), c.pattern);
    }
}

TEST(ProcessExitDeathTest, WithoutARegistrationTheFailureGoesToStandardError) {
    EXPECT_EXIT(
        {
            register_exit_cleanup({});
            try {
                fail();
            } catch (...) {
                // Only the message is passed, so the call has to stand inside the handler for "the
                // disk is full" to reach the traceback.
                fatal_exit("Failed to write");
            }
        },
        ::testing::ExitedWithCode(1),
        "^Failed to write\nTraceback \\(most recent failure last\\):\n  .*the disk is full\n$");
}

TEST(ProcessExitTest, WorkThatSucceedsOrIsCancelledReturnsToTheCaller) {
    EXPECT_EQ(exit_on_error("never told", [] { return 7; }), 7);
    // A cancellation passes through to the caller. No child process is used here, so an exit would
    // end the test program itself.
    EXPECT_THROW(exit_on_error("never told", [] { throw Cancellation("cancelled"); }),
                 Cancellation);
}

}  // namespace
}  // namespace korvane
