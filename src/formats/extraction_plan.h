// Where the members of an archive go below the extraction directory, decided from their names
// alone: which are refused, the folders on each one's way, and which member each file comes
// from. Nothing here touches the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// One member of the archive as the plan sees it.
struct PlannedMember {
    std::uint64_t index = 0;  // in the archive
    std::string name;         // as the archive gives it
    std::string relative;     // safe_member_path(name): below the extraction directory
    bool directory = false;   // a folder entry (its name ends in "/" or "\")
    // The folders that must exist for it, relative, from the deepest up: for a folder entry the
    // folder itself first.
    std::vector<std::string> way;
    std::optional<std::string> refused;  // why it may not be extracted
};

struct ExtractionPlan {
    // Every member with a path left after safe_member_path, in the archive's order.
    std::vector<PlannedMember> members;
    // The files to write, as positions in `members`, one per destination: a later member of the
    // same path takes the place of the earlier one, as an extraction in order would leave it.
    std::vector<std::size_t> files;
};

// Plans the extraction of the members `names` (in the archive's order). `refusal` tells why a
// relative path may not be written (none when it may); it must not touch the disk either.
ExtractionPlan plan_extraction(
    const std::vector<std::string>& names,
    const std::function<std::optional<std::string>(const std::string& relative)>& refusal);

}  // namespace korvane
