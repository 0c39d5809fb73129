// The probe of a directory and the per-user state folder of an installation.
#include "sys_manager_state.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/files.h"
#include "support/scratch.h"
#include "support/utf8_path.h"

namespace korvane {
namespace {

// The probe runs twice before the folder is checked for being empty, so both its answer on a
// repeated call and any leftovers are covered. A path that does not exist gives false.
TEST(SysManagerStateTest, ProbeLeavesNothingBehind) {
    testing::ScratchDirectory scratch;
    const std::string directory = path_to_utf8(scratch.path());
    EXPECT_TRUE(platform::directory_is_writable(directory));
    EXPECT_TRUE(platform::directory_is_writable(directory));
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
    EXPECT_FALSE(platform::directory_is_writable(path_to_utf8(scratch.path() / "missing")));
    // A file where the directory should be refuses the probe.
    testing::write_text(scratch.path() / "plain", "x");
    EXPECT_FALSE(platform::directory_is_writable(path_to_utf8(scratch.path() / "plain")));
}

TEST(SysManagerStateTest, StateNamesTellInstallationsApart) {
    // A set drops equal strings, so a size of 4 means that the four paths gave four different
    // names. "/opt/app" and "/opt/App" differ in letter case alone and still count as two.
    const std::set<std::string> names = {
        installation_state_name("/opt/app/updater"),
        installation_state_name("/opt/other/updater"),
        installation_state_name("/opt/app/updater2"),
        installation_state_name("/opt/App/updater"),
    };
    EXPECT_EQ(names.size(), 4u);
    const std::string name = installation_state_name("/opt/app/updater");
    EXPECT_EQ(name, installation_state_name("/opt/app/updater"));
    EXPECT_EQ(name.rfind("updater-", 0), 0u) << name;
    // The prefix has 8 characters and 12 follow it, so this name is 20 long.
    EXPECT_EQ(name.size(), std::string("updater-").size() + 12);
}

}  // namespace
}  // namespace korvane
