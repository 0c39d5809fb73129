// The check mode's answer as JSON for a parent application that shows what a release brings.
#include <cmath>

#include "formats/file_version.h"
#include "formats/json_text.h"
#include "formats/release_facts.h"
#include "update_scenarios.h"

namespace korvane {

std::string check_answer_json(const Updater& updater, bool update_available) {
    const auto& record = updater.release_record;
    // The record's facts were read when it was verified; a malformed one refused it then.
    const ReleaseFacts facts = record ? release_facts_of(*record) : ReleaseFacts{};
    const std::string installed = updater.installed_version.value_or("");
    bool direct = true;
    if (facts.minimum_version && !installed.empty()) {
        direct = !is_newer_version(parse_file_version(*facts.minimum_version),
                                   parse_file_version(installed));
    }
    const auto or_null = [](const std::optional<std::string>& text) {
        return text ? Json(*text) : Json(nullptr);
    };
    Json answer = Json::object();
    answer["update_available"] = update_available;
    answer["installed_version"] = installed;
    answer["version"] = or_null(updater.new_version);
    answer["sequence"] = record ? Json(record->sequence) : Json(nullptr);
    answer["download_size"] =
        record ? Json(record->exe.size + (record->archive ? record->archive->size : 0))
               : Json(nullptr);
    answer["notes"] = or_null(facts.notes);
    answer["critical"] = facts.critical;
    answer["minimum_version"] = or_null(facts.minimum_version);
    answer["direct_update_allowed"] = direct;
    // A staged rollout: the share of installations offered the release now, and whether this
    // installation is among them (none without a rollout).
    answer["rollout_share"] =
        updater.rollout ? Json(std::round(updater.rollout->share * 10000) / 10000) : Json(nullptr);
    answer["in_rollout"] = updater.rollout ? Json(updater.rollout->offered) : Json(nullptr);
    return answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace korvane
