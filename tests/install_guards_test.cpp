// The guards of the installation: the target's name must be a bare file name, archive members may
// not overwrite the target, its backup or the running updater, and the backup goes back over the
// target in one step (its pauses replaced, so that nothing here waits); the new file takes the
// target's place whole.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "about.h"
#include "logger.h"
#include "platform/files.h"
#include "support/scratch.h"
#include "support/updater_directory.h"
#include "sys_manager.h"

namespace korvane {
namespace {

using korvane::testing::read_text;
using korvane::testing::ScratchDirectory;
using korvane::testing::write_text;
namespace fs = std::filesystem;

TEST(InstallGuardsTest, TargetNameMustBeABareFileName) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
        {"app.exe", std::nullopt},
        {"my app.v2.exe", std::nullopt},
        {"..app.exe", std::nullopt},
        {"", "it is empty"},
        {".", "'.' names a directory"},
        {"..", "'..' names a directory"},
        {"../app.exe", "'../app.exe' holds a path separator"},
        {"..\\app.exe", "'..\\app.exe' holds a path separator"},
        {"/usr/bin/app", "'/usr/bin/app' holds a path separator"},
        {"sub/app.exe", "'sub/app.exe' holds a path separator"},
        {"C:app.exe", "'C:app.exe' holds a drive or stream colon"},
        {"app.exe:stream", "'app.exe:stream' holds a drive or stream colon"},
        {std::string("app\0.exe", 8),
         std::string("'") + std::string("app\0.exe", 8) + "' holds a NUL"},
    };
    for (const auto& [name, expected] : table) {
        EXPECT_EQ(exe_name_problem(name), expected) << name;
    }
}

TEST(InstallGuardsTest, TheNewFileReplacesTheTargetWholeWithItsTime) {
    ScratchDirectory scratch;
    // Past the 8 MiB pieces of a copy, by an odd amount.
    std::string content((std::size_t{9} << 20) + 3, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919);
    // The same file system (moved into place, or the kernel's copy) and, where the machine has a
    // memory file system, another one (a plain copy).
    std::vector<fs::path> sources = {scratch.path() / "resources"};
    ScratchDirectory elsewhere_dir("korvane-shm");
    if (fs::is_directory("/dev/shm"))
        sources.push_back("/dev/shm" / elsewhere_dir.path().filename());
    const auto target_bits = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
    for (const auto& source_dir : sources) {
        for (const bool install : {true, false}) {
            const bool same_file_system = source_dir == sources.front();
            SCOPED_TRACE(source_dir.string() + (install ? " install" : " copy"));
            fs::create_directories(source_dir);
            const fs::path source = source_dir / "app.exe";
            write_text(source, content);
            fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::owner_exec | fs::perms::group_read);
            const auto source_bits = fs::status(source).permissions();
            const auto time = fs::file_time_type::clock::now() - std::chrono::hours(30);
            fs::last_write_time(source, time);
            const fs::path target = scratch.path() / "app" / "app.exe";
            write_text(target, "the old build");
            fs::permissions(target, target_bits);

            bool moved = false;
            if (install) {
                moved = platform::install_file_durably(source.string(), target.string());
            } else {
                platform::copy_file_durably(source.string(), target.string());
            }
            EXPECT_EQ(read_text(target), content);
#ifdef _WIN32
            // Wine keeps the times it is given in whole seconds (Windows: in 100 ns steps).
            const auto kept = fs::last_write_time(target) - time;
            EXPECT_LT(kept < kept.zero() ? -kept : kept, std::chrono::seconds(1));
#else
            EXPECT_EQ(fs::last_write_time(target), time);
            if (install) {
                // The installed file has one name, the target's, and the target's permission
                // bits; a download moved into place is gone, a copied one stays.
                EXPECT_EQ(moved, same_file_system);
                EXPECT_EQ(fs::hard_link_count(target), 1u);
                EXPECT_EQ(fs::status(target).permissions(), target_bits);
                EXPECT_EQ(fs::exists(source), !same_file_system);
            } else {
                EXPECT_EQ(fs::status(target).permissions(), source_bits);
                EXPECT_EQ(read_text(source), content);
            }
#endif
            (void)moved;
            (void)same_file_system;
            (void)source_bits;
            // Nothing but the target beside it.
            std::size_t entries = 0;
            for ([[maybe_unused]] const auto& entry :
                 fs::directory_iterator(target.parent_path())) {
                ++entries;
            }
            EXPECT_EQ(entries, 1u);
            fs::remove_all(source_dir);
        }
    }
    // A source that is missing leaves the target as it was.
    const fs::path target = scratch.path() / "app" / "app.exe";
    EXPECT_THROW(
        platform::install_file_durably((scratch.path() / "none").string(), target.string()),
        KorvaneError);
    EXPECT_EQ(read_text(target), content);
}

TEST(InstallGuardsTest, MembersThatWouldOverwriteTheTargetOrTheUpdaterAreRefused) {
    const std::string target = "it would overwrite the target executable";
    const std::string backup = "it would overwrite the target's backup";
    const std::string own = "it would overwrite the installation's own folders";
    const std::string updater = "it would overwrite files of the running updater";
    const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
        {"app.exe", target},
        {"APP.EXE", target},
        {"app.exe._tmp", backup},
        {"app.exe._new", own},
        {"app.exe._old/0", own},
        {"upd/_temp", updater},
        {"upd/_temp/upd", updater},
        {"UPD\\_Resources\\manifest.json", updater},
        {"upd/updater.lock", updater},
        {"upd/_resources.lock", updater},
        {"upd/install_journal.json", updater},
        {"upd/trust_state.json", updater},
        // Files beside them stay the publisher's to ship.
        {"app.exe.config", std::nullopt},
        {"app.exe._newer", std::nullopt},
        {"data/app.exe", std::nullopt},
        {"upd/updater.json", std::nullopt},
        {"upd/start.bat", std::nullopt},
        {"upd/_temporary", std::nullopt},
    };
    for (const auto& [member, expected] : table) {
        EXPECT_EQ(refused_member_reason(member, "app.exe", "upd"), expected) << member;
    }
}

class RestoreFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        updater_log().clear_handlers();
        write_text(updater_dir_ / "updater.json", R"({"update": {"exe_name": "app.exe"}})");
        saved_pause_ = ResourceManagement::restore_pause;
        pauses_ = 0;
        ResourceManagement::restore_pause = [] { ++pauses_; };
    }
    void TearDown() override { ResourceManagement::restore_pause = saved_pause_; }

    testing::UpdaterDirectory updater_directory_{"restore"};
    const fs::path updater_dir_ = updater_directory_.path();
    void (*saved_pause_)() = nullptr;
    static inline int pauses_ = 0;
};

TEST_F(RestoreFileTest, TheBackupReplacesTheTargetInOneStep) {
    ResourceManagement resources;
    const fs::path target = updater_dir_.parent_path() / "app.exe";
    write_text(target, "new");
    write_text(target.string() + "._tmp", "old");
    resources._backup_created_for_update = true;
    resources.restore_file();
    EXPECT_EQ(read_text(target), "old");
    EXPECT_FALSE(fs::exists(target.string() + "._tmp"));
    EXPECT_FALSE(resources._backup_created_for_update);
    EXPECT_EQ(pauses_, 3);
}

TEST_F(RestoreFileTest, ABackupThatIsASecondNameOfTheTargetLeavesOneName) {
    ResourceManagement resources;
    const fs::path target = updater_dir_.parent_path() / "app.exe";
    write_text(target, "old");
    fs::create_hard_link(target, target.string() + "._tmp");
    resources._backup_created_for_update = true;
    resources.restore_file();
    EXPECT_EQ(read_text(target), "old");
    EXPECT_FALSE(fs::exists(target.string() + "._tmp"));
}

}  // namespace
}  // namespace korvane
