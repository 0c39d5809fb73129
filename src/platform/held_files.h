// Files held for a moment by another program. Virus scanners, indexers and backup tools open a
// freshly written or renamed file for a few seconds without sharing it; on Windows a rename,
// replace, delete or open of that file then fails with a sharing violation, a lock violation or
// access denied, where the same step a moment later succeeds. The Windows file operations try
// such a step again, with growing pauses, for a bounded time. POSIX has no such refusals: its
// half never waits.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace korvane::platform {

// How long a step on a held file is tried: pauses from `first_pause`, each twice the one before
// up to `longest_pause`, until they add up to `limit`.
struct HeldFilePatience {
    std::chrono::milliseconds limit{10000};
    std::chrono::milliseconds first_pause{50};
    std::chrono::milliseconds longest_pause{2000};
};

// The patience in force: the values above. Test builds (KORVANE_TEST_HOOKS) take the limit in
// milliseconds from KORVANE_TEST_HELD_FILE_LIMIT_MS when it is set.
HeldFilePatience held_file_patience();

// Where each try again is told: the logger, when it is set up, makes it a DEBUG line of the log;
// none leaves it untold. The platform layer logs through this hook only.
extern void (*held_file_note)(const std::string& line);

// The pause between two tries: a sleep; tests put in one that records and returns.
extern void (*held_file_pause)(std::chrono::milliseconds pause);

// One try of a step: 0 when it succeeded, else the system's error number.
using FileAttempt = std::function<unsigned long()>;

// What a platform says about one error number: whether it means a held file, and its text.
struct HeldFileErrors {
    bool (*is_held)(unsigned long error);
    std::string (*text)(unsigned long error);
};

// Runs `attempt` until it succeeds, fails for another reason than a held file, or the pauses
// have used up `patience`. Each try again is logged at DEBUG, naming `step` (such as "rename 'a'
// to 'b'") and the error. Returns the last try's result, for the caller to report as it would
// without the retry.
unsigned long retry_while_held(const std::string& step, const FileAttempt& attempt,
                               const HeldFileErrors& errors,
                               const HeldFilePatience& patience = held_file_patience());

}  // namespace korvane::platform
