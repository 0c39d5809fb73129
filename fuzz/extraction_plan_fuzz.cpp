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
    const auto plan = korvane::plan_extraction(names, [](const std::string& relative) {
        return relative.size() % 3 == 0 ? std::optional<std::string>("refused") : std::nullopt;
    });
    std::map<std::string, std::uint64_t> last;
    for (const auto& member : plan.members) {
        if (member.index >= names.size() || member.name != names[member.index]) std::abort();
        if (member.relative.empty() || member.relative != korvane::safe_member_path(member.name)) {
            std::abort();
        }
        if (member.refused.has_value() != (member.relative.size() % 3 == 0)) std::abort();
        std::filesystem::path expected(member.relative);
        if (!member.directory) expected = expected.parent_path();
        for (const auto& folder : member.way) {
            if (std::filesystem::path(folder) != expected) std::abort();
            expected = expected.parent_path();
        }
        if (!expected.empty()) std::abort();
        if (!member.directory && !member.refused) last[member.relative] = member.index;
    }
    std::set<std::string> written;
    for (std::size_t position : plan.files) {
        if (position >= plan.members.size()) std::abort();
        const auto& member = plan.members[position];
        if (member.directory || member.refused) std::abort();
        if (!written.insert(member.relative).second) std::abort();
        if (last.at(member.relative) != member.index) std::abort();
    }
    if (written.size() != last.size()) std::abort();
    return 0;
}
