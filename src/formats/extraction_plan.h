// Where the members of an archive go below the extraction directory, decided from their names
// alone: which are refused, the folders on each one's way, and which member each file comes
// from. Nothing here touches the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/text_list.h"

namespace korvane {

// One member of the archive as the plan sees it. An archive may hold a hundred thousand members:
// their names and paths are kept in the plan's text lists.
struct PlannedMember {
    std::uint64_t index = 0;  // in the archive, and in the plan's `names`
    bool directory = false;   // a folder entry (its name ends in "/" or "\")
    bool refused = false;     // it may not be extracted (ExtractionPlan::refusal says why)
};

struct ExtractionPlan {
    // Every member's name as the archive gives it, in the archive's order.
    TextList names;
    // Every member with a path left after safe_member_path, in the archive's order.
    std::vector<PlannedMember> members;
    // Each member's safe_member_path(name), below the extraction directory, by its position in
    // `members`.
    TextList relatives;
    // The files to write, as positions in `members`, one per destination: a later member of the
    // same path takes the place of the earlier one, as an extraction in order would leave it.
    std::vector<std::size_t> files;
    // Why the refused members may not be extracted, by position in `members`, in order.
    std::vector<std::pair<std::size_t, std::string>> refusals;

    std::string_view name(std::size_t position) const { return names[members[position].index]; }
    std::string_view relative(std::size_t position) const { return relatives[position]; }
    // The reason the member at `position` is refused; empty when it is not.
    std::string refusal(std::size_t position) const;
    // The folders that must exist for the member at `position`, relative, from the deepest up:
    // for a folder entry the folder itself first. Views into `relatives`.
    std::vector<std::string_view> folders_on_way(std::size_t position) const;
};

// Plans the extraction of the members `names` (in the archive's order), which the plan keeps.
// `refusal` tells why a relative path may not be written (none when it may); it must not touch
// the disk either.
ExtractionPlan plan_extraction(
    TextList names,
    const std::function<std::optional<std::string>(const std::string& relative)>& refusal);

}  // namespace korvane
