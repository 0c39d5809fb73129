// Trying a step on a held file again: the pauses, the bound and the DEBUG lines. Portable, so
// that the schedule is tested everywhere; only the Windows file operations use it.
#include "platform/held_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#ifdef KORVANE_TEST_HOOKS
#include "platform/environment.h"
#endif

namespace korvane::platform {
namespace {

void sleep_for(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

}  // namespace

void (*held_file_pause)(std::chrono::milliseconds pause) = sleep_for;

HeldFilePatience held_file_patience() {
    HeldFilePatience patience;
#ifdef KORVANE_TEST_HOOKS
    // Test builds only: lets the held-file tests give up in a second instead of ten.
    if (const auto text = get_environment_variable("KORVANE_TEST_HELD_FILE_LIMIT_MS")) {
        patience.limit = std::chrono::milliseconds(std::strtoll(text->c_str(), nullptr, 10));
    }
#endif
    return patience;
}

void (*held_file_note)(const std::string& line) = nullptr;

unsigned long retry_while_held(const std::string& step, const FileAttempt& attempt,
                               const HeldFileErrors& errors, const HeldFilePatience& patience) {
    std::chrono::milliseconds waited{0};
    std::chrono::milliseconds pause = std::max(patience.first_pause, std::chrono::milliseconds(1));
    for (int tried = 1;; ++tried) {
        const unsigned long error = attempt();
        if (error == 0 || !errors.is_held(error) || waited >= patience.limit) return error;
        const std::chrono::milliseconds next = std::min(pause, patience.limit - waited);
        if (held_file_note) {
            held_file_note(fmt::format(
                "Could not {} ({}): the file is held by another program; try {} again in {} ms",
                step, errors.text(error), tried + 1, next.count()));
        }
        held_file_pause(next);
        waited += next;
        pause = std::min(pause * 2, patience.longest_pause);
    }
}

}  // namespace korvane::platform
