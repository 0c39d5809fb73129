// The cancellation primitives and the small records of the update engine.
#include "update_flow.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvane {
namespace {

using Seconds = std::chrono::duration<double>;

// Seconds with their fraction, taken from the steady clock, so a change of the system time during
// a test cannot distort the result.
double elapsed_since(std::chrono::steady_clock::time_point start) {
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

TEST(UpdateFlowTest, PauseEndsAtOnceWhenTheEventIsSet) {
    CancelEvent event;
    auto start = std::chrono::steady_clock::now();
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        event.set();
    });
    // The pause would last 10 seconds, and the event is set about 100 ms into it. The bound of 2
    // seconds below tells a woken pause from one that ran out, with room for a busy machine.
    EXPECT_THROW(wait_or_cancel(&event, 10), UpdateCancelled);
    // The thread uses the local event by reference, and a thread still joinable when destroyed
    // ends the program, so it is joined before the checks go on.
    setter.join();
    EXPECT_LT(elapsed_since(start), 2.0);
}

TEST(UpdateFlowTest, EventSetBeforeThePauseRaisesImmediately) {
    CancelEvent event;
    event.set();
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(wait_or_cancel(&event, 10), UpdateCancelled);
    EXPECT_THROW(check_cancelled(&event), UpdateCancelled);
    EXPECT_LT(elapsed_since(start), 0.5);
    // EXPECT_THROW compares the type alone, so the text is read in a catch of its own.
    try {
        check_cancelled(&event);
    } catch (const UpdateCancelled& cancelled) {
        EXPECT_STREQ(cancelled.what(), "The update was cancelled");
    }
}

TEST(UpdateFlowTest, WithoutAnEventThePauseSleepsAndNothingRaises) {
    std::vector<double> slept;
    // Stands in for the sleep and notes what it was asked for, so the 30 seconds cost no time.
    // Pauses of 0 and -1 never reach it, which leaves 30 as the one entry.
    const Sleep record = [&](double seconds) { slept.push_back(seconds); };
    EXPECT_NO_THROW(wait_or_cancel(nullptr, 30, record));
    EXPECT_NO_THROW(wait_or_cancel(nullptr, 0, record));
    EXPECT_NO_THROW(wait_or_cancel(nullptr, -1, record));
    EXPECT_EQ(slept, std::vector<double>{30});
    EXPECT_NO_THROW(check_cancelled(nullptr));

    // The real sleep passes the time; an unset event waits the whole pause without raising.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(wait_or_cancel(nullptr, 0.05));
    EXPECT_GE(elapsed_since(start), 0.05);
    CancelEvent unset;
    EXPECT_NO_THROW(wait_or_cancel(&unset, 0.05));
}

TEST(UpdateFlowTest, ProgressAndResults) {
    // An empty callback means that nobody listens, and the call must then return quietly.
    EXPECT_NO_THROW(emit_progress({}, "update_found", "Update found"));
    std::vector<ProgressEvent> seen;
    ProgressCallback record = [&](const ProgressEvent& event) { seen.push_back(event); };
    // The step constant brings its own number, here 54, and the status is "running" unless one is
    // given. The cancelled step has no number, so its event carries none.
    emit_step(record, steps::update_found, "Update found");
    emit_step(record, steps::cancelled, "The update was cancelled", "cancelled");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].step, "update_found");
    EXPECT_EQ(seen[0].status, "running");
    EXPECT_EQ(seen[0].progress, 54);
    EXPECT_EQ(seen[1].status, "cancelled");
    EXPECT_FALSE(seen[1].progress.has_value());

    // Finding no update is a success too: the two results differ in the updated flag and the
    // message, not in success.
    const UpdateResult none = completed_result(false);
    EXPECT_TRUE(none.success);
    EXPECT_FALSE(none.updated);
    EXPECT_EQ(none.message, "Update not found");
    const UpdateResult done = completed_result(true);
    EXPECT_TRUE(done.updated);
    EXPECT_EQ(done.message, "The update has been completed successfully");
    EXPECT_FALSE(done.cancelled);
}

}  // namespace
}  // namespace korvane
