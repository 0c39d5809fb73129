// The extraction plan: member names in, destinations, folders and refusals out.
#include "formats/extraction_plan.h"

#include <algorithm>
#include <filesystem>

#include "formats/zip_archive.h"
#include "support/paths.h"

namespace korvane {
namespace {

// The files to write, one per destination, from the positions of every member that may be
// written (in the archive's order): for each destination the last member of it, in the place of
// the first.
std::vector<std::size_t> one_per_destination(const TextList& relatives,
                                             std::vector<std::size_t> written) {
    // By destination, and within one destination in the archive's order.
    std::vector<std::size_t> order = written;
    std::stable_sort(order.begin(), order.end(), [&relatives](std::size_t a, std::size_t b) {
        return relatives[a] < relatives[b];
    });
    std::vector<std::pair<std::size_t, std::size_t>> first_and_last;
    first_and_last.reserve(order.size());
    for (std::size_t i = 0; i < order.size();) {
        std::size_t last = i;
        while (last + 1 < order.size() && relatives[order[last + 1]] == relatives[order[i]]) {
            ++last;
        }
        first_and_last.emplace_back(order[i], order[last]);
        i = last + 1;
    }
    std::sort(first_and_last.begin(), first_and_last.end());
    written.clear();
    for (const auto& [first, last] : first_and_last) written.push_back(last);
    return written;
}

}  // namespace

std::string ExtractionPlan::refusal(std::size_t position) const {
    const auto it = std::lower_bound(refusals.begin(), refusals.end(), position,
                                     [](const std::pair<std::size_t, std::string>& entry,
                                        std::size_t at) { return entry.first < at; });
    return it != refusals.end() && it->first == position ? it->second : std::string();
}

std::vector<std::string_view> ExtractionPlan::folders_on_way(std::size_t position) const {
    // A relative path's parts are joined by the one separator, with no empty, "." or ".." part:
    // each folder is the path up to one of its separators.
    const std::string_view path = relative(position);
    std::vector<std::string_view> way;
    if (members[position].directory) way.push_back(path);
    for (std::size_t end = path.rfind(path_separator); end != std::string_view::npos && end > 0;
         end = path.rfind(path_separator, end - 1)) {
        way.push_back(path.substr(0, end));
    }
    return way;
}

ExtractionPlan plan_extraction(
    TextList names,
    const std::function<std::optional<std::string>(const std::string& relative)>& refusal) {
    ExtractionPlan plan;
    plan.names = std::move(names);
    // A safe path is never longer than its name.
    plan.members.reserve(plan.names.size());
    plan.relatives.reserve(plan.names.size(), plan.names.bytes());
    std::vector<std::size_t> written;
    written.reserve(plan.names.size());
    for (std::size_t i = 0; i < plan.names.size(); ++i) {
        const std::string_view name = plan.names[i];
        const std::string relative = safe_member_path(name);
        if (relative.empty()) continue;
        PlannedMember member;
        member.index = i;
        member.directory = name.back() == '/' || name.back() == '\\';
        const std::size_t position = plan.members.size();
        if (refusal) {
            if (auto why = refusal(relative)) {
                member.refused = true;
                plan.refusals.emplace_back(position, std::move(*why));
            }
        }
        plan.members.push_back(member);
        plan.relatives.push_back(relative);
        if (!member.directory && !member.refused) written.push_back(position);
    }
    plan.files = one_per_destination(plan.relatives, std::move(written));
    return plan;
}

}  // namespace korvane
