// The progress window's logic: the event queue between the threads, the worker's run, and how
// the window reacts to events and to close requests.
#include "update_gui.h"

#include <map>
#include <system_error>
#include <thread>

#include "about.h"
#include "logger.h"
#include "support/paths.h"

namespace korvane {
namespace {

// The statuses that end a run. is_final_status and the branches of apply_event both compare
// against them by exact text, so a new final status has to be added in both places.
constexpr const char* kStatusCompleted = "completed";
constexpr const char* kStatusCancelled = "cancelled";
constexpr const char* kStatusError = "error";
// Stands for an update that ended in an exception; the exception itself is passed only to the log.
constexpr const char* kUpdateFailed = "The update failed";
constexpr const char* kNotCancellable = "The update can no longer be safely cancelled";
constexpr const char* kClose = "Close";

bool is_final_status(const std::string& status) {
    return status == kStatusCompleted || status == kStatusCancelled || status == kStatusError;
}

// The final event for a result the worker returned without publishing one.
ProgressEvent final_event_for(const UpdateResult& result) {
    // Success is tested first, so a result with both flags set counts as completed. Only success
    // carries a progress value, 100; the other two leave the bar where the last event put it.
    if (result.success) {
        return {steps::completed.step, result.message, kStatusCompleted, 100};
    }
    if (result.cancelled) {
        return {steps::cancelled.step, result.message, kStatusCancelled, std::nullopt};
    }
    return {steps::error.step, result.message, kStatusError, std::nullopt};
}

}  // namespace

std::string _stage_title(const std::string& step) {
    static const std::map<std::string, std::string> titles{
        {"connection_initialized", "Connection"},
        {"local_version_loaded", "Local version"},
        {"manifest_downloaded", "Manifest"},
        {"manifest_parsed", "Manifest"},
        {"version_checked", "Version check"},
        // The stage lasts while the new build downloads.
        {"update_found", "Downloading the update"},
        {"update_file_downloaded", "File download"},
        {"update_file_verified", "File verification"},
        {"archive_downloaded", "Archive download"},
        {"archive_verified", "Archive verification"},
        {"startup_action_started", "Startup action"},
        {"target_process_stopped", "Application process"},
        {"backup_created", "Backup"},
        {"new_file_installed", "File installation"},
        {"installed_file_verified", "Installation verification"},
        {"archive_extracted", "Archive extraction"},
        {"completion_action_started", "Completion action"},
        {"post_update_command_started", "Post-update command"},
        {"cleanup_completed", "Cleanup"},
        {"non_cancellable", "Finishing the update"},
        {"cancelled", "Cancelled"},
        {"completed", "Completed"},
        {"error", "Error"},
    };
    const auto found = titles.find(step);
    return found == titles.end() ? step : found->second;
}

std::string window_icon_path() {
    const fs::path relative = fs::path("resources") / "icon.ico";
    return absolute_path(path_from_utf8(about::work_directory()) / relative);
}

void ProgressEventQueue::put(const ProgressEvent& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
}

std::optional<ProgressEvent> ProgressEventQueue::take() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    // The event is copied out before pop_front destroys the element it came from.
    std::optional<ProgressEvent> event(events_.front());
    events_.pop_front();
    return event;
}

void UpdateResultSlot::store(const UpdateResult& result) {
    std::lock_guard lock(mutex_);
    result_ = result;
}

std::optional<UpdateResult> UpdateResultSlot::load() const {
    std::lock_guard lock(mutex_);
    return result_;
}

void ProgressWindowState::publish(const ProgressEvent& event) {
    if (is_final_status(event.status)) {
        // A later final event replaces one already held. The window must not see it yet: it would
        // take the run as finished while the update can still throw.
        worker.held_final_event.emplace(event);
        return;
    }
    worker.events.put(event);
}

void ProgressWindowState::run_worker(const UpgradeWorker& update) {
    const ProgressCallback callback = [this](const ProgressEvent& event) { publish(event); };
    // Stays empty when `update` throws, which is how the code below tells a failure from a
    // returned result.
    std::optional<UpdateResult> result;
    try {
        result = update(callback, worker.cancel_event);
    } catch (const UpdateCancelled&) {
        // A cancellation that escapes the update was never rolled back: it is a failure.
        updater_log().error(kUpdateFailed, std::current_exception());
    } catch (...) {
        updater_log().error(kUpdateFailed, std::current_exception());
    }
    if (!result) {
        // A final event published before the exception, say "completed", no longer holds, so it is
        // dropped and a failure is queued in its place.
        worker.held_final_event.reset();
        worker.result.store({false, false, kUpdateFailed});
        worker.events.put({steps::error.step, kUpdateFailed, kStatusError, std::nullopt});
        return;
    }
    // The result is stored before the final event is queued: once the window has seen the final
    // event, the result is there to read.
    worker.result.store(*result);
    if (worker.held_final_event) {
        worker.events.put(*worker.held_final_event);
    } else {
        worker.events.put(final_event_for(*result));
    }
}

// An empty step, an empty message or an absent progress leaves that part of the window as it was,
// so an event can move the bar alone.
void ProgressWindowState::apply_event(const ProgressEvent& event) {
    if (!event.step.empty()) view_.set_stage_text(_stage_title(event.step));
    if (!event.message.empty()) view_.set_message_text(event.message);
    if (event.progress) view_.set_progress(*event.progress);
    if (event.step == steps::non_cancellable.step) {
        window.cancellable = false;
        view_.set_button_enabled(false);
        view_.set_button_text(kClose);
    }
    // An error leaves the window open so that its message can be read, and enables the button even
    // if the non_cancellable step had disabled it. The other two final statuses close the window
    // without the user.
    if (event.status == kStatusError) {
        window.worker_done = true;
        view_.set_error_text(event.message);
        view_.set_button_text(kClose);
        view_.set_button_enabled(true);
    } else if (event.status == kStatusCancelled) {
        window.worker_done = true;
        view_.set_error_text("");
        view_.destroy_when_idle();
    } else if (event.status == kStatusCompleted) {
        window.worker_done = true;
        view_.set_error_text("");
        view_.set_progress(100);
        view_.destroy_when_idle();
    }
}

// The queue is locked only inside take, not while the view is updated, so the worker can add
// events meanwhile; this loop picks those up too.
void ProgressWindowState::apply_pending_events() {
    while (auto event = worker.events.take()) apply_event(*event);
}

void ProgressWindowState::close_window() {
    // Events queued since the last poll are applied first, so the checks below see the current
    // flags: an update that has just finished closes the window instead of being asked to cancel.
    apply_pending_events();
    if (window.worker_done) {
        view_.destroy_now();
        return;
    }
    if (!window.cancellable) {
        view_.set_message_text(kNotCancellable);
        return;
    }
    if (window.cancel_requested) return;
    window.cancel_requested = true;
    // This only asks the worker to stop. The window stays open until a final event arrives, and a
    // later event's step or message replaces the texts set here.
    worker.cancel_event.set();
    view_.set_stage_text("Cancelling");
    view_.set_message_text("Cancelling the update...");
    view_.set_button_enabled(false);
}

void start_worker_thread(std::shared_ptr<ProgressWindowState> state, UpgradeWorker worker) {
    try {
        // The worker may outlive the window and its view. The captured pointer keeps the queue,
        // the cancel event and the result slot valid until run_worker returns, but not the view,
        // so nothing on this thread may use view_.
        std::thread([state = std::move(state), worker = std::move(worker)] {
            state->run_worker(worker);
        }).detach();
    } catch (const std::system_error&) {
        throw_with_context("Failed to start the update's worker thread");
    }
}

}  // namespace korvane
