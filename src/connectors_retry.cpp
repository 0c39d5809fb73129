// The attempts at one download: rounds over the file's sources, pauses fixed or spread, the
// pauses servers ask for, and what the requests tell the server about themselves.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "about.h"
#include "connectors.h"
#include "logger.h"
#include "platform/system_info.h"
#include "transport/retry_pause.h"

namespace korvane {
namespace {

// A check under "spread" answers its parent within this long, in this many attempts at most;
// the parent will ask again.
constexpr std::chrono::seconds kSpreadCheckDeadline{60};
constexpr long long kSpreadCheckAttempts = 3;

std::string pause_text(double seconds, bool spread) {
    return spread ? fmt::format("{:.1f}", seconds)
                  : fmt::format("{}", static_cast<long long>(seconds));
}

}  // namespace

LoadSettings load_settings(const Json& config) {
    LoadSettings settings;
    std::string policy = text_setting(config, {"update", "retry_policy"}, "fixed");
    for (char& c : policy) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    settings.spread = policy == "spread";
    settings.max_bytes_per_second =
        std::max(0LL, integer_setting(config, {"update", "max_bytes_per_second"}, 0));
    settings.check_interval_hours =
        std::max(0LL, integer_setting(config, {"update", "check_interval_hours"}, 0));
    return settings;
}

RequestPurpose check_purpose(const LoadSettings& settings) {
    RequestPurpose purpose;
    purpose.check = true;
    if (settings.spread) purpose.deadline = std::chrono::steady_clock::now() + kSpreadCheckDeadline;
    return purpose;
}

std::string request_kind(const RequestPurpose& purpose) {
    if (purpose.check) return "check";
    return purpose.interactive ? "update; interactive" : "update";
}

std::string user_agent() {
    return fmt::format("Korvane/{} ({})", about::version, platform::operating_system_description());
}

TransferLimits paced_limits(TransferLimits limits, const RequestPurpose& purpose,
                            const LoadSettings& settings) {
    if (purpose.deadline) {
        using namespace std::chrono;
        const auto left = std::max(
            milliseconds(1), duration_cast<milliseconds>(*purpose.deadline - steady_clock::now()));
        limits.deadline = limits.deadline ? std::min(*limits.deadline, left) : left;
    }
    if (settings.max_bytes_per_second > 0) {
        limits.max_bytes_per_second = settings.max_bytes_per_second;
        // A minimum or a floor above the cap would fail every capped transfer.
        const long half = static_cast<long>(std::min<long long>(settings.max_bytes_per_second / 2,
                                                                std::numeric_limits<long>::max()));
        limits.min_speed_bytes = std::min(limits.min_speed_bytes, half);
        limits.floor_bytes = std::min(limits.floor_bytes, half);
    }
    return limits;
}

AttemptPlan attempt_plan(const LoadSettings& settings, const RequestPurpose& purpose,
                         long long first, long long max_attempts, long long pause_seconds,
                         const CancelEvent* cancel_event, const std::string& file_name) {
    AttemptPlan plan;
    plan.first = first;
    plan.max_attempts = max_attempts;
    plan.pause_seconds = pause_seconds;
    plan.spread = settings.spread;
    plan.cancel_event = cancel_event;
    plan.file_name = file_name;
    plan.speed_cap = settings.max_bytes_per_second;
    if (settings.spread && purpose.check) {
        plan.total_attempts = kSpreadCheckAttempts;
        plan.deadline = purpose.deadline;
    }
    return plan;
}

void end_paused_download(const RequestPurpose& purpose, const std::string& what,
                         const SourceBackoff& backoff) {
    const std::string message = fmt::format("{} asks for no requests until {} ({})", what,
                                            backoff_time_text(backoff.until), backoff.reason);
    if (purpose.check) throw SourcesPausedError(message, backoff);
    fatal_exit(message, nullptr);
}

AttemptsOutcome run_download_attempts(const std::vector<AttemptSource>& sources,
                                      const AttemptPlan& plan) {
    AttemptsOutcome outcome;
    outcome.made.assign(sources.size(), 0);
    std::vector<std::optional<SourceBackoff>> paused(sources.size());
    const auto now = WallClock::now();
    for (std::size_t i = 0; i < sources.size(); ++i) {
        paused[i] = kept_backoff(sources[i].key, now);
        if (paused[i]) {
            updater_log().info(
                fmt::format("{} is not asked for file '{}' until {}: it asked for a pause ({})",
                            sources[i].label, plan.file_name, backoff_time_text(paused[i]->until),
                            paused[i]->reason));
        }
    }
    if (plan.speed_cap > 0) {
        updater_log().debug(
            fmt::format("The download of file '{}' is capped at {} bytes per second "
                        "(update.max_bytes_per_second)",
                        plan.file_name, plan.speed_cap));
    }
    long long total = 0;
    const auto total_left = [&] { return !plan.total_attempts || total < *plan.total_attempts; };
    const auto usable = [&](std::size_t i, long long round) {
        return !paused[i] && round <= std::max(plan.max_attempts, plan.first);
    };
    SpreadPauses pauses;
    for (long long round = plan.first;; ++round) {
        // The last source that failed in this round and was not yet warned of.
        std::size_t unwarned = sources.size();
        for (std::size_t i = 0; i < sources.size() && total_left(); ++i) {
            if (!usable(i, round)) continue;
            const AttemptSource& source = sources[i];
            if (source.prepare) source.prepare(round);
            try {
                outcome.downloaded = source.attempt(round);
                return outcome;
            } catch (const UpdateCancelled&) {
                throw;
            } catch (const ServerBackoffError& asked) {
                outcome.last_failure = std::current_exception();
                paused[i] = SourceBackoff{asked.until, asked.reason};
                keep_backoff(source.key, *paused[i]);
                updater_log().info(
                    fmt::format("{} asked for a pause until {} ({}); it gets no further request "
                                "before then",
                                source.label, backoff_time_text(asked.until), asked.reason));
            } catch (...) {
                outcome.last_failure = std::current_exception();
                warn_if_refused(outcome.last_failure);
            }
            ++outcome.made[i];
            ++total;
            if (paused[i]) continue;
            unwarned = i;
            // Another source in this round comes before any retry.
            for (std::size_t next = i + 1; next < sources.size() && total_left(); ++next) {
                if (!usable(next, round)) continue;
                updater_log().warning(fmt::format("{}. {} is tried next",
                                                  source.failure_text(round), sources[next].label));
                unwarned = sources.size();
                break;
            }
        }
        bool any_left = false;
        for (std::size_t i = 0; i < sources.size(); ++i) any_left |= usable(i, round + 1);
        if (!any_left || !total_left()) break;
        const double window =
            plan.spread ? spread_window_seconds(plan.pause_seconds, round - plan.first + 1)
                        : static_cast<double>(plan.pause_seconds);
        const double pause = plan.spread ? pauses.draw(window) : window;
        if (plan.deadline &&
            std::chrono::steady_clock::now() + std::chrono::duration<double>(pause) >=
                *plan.deadline) {
            updater_log().debug(fmt::format(
                "No further attempt at file '{}': a pause of {} seconds would end after the "
                "check's time",
                plan.file_name, pause_text(pause, true)));
            break;
        }
        if (unwarned < sources.size()) {
            updater_log().warning(fmt::format("{}. Retrying in ({}) seconds...",
                                              sources[unwarned].failure_text(round),
                                              pause_text(pause, plan.spread)));
        }
        if (plan.spread) {
            updater_log().debug(fmt::format(
                "Pause of {} seconds before the next attempt at file '{}': drawn at random "
                "between 0 and {} seconds (retry policy 'spread')",
                pause_text(pause, true), plan.file_name, pause_text(window, true)));
        }
        wait_or_cancel(plan.cancel_event, pause);
    }
    const bool all_paused = std::all_of(paused.begin(), paused.end(),
                                        [](const auto& backoff) { return backoff.has_value(); });
    if (all_paused && !paused.empty()) {
        outcome.paused =
            *std::min_element(paused.begin(), paused.end(),
                              [](const auto& a, const auto& b) { return a->until < b->until; });
    }
    return outcome;
}

}  // namespace korvane
