// The pauses servers asked this installation for, kept in backoff_state.json beside the trust
// state, so that the next run obeys them too.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "connectors.h"
#include "formats/json_text.h"
#include "logger.h"
#include "platform/files.h"
#include "support/utf8_path.h"
#include "sys_manager_layout.h"

namespace korvane {
namespace {

constexpr int kBackoffStateFormat = 1;
constexpr std::uint64_t kBackoffStateMaxBytes = 16u << 10;

std::string backoff_state_file() { return UpdaterLayout::of_this_process().kept_backoff_state(); }

// The sources' entries kept in the file; an empty object when there is none or it cannot be read.
Json read_sources() {
    const std::string path = backoff_state_file();
    std::error_code ec;
    if (!std::filesystem::exists(path_from_utf8(path), ec)) return Json::object();
    try {
        const auto json = read_bounded_json_file(path, {kBackoffStateMaxBytes, 4});
        if (json && json->is_object() && json->value("format", 0) == kBackoffStateFormat) {
            const auto sources = json->find("sources");
            if (sources != json->end() && sources->is_object()) return *sources;
        }
    } catch (const std::exception&) {
    }
    updater_log().debug(
        fmt::format("The kept server pauses in '{}' cannot be read and are ignored", path));
    return Json::object();
}

// One source's entry; none when it is not a pause that can be read or lies in the past.
std::optional<SourceBackoff> entry_backoff(const Json& entry, WallClock::time_point now) {
    if (!entry.is_object()) return std::nullopt;
    const auto until = entry.find("until");
    if (until == entry.end() || !until->is_number_integer()) return std::nullopt;
    const auto when = WallClock::time_point(std::chrono::seconds(until->get<long long>()));
    if (when <= now) return std::nullopt;
    SourceBackoff backoff{std::min(when, now + kLongestBackoff), ""};
    if (const auto reason = entry.find("reason"); reason != entry.end() && reason->is_string()) {
        backoff.reason = reason->get<std::string>();
    }
    return backoff;
}

}  // namespace

std::optional<SourceBackoff> kept_backoff(const std::string& source, WallClock::time_point now) {
    const Json sources = read_sources();
    const auto entry = sources.find(source);
    if (entry == sources.end()) return std::nullopt;
    return entry_backoff(*entry, now);
}

void keep_backoff(const std::string& source, const SourceBackoff& backoff) {
    const auto now = WallClock::now();
    const auto seconds_of = [](WallClock::time_point when) {
        return std::chrono::ceil<std::chrono::seconds>(when.time_since_epoch()).count();
    };
    const Json earlier = read_sources();
    Json kept = Json::object();
    // Only pauses still running are carried over; past ones are forgotten.
    for (auto it = earlier.begin(); it != earlier.end(); ++it) {
        if (it.key() == source) continue;
        if (const auto running = entry_backoff(it.value(), now)) {
            kept[it.key()] =
                Json{{"until", seconds_of(running->until)}, {"reason", running->reason}};
        }
    }
    SourceBackoff latest = backoff;
    if (const auto it = earlier.find(source); it != earlier.end()) {
        const auto running = entry_backoff(*it, now);
        if (running && running->until > latest.until) latest = *running;
    }
    kept[source] = Json{{"until", seconds_of(latest.until)}, {"reason", latest.reason}};
    const std::string path = backoff_state_file();
    try {
        platform::replace_file_contents(
            path, Json{{"format", kBackoffStateFormat}, {"sources", kept}}.dump(4));
    } catch (const std::exception& failure) {
        updater_log().warning(
            fmt::format("The server's pause cannot be kept in '{}' for the next run: {}", path,
                        failure.what()));
    }
}

}  // namespace korvane
