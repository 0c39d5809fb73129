// The extraction plan: member names in, destinations, folders and refusals out.
#include "formats/extraction_plan.h"

#include <filesystem>
#include <map>

#include "formats/zip_archive.h"
#include "support/utf8_path.h"

namespace korvane {

ExtractionPlan plan_extraction(
    const std::vector<std::string>& names,
    const std::function<std::optional<std::string>(const std::string& relative)>& refusal) {
    ExtractionPlan plan;
    plan.members.reserve(names.size());
    std::map<std::string, std::size_t> by_destination;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        PlannedMember member;
        member.index = i;
        member.name = name;
        member.relative = safe_member_path(name);
        if (member.relative.empty()) continue;
        member.directory = name.back() == '/' || name.back() == '\\';
        if (refusal) member.refused = refusal(member.relative);
        const std::filesystem::path relative = path_from_utf8(member.relative);
        for (std::filesystem::path at = member.directory ? relative : relative.parent_path();
             !at.empty(); at = at.parent_path()) {
            member.way.push_back(path_to_utf8(at));
        }
        plan.members.push_back(std::move(member));
        const std::size_t position = plan.members.size() - 1;
        if (plan.members.back().directory || plan.members.back().refused) continue;
        auto [it, added] = by_destination.emplace(plan.members.back().relative, plan.files.size());
        if (added) {
            plan.files.push_back(position);
        } else {
            plan.files[it->second] = position;
        }
    }
    return plan;
}

}  // namespace korvane
