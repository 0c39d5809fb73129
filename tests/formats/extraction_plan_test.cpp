// The extraction plan: which member goes where, which folders it needs, which are refused.
#include "formats/extraction_plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The plan's paths in '/' form, whatever the platform's separator.
std::string generic(const std::string& path) { return fs::path(path).generic_string(); }

// Overload for a list of path views: each one is copied into a std::string and put through the
// single-path overload above. The order is kept, so a test can compare the sequence as well as the
// content.
std::vector<std::string> generic(const std::vector<std::string_view>& paths) {
    std::vector<std::string> out;
    for (const auto& path : paths) out.push_back(generic(std::string(path)));
    return out;
}

// The refusal rule handed to plan_extraction in these tests: a returned text refuses the member
// and becomes its reason, nullopt lets it through. The whole relative path must equal "app.exe",
// so the same name inside a folder would pass.
std::optional<std::string> refuse_app_exe(const std::string& relative) {
    if (generic(relative) == "app.exe") return std::string("it would overwrite the target");
    return std::nullopt;
}

TEST(ExtractionPlanTest, MembersTheirFoldersAndRefusals) {
    struct Case {
        std::string name;
        // Expected destination below the target folder. Leading slashes, drive letters, "." and
        // ".." are dropped, not resolved: "a/./b/../c" becomes "a/b/c", not "a/c".
        std::string relative;
        bool directory;
        // Folders the member needs, deepest first. A directory member counts itself, so
        // "docs/img/" needs "docs/img" and then "docs", while a file lists only its parents.
        std::vector<std::string> way;
        bool refused;
    };
    const std::vector<Case> table = {
        {"readme.txt", "readme.txt", false, {}, false},
        {"data/a/b.bin", "data/a/b.bin", false, {"data/a", "data"}, false},
        {"data\\c.bin", "data/c.bin", false, {"data"}, false},
        {"docs/", "docs", true, {"docs"}, false},
        {"docs/img/", "docs/img", true, {"docs/img", "docs"}, false},
        {"/abs/x", "abs/x", false, {"abs"}, false},
        {"C:\\evil.dll", "evil.dll", false, {}, false},
        {"../../up.txt", "up.txt", false, {}, false},
        {"a/./b/../c", "a/b/c", false, {"a/b", "a"}, false},
        {"app.exe", "app.exe", false, {}, true},
    };
    std::vector<std::string> names;
    for (const auto& c : table) names.push_back(c.name);
    const ExtractionPlan plan = plan_extraction(TextList(names), refuse_app_exe);
    // Must stop the test on a mismatch, because the loop below uses table positions to index
    // plan.members.
    ASSERT_EQ(plan.members.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const PlannedMember& member = plan.members[i];
        // Index and position agree here only because every name in the table leaves a path; a
        // skipped name would make them drift apart, as the next test shows.
        EXPECT_EQ(member.index, i);
        EXPECT_EQ(plan.name(i), table[i].name);
        EXPECT_EQ(generic(std::string(plan.relative(i))), table[i].relative) << table[i].name;
        EXPECT_EQ(member.directory, table[i].directory) << table[i].name;
        EXPECT_EQ(generic(plan.folders_on_way(i)), table[i].way) << table[i].name;
        EXPECT_EQ(member.refused, table[i].refused) << table[i].name;
        EXPECT_EQ(plan.refusal(i), table[i].refused ? "it would overwrite the target" : "")
            << table[i].name;
    }
}

TEST(ExtractionPlanTest, OneFilePerDestinationTheLaterMemberWinning) {
    // Names that leave no path are not members of the plan; folders and refused members are
    // never files to write.
    const ExtractionPlan plan = plan_extraction(
        {"a.txt", "", "./", "..", "dir/", "b.txt", "app.exe", "A.TXT", "./a.txt", "dir\\x"},
        refuse_app_exe);
    std::vector<std::string> members;
    for (std::size_t i = 0; i < plan.members.size(); ++i) {
        members.push_back(std::string(plan.name(i)));
    }
    EXPECT_EQ(members, (std::vector<std::string>{"a.txt", "dir/", "b.txt", "app.exe", "A.TXT",
                                                 "./a.txt", "dir\\x"}));
    // plan.files holds positions in plan.members, not archive indices, so each has to be mapped
    // through the member. Positions 5, 2, 4, 6 give indices 8, 5, 7, 9: the skipped names "", "./"
    // and ".." still use up indices 1 to 3.
    std::vector<std::uint64_t> files;
    for (std::size_t position : plan.files) files.push_back(plan.members[position].index);
    // a.txt's place holds ./a.txt (index 8); A.TXT is a name of its own.
    EXPECT_EQ(files, (std::vector<std::uint64_t>{8, 5, 7, 9}));
}

TEST(ExtractionPlanTest, AnEmptyArchivePlansNothing) {
    // No names is a valid input that yields an empty plan, not an error.
    const ExtractionPlan plan = plan_extraction({}, refuse_app_exe);
    EXPECT_TRUE(plan.members.empty());
    EXPECT_TRUE(plan.files.empty());
}

}  // namespace
}  // namespace korvane
