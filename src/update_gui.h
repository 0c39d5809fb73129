// The progress window of the upgrade mode: the update runs on a worker thread while the window
// shows its stages, a progress bar, the last message and an error line, and lets the user cancel
// until the point of no return.
//
// The logic (queue, flags, the reaction to events and to a close request) is toolkit-free and
// drives a ProgressView; the toolkit layer implements the view and runs the event loop.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/errors.h"
#include "update_flow.h"

namespace korvane {

// The window cannot be shown at all: no display, or the toolkit failed to start.
class GuiUnavailable : public KorvaneError {
  public:
    using KorvaneError::KorvaneError;
};

// The look both toolkits give the window, at 96 DPI: its client size, the margin at its sides,
// how often it takes the worker's events, the stage line's font and the error line's colour.
struct ProgressWindowLook {
    static constexpr int width = 540;
    static constexpr int height = 200;
    static constexpr int side = 16;
    static constexpr int poll_milliseconds = 100;
    static constexpr const char* stage_font = "Segoe UI";
    static constexpr int stage_font_points = 12;
    static constexpr unsigned char error_red = 0xb0;
    static constexpr unsigned char error_green = 0x00;
    static constexpr unsigned char error_blue = 0x20;
};

using UpgradeWorker = std::function<UpdateResult(const ProgressCallback&, const CancelEvent&)>;
using UpgradeCloseCallback = std::function<void(std::optional<UpdateResult>)>;

// Builds the window on the calling thread, runs `worker` on a background thread, runs the event
// loop until the window is destroyed, then calls `close_callback` with the worker's result (none
// when the window went before the worker stored one). Returns when `close_callback` returns.
// Throws GuiUnavailable, before the worker is started, when the window cannot be created.
// The toolkit lives in a module of its own (updater_gui beside the program, or in the updater
// directory), loaded only here, so that runs without the window never load the toolkit.
void run_upgrade_gui(UpgradeWorker worker, UpgradeCloseCallback close_callback);

// The window itself, inside the module.
void run_upgrade_gui_window(UpgradeWorker worker, UpgradeCloseCallback close_callback);

// Where the window module is looked for, in order.
std::vector<std::string> window_module_candidates();

// The stage title shown for a step; an unknown step is shown as its identifier.
std::string _stage_title(const std::string& step);

// The window icon's absolute path: resources/icon.ico in the updater directory, where the
// program's shipped files live.
std::string window_icon_path();

// What the window logic needs from the window. Called on the window's thread only.
class ProgressView {
  public:
    virtual ~ProgressView() = default;
    virtual void set_stage_text(const std::string& text) = 0;
    virtual void set_message_text(const std::string& text) = 0;
    virtual void set_error_text(const std::string& text) = 0;
    virtual void set_progress(int value) = 0;
    virtual void set_button_enabled(bool enabled) = 0;
    // The button's label: "Cancel" while the update can be cancelled, "Close" afterwards.
    virtual void set_button_text(const std::string& text) = 0;
    // Destroys the window at the event loop's next idle moment.
    virtual void destroy_when_idle() = 0;
    // Destroys the window at once.
    virtual void destroy_now() = 0;
};

// A thread-safe first-in first-out queue of progress events; putting never blocks on a reader.
class ProgressEventQueue {
  public:
    void put(const ProgressEvent& event);
    // The oldest event, or none at once when the queue is empty.
    std::optional<ProgressEvent> take();

  private:
    std::mutex mutex_;
    std::deque<ProgressEvent> events_;
};

// A single-value slot written by one thread and read by another.
class UpdateResultSlot {
  public:
    void store(const UpdateResult& result);
    std::optional<UpdateResult> load() const;

  private:
    mutable std::mutex mutex_;
    std::optional<UpdateResult> result_;
};

// What the worker thread may touch: the queue it fills, the event it watches, the slot for its
// result, and the final event it holds back until it returns. The first three are safe across
// threads; the held event is the worker's alone.
struct WorkerShared {
    ProgressEventQueue events;
    CancelEvent cancel_event;
    UpdateResultSlot result;
    std::optional<ProgressEvent> held_final_event;  // worker thread only
};

// What only the window's thread touches.
struct WindowOnly {
    bool worker_done = false;       // a final event has been shown
    bool cancellable = true;        // cleared by the non_cancellable step
    bool cancel_requested = false;  // the user has asked to cancel
};

// The window's state and its reactions. `publish` and `run_worker` run on the worker thread and
// touch `worker` only; everything else runs on the window's thread.
class ProgressWindowState {
  public:
    explicit ProgressWindowState(ProgressView& view) : view_(view) {}
    ProgressWindowState(const ProgressWindowState&) = delete;
    ProgressWindowState& operator=(const ProgressWindowState&) = delete;

    // The progress callback handed to the worker: a final event is held in
    // `worker.held_final_event` until the worker returns, every other event is queued at once.
    void publish(const ProgressEvent& event);
    // Calls `worker`, stores its result, then queues the final event (always the last one).
    void run_worker(const UpgradeWorker& worker);

    void apply_event(const ProgressEvent& event);
    void apply_pending_events();
    // The 100-millisecond poll; the toolkit layer schedules it.
    void drain_events() { apply_pending_events(); }
    // The Close button and the window's close request.
    void close_window();

    WorkerShared worker;
    WindowOnly window;

  private:
    ProgressView& view_;
};

// Starts `state->run_worker(worker)` on a detached background thread that keeps the state alive
// and never keeps the process alive. Throws KorvaneError when the thread cannot be started.
void start_worker_thread(std::shared_ptr<ProgressWindowState> state, UpgradeWorker worker);

}  // namespace korvane
