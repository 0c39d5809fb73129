// The check mode's answer as JSON for a parent application that shows what a release brings.
#include "formats/json_text.h"
#include "update_scenarios.h"

namespace korvane {

std::string check_answer_json(const Updater& updater, bool update_available) {
    const auto& record = updater.release_record;
    Json answer = Json::object();
    answer["update_available"] = update_available;
    answer["installed_version"] = updater.installed_version.value_or("");
    answer["version"] = updater.new_version ? Json(*updater.new_version) : Json(nullptr);
    answer["sequence"] = record ? Json(record->sequence) : Json(nullptr);
    answer["download_size"] =
        record ? Json(record->exe.size + (record->archive ? record->archive->size : 0))
               : Json(nullptr);
    answer["notes"] = nullptr;
    answer["critical"] = false;
    answer["minimum_version"] = nullptr;
    answer["direct_update_allowed"] = true;
    return answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace korvane
