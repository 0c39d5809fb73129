// Progress events, cancellation and the update check.
#include "update_flow.h"

#include <thread>

namespace korvane {

// The flag is changed under the mutex so that a waiter cannot miss it between testing the flag and
// going to sleep. Nothing clears it again: one event serves one cancellation.
void CancelEvent::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    // Notified after the lock is released, so a woken waiter does not at once block on the mutex.
    changed_.notify_all();
}

bool CancelEvent::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool CancelEvent::wait(double seconds) const {
    std::unique_lock lock(mutex_);
    if (seconds <= 0) return set_;
    auto duration = std::chrono::duration<double>(seconds);
    // The predicate is tested before waiting and after each wake-up, so a spurious wake-up does
    // not end the pause early.
    return changed_.wait_for(lock, duration, [this] { return set_; });
}

void check_cancelled(const CancelEvent* cancel_event) {
    if (cancel_event && cancel_event->is_set()) throw UpdateCancelled();
}

// With an event, `sleep` is not used, and a timeout of 0 or less still throws when the event is
// already set.
void wait_or_cancel(const CancelEvent* cancel_event, double timeout, const Sleep& sleep) {
    if (!cancel_event) {
        if (timeout <= 0) return;
        if (sleep) {
            sleep(timeout);
        } else {
            std::this_thread::sleep_for(std::chrono::duration<double>(timeout));
        }
        return;
    }
    if (cancel_event->wait(timeout)) throw UpdateCancelled();
}

void emit_progress(const ProgressCallback& callback, const std::string& step,
                   const std::string& message, const std::string& status,
                   std::optional<int> progress) {
    if (!callback) return;
    callback(ProgressEvent{step, message, status, progress});
}

void emit_step(const ProgressCallback& callback, const ProgressStep& step,
               const std::string& message, const std::string& status) {
    emit_progress(callback, step.step, message, status, step.progress);
}

UpdateResult completed_result(bool updated) {
    if (updated) return {true, true, "The update has been completed successfully"};
    return {true, false, "Update not found"};
}

}  // namespace korvane
