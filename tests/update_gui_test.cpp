// The progress window's logic against a recording view: no display needed.
#include "update_gui.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logger.h"
#include "support/log_capture.h"

namespace korvane {
namespace {

class RecordingView : public ProgressView {
  public:
    void set_stage_text(const std::string& text) override { stage = text; }
    void set_message_text(const std::string& text) override { message = text; }
    void set_error_text(const std::string& text) override { error = text; }
    void set_progress(int value) override { progress = value; }
    void set_button_enabled(bool enabled) override { button_enabled = enabled; }
    void set_button_text(const std::string& text) override { button_text = text; }
    void destroy_when_idle() override { ++idle_destroys; }
    void destroy_now() override { ++immediate_destroys; }

    std::string stage = "Preparing the update";
    std::string message;
    std::string error;
    int progress = 0;
    bool button_enabled = true;
    std::string button_text = "Cancel";  // as the window is built
    int idle_destroys = 0;
    int immediate_destroys = 0;
};

// An event with the status "running", which does not end the update. Without a number the bar
// stays where it is.
ProgressEvent running(const std::string& step, const std::string& message,
                      std::optional<int> progress = std::nullopt) {
    return {step, message, "running", progress};
}

const ProgressEvent kNonCancellable =
    running("non_cancellable", "The update can no longer be safely cancelled", 90);

class ProgressWindowTest : public ::testing::Test {
  protected:
    // Takes the events off the queue without applying them, for tests that check what the worker
    // queued and in which order. An empty queue gives an empty optional, which ends the loop.
    std::vector<ProgressEvent> drain_queue() {
        std::vector<ProgressEvent> taken;
        while (auto event = state.worker.events.take()) taken.push_back(*event);
        return taken;
    }

    // Declared before the state, which works on this very object: members are built in order of
    // declaration and destroyed in reverse, so the view is there for the whole life of the state.
    RecordingView view;
    ProgressWindowState state{view};
};

TEST(StageTitleTest, KnownStepsHaveTitlesAndUnknownStepsShowTheirIdentifier) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"connection_initialized", "Connection"},
        {"manifest_downloaded", "Manifest"},
        {"manifest_parsed", "Manifest"},
        {"update_found", "Downloading the update"},
        {"installed_file_verified", "Installation verification"},
        {"cleanup_completed", "Cleanup"},
        {"non_cancellable", "Finishing the update"},
        {"error", "Error"},
        {"mirror_switched", "mirror_switched"},
        {"Completed", "Completed"},
    };
    for (const auto& [step, title] : cases) EXPECT_EQ(_stage_title(step), title) << step;
}

TEST_F(ProgressWindowTest, EventsUpdateTheLinesAndTheBarFollowsTheStepNumbers) {
    state.apply_event(running("update_file_verified", "File 'app.exe' passed", 66));
    state.apply_event(running("archive_downloaded", "ZIP archive 'app.zip' downloaded", 64));
    EXPECT_EQ(view.stage, "Archive download");
    EXPECT_EQ(view.message, "ZIP archive 'app.zip' downloaded");
    EXPECT_EQ(view.progress, 64);  // moves back: the numbers are constants of the steps

    // An empty message keeps the previous one, no progress keeps the bar, no step keeps the title.
    state.apply_event(running("", "", std::nullopt));
    EXPECT_EQ(view.stage, "Archive download");
    EXPECT_EQ(view.message, "ZIP archive 'app.zip' downloaded");
    EXPECT_EQ(view.progress, 64);
    // The end of the work is told by a final status, and these events were all "running".
    EXPECT_FALSE(state.window.worker_done);
    EXPECT_EQ(view.idle_destroys + view.immediate_destroys, 0);
}

TEST_F(ProgressWindowTest, SecondCloseWhileCancellingDoesNothing) {
    state.apply_event(running("update_found", "Update found", 54));
    state.close_window();
    EXPECT_TRUE(state.window.cancel_requested);
    EXPECT_TRUE(state.worker.cancel_event.is_set());
    EXPECT_EQ(view.stage, "Cancelling");
    EXPECT_EQ(view.message, "Cancelling the update...");
    EXPECT_FALSE(view.button_enabled);

    // Events that arrive before the update sees the request replace the texts again.
    state.worker.events.put(running("update_file_downloaded", "File 'app.exe' downloaded", 60));
    state.close_window();
    EXPECT_EQ(view.stage, "File download");
    EXPECT_EQ(view.message, "File 'app.exe' downloaded");
    EXPECT_FALSE(view.button_enabled);
    EXPECT_EQ(view.button_text, "Cancel");
    EXPECT_EQ(view.idle_destroys + view.immediate_destroys, 0);
}

TEST_F(ProgressWindowTest, CloseIsRefusedOnceTheUpdateCannotBeCancelled) {
    struct Case {
        const char* name;
        bool applied_before_close;
    };
    for (const Case& c : {Case{"applied", true}, Case{"still queued", false}}) {
        SCOPED_TRACE(c.name);
        RecordingView view;
        ProgressWindowState state(view);
        state.worker.events.put(kNonCancellable);
        if (c.applied_before_close) state.apply_pending_events();
        view.message = "something else";

        state.close_window();
        EXPECT_FALSE(state.window.cancellable);
        EXPECT_FALSE(state.window.cancel_requested);
        EXPECT_FALSE(state.worker.cancel_event.is_set());
        EXPECT_FALSE(view.button_enabled);
        EXPECT_EQ(view.button_text, "Close");
        EXPECT_EQ(view.stage, "Finishing the update");
        EXPECT_EQ(view.message, "The update can no longer be safely cancelled");

        state.worker.events.put(
            running("archive_extracted", "ZIP archive 'x.zip' was extracted", 94));
        state.close_window();
        EXPECT_EQ(view.message, "The update can no longer be safely cancelled");
        state.apply_event(running("completion_action_started", "'start.sh' will be started", 96));
        EXPECT_EQ(view.message, "'start.sh' will be started");
        EXPECT_FALSE(state.worker.cancel_event.is_set());
        EXPECT_EQ(view.idle_destroys + view.immediate_destroys, 0);
    }
}

TEST_F(ProgressWindowTest, FailedUpdateKeepsTheWindowOpenUntilClose) {
    // The button was disabled twice over: by a cancellation request and by the point of no return.
    state.close_window();
    state.apply_event(kNonCancellable);
    ASSERT_FALSE(view.button_enabled);

    state.apply_event({"error", "Failed to perform the update", "error", std::nullopt});
    EXPECT_TRUE(state.window.worker_done);
    EXPECT_TRUE(view.button_enabled);
    EXPECT_EQ(view.button_text, "Close");
    EXPECT_EQ(view.stage, "Error");
    EXPECT_EQ(view.message, "Failed to perform the update");
    EXPECT_EQ(view.error, "Failed to perform the update");
    EXPECT_EQ(view.progress, 90);
    EXPECT_EQ(view.idle_destroys, 0);
    EXPECT_EQ(view.immediate_destroys, 0);

    state.close_window();
    EXPECT_EQ(view.immediate_destroys, 1);
}

TEST_F(ProgressWindowTest, CompletedAndCancelledCloseTheWindowAtIdle) {
    // A leftover error text, so that the check below shows it being cleared on completion.
    view.error = "stale";
    state.apply_event(running("version_checked", "Version comparison completed", 50));
    state.apply_event({"completed", "Update not found", "completed", std::nullopt});
    EXPECT_EQ(view.progress, 100);  // also without a progress of its own
    EXPECT_EQ(view.stage, "Completed");
    EXPECT_EQ(view.message, "Update not found");
    EXPECT_EQ(view.error, "");
    EXPECT_EQ(view.idle_destroys, 1);
    EXPECT_TRUE(state.window.worker_done);

    RecordingView cancelled_view;
    ProgressWindowState cancelled(cancelled_view);
    cancelled.apply_event(running("update_file_downloaded", "File 'app.exe' downloaded", 60));
    // Unlike completion, which moves the bar from 50 to 100, a cancellation leaves it where it
    // was, at 60.
    cancelled.apply_event({"cancelled", "The update was cancelled", "cancelled", std::nullopt});
    EXPECT_EQ(cancelled_view.stage, "Cancelled");
    EXPECT_EQ(cancelled_view.message, "The update was cancelled");
    EXPECT_EQ(cancelled_view.progress, 60);
    EXPECT_EQ(cancelled_view.idle_destroys, 1);
    EXPECT_TRUE(cancelled.window.worker_done);
    // A close request in between destroys the window at once.
    cancelled.close_window();
    EXPECT_EQ(cancelled_view.immediate_destroys, 1);
}

// Applying a final event marks the worker as done, so one that came too early would end the window
// while steps still follow. Final events are therefore held back and running ones pass straight
// through: of four published events three are queued, because "completed" replaces the held
// "error".
TEST_F(ProgressWindowTest, PublishedFinalEventIsHeldUntilTheWorkerReturns) {
    state.run_worker([](const ProgressCallback& publish, const CancelEvent&) {
        publish(running("update_found", "Update found", 54));
        publish({"error", "first final", "error", std::nullopt});
        publish({"completed", "The update has been completed successfully", "completed", 100});
        publish(running("completion_action_started", "'start.sh' will be started", 96));
        return UpdateResult{true, true, "The update has been completed successfully"};
    });
    const auto queued = drain_queue();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[0].step, "update_found");
    EXPECT_EQ(queued[1].step, "completion_action_started");
    EXPECT_EQ(queued[2].step, "completed");  // the latest final event, last on the queue
    EXPECT_EQ(queued[2].progress, 100);
    // The result is empty until the worker has one, so it is tested before it is read.
    ASSERT_TRUE(state.worker.result.load());
    EXPECT_TRUE(state.worker.result.load()->updated);
}

TEST_F(ProgressWindowTest, FinalEventIsMadeFromTheResultWhenNoneWasPublished) {
    struct Case {
        UpdateResult result;
        const char* step;
        const char* status;
        std::optional<int> progress;
    };
    // The fourth value is the cancelled flag, which tells the last two cases apart: both have
    // success false, but the flag makes the event "cancelled" instead of "error". Completion is
    // the one case that brings a number, 100.
    const std::vector<Case> cases{
        {{true, false, "Update not found"}, "completed", "completed", 100},
        {{false, false, "The update was cancelled", true}, "cancelled", "cancelled", std::nullopt},
        {{false, false, "The update did not complete correctly"}, "error", "error", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result.message);
        RecordingView view;
        ProgressWindowState state(view);
        state.run_worker([&](const ProgressCallback&, const CancelEvent&) { return c.result; });
        const auto event = state.worker.events.take();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->step, c.step);
        EXPECT_EQ(event->status, c.status);
        EXPECT_EQ(event->message, c.result.message);
        EXPECT_EQ(event->progress, c.progress);
        // The one event taken above was the whole queue, so the final event is not sent twice.
        EXPECT_FALSE(state.worker.events.take());
    }
}

TEST_F(ProgressWindowTest, WorkerThatThrowsEndsInTheFailedState) {
    struct Case {
        const char* name;
        std::function<void()> fail;
    };
    const std::vector<Case> cases{
        {"error", [] { throw KorvaneError("disk full while copying 'app.exe'"); }},
        {"escaped cancellation", [] { throw UpdateCancelled(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> records;
        updater_log().add_handler(std::make_unique<testing::CapturingHandler>(records));
        RecordingView view;
        ProgressWindowState state(view);
        state.run_worker([&](const ProgressCallback& publish, const CancelEvent&) -> UpdateResult {
            publish(running("update_found", "Update found", 54));
            // Held back as a final event, then discarded by the exception that follows.
            publish({"completed", "held", "completed", 100});
            c.fail();
            return {true, true, "unreachable"};
        });
        // The handler writes into the local records, so it is removed before they go out of scope,
        // and the next case starts with a handler of its own.
        updater_log().clear_handlers();

        const auto result = state.worker.result.load();
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->success);
        EXPECT_FALSE(result->updated);
        EXPECT_FALSE(result->cancelled);
        // The window gets this general text in both cases, whatever the exception said.
        EXPECT_EQ(result->message, "The update failed");

        state.apply_pending_events();
        EXPECT_EQ(view.stage, "Error");
        EXPECT_EQ(view.error, "The update failed");
        EXPECT_TRUE(view.button_enabled);
        EXPECT_EQ(view.idle_destroys, 0);  // the held "completed" was dropped

        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records[0].find("[ERROR] The update failed"), std::string::npos) << records[0];
        EXPECT_NE(records[0].find("Traceback"), std::string::npos) << records[0];
    }
}

TEST_F(ProgressWindowTest, WorkerThreadCancelsAndTheResultIsThereOnceTheFinalEventIsApplied) {
    auto shared_view = std::make_shared<RecordingView>();
    auto shared_state = std::make_shared<ProgressWindowState>(*shared_view);
    std::promise<void> waiting;
    auto waiting_started = waiting.get_future();
    start_worker_thread(
        shared_state, [&waiting](const ProgressCallback& publish, const CancelEvent& cancel_event) {
            publish(running("update_file_downloaded", "File 'app.exe' downloaded", 60));
            // Set after the event is published, so the test closes the window with that event
            // already queued. It does not matter if the close comes before the wait below begins:
            // an event already set ends a pause at once.
            waiting.set_value();
            try {
                wait_or_cancel(&cancel_event, 30);
            } catch (const UpdateCancelled& cancelled) {
                publish({"cancelled", cancelled.what(), "cancelled", std::nullopt});
                return UpdateResult{false, false, cancelled.what(), true};
            }
            return UpdateResult{false, false, "not cancelled"};
        });
    waiting_started.wait();
    shared_state->close_window();
    // The close applied the queued download event first and then wrote its own text over it. The
    // worker's final event shows only after the next drain.
    EXPECT_EQ(shared_view->message, "Cancelling the update...");

    // This loop does the window's regular emptying of the queue. The limit of 10 seconds is
    // shorter than the worker's pause of 30, so a lost cancellation fails the test instead of
    // being waited out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!shared_state->window.worker_done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        shared_state->drain_events();
    }
    ASSERT_TRUE(shared_state->window.worker_done);
    EXPECT_EQ(shared_view->stage, "Cancelled");
    EXPECT_EQ(shared_view->message, "The update was cancelled");
    EXPECT_EQ(shared_view->idle_destroys, 1);
    // The result is stored before the final event is queued, so whoever sees worker_done can read
    // it without waiting for the thread.
    const auto result = shared_state->worker.result.load();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->cancelled);
}

}  // namespace
}  // namespace korvane
