// One updater at a time: the lock file in the updater directory that a launcher takes before it
// touches _temp and hands to its temporary copy, which holds it through the whole run and hands
// it to the delayed removal of _temp, so that no two runs ever share _temp, the downloads, the
// backup or the installation journal.
#pragma once

#include <optional>
#include <string>

#include "platform/file_lock.h"
#include "sys_manager_layout.h"

namespace korvane {

// The environment variable through which a launcher tells its copy which handle holds the lock.
inline constexpr const char* kRunLockVariable = "KORVANE_RUN_LOCK";

// Every function takes the lock's paths from `layout`: updater.lock in the updater directory,
// and _resources.lock beside the resources directory.

// Takes the lock for a launcher or a temporary copy. A copy first takes over the lock that its
// launcher handed down. While the holder is the delayed removal of a finished run's _temp, waits
// for it (at most `removal_wait_seconds`). Returns false when another updater holds the lock; the
// lock is then kept by this process until it ends (see held_run_lock).
bool take_run_lock(const UpdaterLayout& layout, bool adopt_inherited,
                   double removal_wait_seconds = 20.0);

// take_run_lock, and when another updater holds the lock: ERROR "Another updater is already
// running in '{updater_directory}'; this one ends without changing anything" and exit code 1.
void take_run_lock_or_end(const UpdaterLayout& layout, bool adopt_inherited);

// Takes the lock without waiting, for the check mode's repair; none when another updater runs.
std::optional<platform::FileLock> try_run_lock(const UpdaterLayout& layout);

// The lock this process holds for its run, if any.
platform::FileLock* held_run_lock();

// Tells waiting runs that the holder is now only the delayed removal of _temp.
void note_run_lock_removal();

// The turn at the resources directory beside the running executable, `_resources.lock` beside
// it: checks started together take turns, since each one removes the directory when it ends.
// Waits for the turn at most `wait_seconds` and keeps it until the process ends; false when
// another process kept it all that time. Throws KorvaneError when the lock file cannot be used.
bool take_resources_turn(const UpdaterLayout& layout, double wait_seconds);

// How long a check waits for its turn: 5 seconds.
double resources_turn_wait_seconds();

// The turn without waiting: true when this process has it (now or already).
bool try_resources_turn(const UpdaterLayout& layout);

}  // namespace korvane
