// Feeds arbitrary member lists (names separated by NUL bytes) to the extraction plan: every
// member it keeps has a path that safe_member_path gives, a way of folders each the parent of the
// one before, and each destination is written by exactly one member, the last of that path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "formats/extraction_plan.h"
#include "formats/zip_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> names(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            names.emplace_back();
        } else {
            names.back() += static_cast<char>(data[i]);
        }
    }
    // Every third path is refused, so that refusals and files meet.
    const auto plan =
        korvane::plan_extraction(korvane::TextList(names), [](const std::string& relative) {
            return relative.size() % 3 == 0 ? std::optional<std::string>("refused") : std::nullopt;
        });
    if (plan.relatives.size() != plan.members.size()) std::abort();
    std::map<std::string, std::uint64_t> last;
    for (std::size_t position = 0; position < plan.members.size(); ++position) {
        const auto& member = plan.members[position];
        if (member.index >= names.size() || plan.name(position) != names[member.index]) {
            std::abort();
        }
        const std::string relative(plan.relative(position));
        if (relative.empty() || relative != korvane::safe_member_path(names[member.index])) {
            std::abort();
        }
        if (member.refused != (relative.size() % 3 == 0)) std::abort();
        if (member.refused != (plan.refusal(position) == "refused")) std::abort();
        std::filesystem::path expected(relative);
        if (!member.directory) expected = expected.parent_path();
        for (const auto& folder : plan.folders_on_way(position)) {
            if (std::filesystem::path(folder) != expected) std::abort();
            expected = expected.parent_path();
        }
        if (!expected.empty()) std::abort();
        if (!member.directory && !member.refused) last[relative] = member.index;
    }
    std::set<std::string> written;
    for (std::size_t position : plan.files) {
        if (position >= plan.members.size()) std::abort();
        const auto& member = plan.members[position];
        const std::string relative(plan.relative(position));
        if (member.directory || member.refused) std::abort();
        if (!written.insert(relative).second) std::abort();
        if (last.at(relative) != member.index) std::abort();
    }
    if (written.size() != last.size()) std::abort();
    return 0;
}
