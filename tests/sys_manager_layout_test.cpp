// The updater's own file names: where each lies, and that the archive guard refuses every one.
#include "sys_manager_layout.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/transient_copy.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

TEST(UpdaterLayoutTest, EveryPathOfTheUpdatersOwnFiles) {
    // Below the system's temporary folder, which this user may write: the working files stay
    // beside the running executable.
    const std::string upd = (fs::temp_directory_path() / "korvane_layout" / "app" / "upd").string();
    const UpdaterLayout launcher(upd, upd + "/updater", "app.exe");
    const UpdaterLayout copy(upd, upd + "/_temp/updater", "app.exe");
    const std::vector<std::pair<std::string, std::string>> table = {
        {launcher.config_file(), upd + "/updater.json"},
        {launcher.temp_directory(), upd + "/_temp"},
        {launcher.run_lock(), upd + "/updater.lock"},
        {launcher.journal(), upd + "/install_journal.json"},
        {launcher.trust_state(), upd + "/trust_state.json"},
        {launcher.kept_trust_state(), upd + "/trust_state.json"},
        {launcher.resources_directory(), upd + "/_resources"},
        {launcher.resources_lock(), upd + "/_resources.lock"},
        {copy.resources_directory(), upd + "/_temp/_resources"},
        {copy.resources_lock(), upd + "/_temp/_resources.lock"},
        {launcher.manifest_file(), upd + "/_resources/manifest.json"},
        {copy.manifest_file(), upd + "/_temp/_resources/manifest.json"},
        {UpdaterLayout::manifest_name(), "manifest.json"},
        {UpdaterLayout::manifest_name("beta"), "manifest.beta.json"},
        {launcher.target(), "../app.exe"},
        {launcher.backup(), "../app.exe._tmp"},
        {UpdaterLayout::staging_of("/apps/app/app.exe"), "/apps/app/app.exe._new"},
        {UpdaterLayout::kept_of("/apps/app/app.exe"), "/apps/app/app.exe._old"},
    };
    for (const auto& [path, expected] : table) EXPECT_EQ(fs::path(path), fs::path(expected));

    EXPECT_TRUE(UpdaterLayout::is_temp_directory(launcher.temp_directory()));
    EXPECT_TRUE(UpdaterLayout::is_temp_directory("/apps/app/upd/_TEMP"));
    EXPECT_FALSE(UpdaterLayout::is_temp_directory("/apps/app/upd"));
    EXPECT_FALSE(UpdaterLayout::is_temp_directory("/apps/app/upd/_temporary"));
}

// What a run cut off while writing the target or its backup leaves beside them, and nothing else.
TEST(UpdaterLayoutTest, KnowsTheTransientCopiesOfTheTargetAndItsBackup) {
    const UpdaterLayout layout("/apps/app/upd", "/apps/app/upd/updater", "app.exe");
    const std::pair<std::string, bool> table[] = {
        {base_name(transient_copy_of("/apps/app/app.exe", 4242)), true},
        {base_name(transient_copy_of("/apps/app/app.exe._tmp", 7)), true},
        {"app.exe.korvane-.tmp", true},
        {"app.exe", false},
        {"app.exe._tmp", false},
        {"app.exe.korvane-12.part", false},
        {"other.exe.korvane-12.tmp", false},
        {"app.exe._new.korvane-12.tmp", false},
    };
    for (const auto& [name, transient] : table) {
        EXPECT_EQ(layout.is_transient_copy_of_target(name), transient) << name;
    }
    EXPECT_EQ(transient_copy_of("/d/app.exe", 4242), "/d/app.exe.korvane-4242.tmp");
}

// A name added to the layout is refused as an archive member from that day on, in any letter
// case, and so is whatever lies below one of its folders.
TEST(UpdaterLayoutTest, TheArchiveGuardRefusesEveryOwnName) {
    const auto names = UpdaterLayout::own_names("App.exe", "upd");
    ASSERT_FALSE(names.empty());
    for (const auto& own : names) {
        EXPECT_EQ(refused_member_reason(own.path, "App.exe", "upd"), own.what) << own.path;
        std::string upper = own.path;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(refused_member_reason(upper, "App.exe", "upd"), own.what) << upper;
        const std::string below = own.path + "/x";
        EXPECT_EQ(refused_member_reason(below, "App.exe", "upd").has_value(), own.with_contents)
            << below;
    }
}

}  // namespace
}  // namespace korvane
