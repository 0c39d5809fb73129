// The run lock: taken by the launcher, handed to the temporary copy and on to the removal of _temp.
#include "sys_manager_lock.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "about.h"
#include "logger.h"
#include "platform/environment.h"
#include "support/paths.h"
#include "support/process_exit.h"
#include "sys_manager_layout.h"

namespace korvane {
namespace {

// Keeps two file locks in function-local statics, the run lock and the turn at the resources
// directory, so that they last until the process ends. The run lock is either adopted from the
// launcher through an environment variable or acquired afresh. A note in its file tells other
// processes whether to give up at once ("running") or to poll for a while ("removing"). The note
// can be changed to "removing" only after take_run_lock has stored the lock.
constexpr const char* kNoteRunning = "running";
constexpr const char* kNoteRemoving = "removing";

std::optional<platform::FileLock>& process_lock() {
    static std::optional<platform::FileLock> lock;
    return lock;
}

std::optional<platform::FileLock>& resources_turn() {
    static std::optional<platform::FileLock> lock;
    return lock;
}

}  // namespace

bool take_run_lock(const UpdaterLayout& layout, bool adopt_inherited, double removal_wait_seconds) {
    const std::string path = layout.run_lock();
    if (adopt_inherited) {
        if (auto token = platform::get_environment_variable(kRunLockVariable)) {
            // Removed before the adoption is tried, so that processes started later do not inherit
            // a token that was meant for this one. If adoption fails, the normal acquisition below
            // follows.
            platform::unset_environment_variable(kRunLockVariable);
            if (auto lock = platform::FileLock::adopt(path, *token)) {
                process_lock() = std::move(lock);
                return true;
            }
        }
    }
    // The steady clock keeps the limit unaffected by changes of the system time. The default of
    // 20.0 becomes 20000 ms; a wait of 0 still allows one attempt, since the loop tries before it
    // looks at the deadline.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(static_cast<long long>(removal_wait_seconds * 1000));
    for (;;) {
        if (auto lock = platform::FileLock::try_acquire(path)) {
            // Replaces any "removing" note of an earlier holder, which would make other launchers
            // wait for this whole run.
            lock->write_note(kNoteRunning);
            process_lock() = std::move(lock);
            return true;
        }
        // Only a pending removal of _temp is worth waiting for: it ends by itself within seconds.
        if (platform::read_lock_note(path) != kNoteRemoving ||
            std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Returns only when this process holds the lock, so callers need no check of their own.
void take_run_lock_or_end(const UpdaterLayout& layout, bool adopt_inherited) {
    if (take_run_lock(layout, adopt_inherited)) return;
    updater_log().error(fmt::format(
        "Another updater is already running in '{}'; this one ends without changing anything",
        about::work_directory()));
    end_process(1);
}

// The lock goes to the caller and is not stored, so held_run_lock() does not report it.
std::optional<platform::FileLock> try_run_lock(const UpdaterLayout& layout) {
    return platform::FileLock::try_acquire(layout.run_lock());
}

platform::FileLock* held_run_lock() { return process_lock() ? &*process_lock() : nullptr; }

// Does nothing when this process holds no run lock.
void note_run_lock_removal() {
    if (auto* lock = held_run_lock()) lock->write_note(kNoteRemoving);
}

bool try_resources_turn(const UpdaterLayout& layout) {
    // A turn already held is left alone: a second attempt that failed would assign an empty value
    // over it and so give the turn up.
    if (!resources_turn())
        resources_turn() = platform::FileLock::try_acquire(layout.resources_lock());
    return resources_turn().has_value();
}

double resources_turn_wait_seconds() {
#ifdef KORVANE_TEST_HOOKS
    // Test builds only: KORVANE_TEST_RESOURCES_WAIT_MS shortens the wait so that the tests of a
    // held turn end in a moment. Release builds never read the variable.
    if (auto text = platform::get_environment_variable("KORVANE_TEST_RESOURCES_WAIT_MS")) {
        // The variable is in milliseconds: "250" gives 0.25 seconds. Text that is not a number
        // gives 0, which means a single attempt.
        return std::strtod(text->c_str(), nullptr) / 1000.0;
    }
#endif
    return 5.0;
}

bool take_resources_turn(const UpdaterLayout& layout, double wait_seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long long>(wait_seconds * 1000));
    // Keeps the message to one line per wait; at 20 ms a step, five seconds would otherwise log it
    // up to about 250 times.
    bool told = false;
    while (!try_resources_turn(layout)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!told) {
            updater_log().debug(fmt::format("Another update check is using '{}'; waiting for it",
                                            layout.resources_directory()));
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace korvane
