// updater.exe as it is built for Windows, read with the program's own PE reader: its manifest,
// its version resource carrying the updater's version, and its icon, which is resources/icon.ico.
// The Linux build reads the Windows build beside it when there is one (KORVANE_WINDOWS_UPDATER).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "about.h"
#include "formats/pe_version.h"
#include "support/paths.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(u16(p)) | (static_cast<std::uint32_t>(u16(p + 2)) << 16);
}

class WindowsExecutableTest : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef _WIN32
        path_ = KORVANE_UPDATER_BINARY;
#else
        path_ = KORVANE_WINDOWS_UPDATER;
        if (!fs::exists(path_)) GTEST_SKIP() << "no Windows build at " << path_;
#endif
    }

    std::vector<PeResource> resources(std::uint32_t type) const {
        return read_resources(path_, type);
    }

    std::string path_;
};

TEST_F(WindowsExecutableTest, VersionResourceCarriesTheUpdatersVersion) {
    const FixedFileInfo info = read_fixed_file_info(path_);
    EXPECT_EQ(file_version_text(info), about::version);
    EXPECT_EQ(info.product_version_ms, info.file_version_ms);
    EXPECT_EQ(info.product_version_ls, info.file_version_ls);
    EXPECT_EQ(info.file_type, 1u);  // an application
}

TEST_F(WindowsExecutableTest, ManifestAsksForWhatTheProgramNeeds) {
    const auto manifests = resources(kResourceManifest);
    ASSERT_EQ(manifests.size(), 1u);
    EXPECT_EQ(manifests[0].name, 1u);  // the one a process takes at start
    const std::string text(manifests[0].data.begin(), manifests[0].data.end());
    const struct {
        const char* what;
        const char* pattern;
    } entries[] = {
        {"runs with the caller's rights", R"(<requestedExecutionLevel\s+level="asInvoker")"},
        {"Windows 10 and 11", R"(<supportedOS\s+Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}")"},
        {"long paths", R"(<longPathAware[^>]*>\s*true\s*</longPathAware>)"},
        {"UTF-8 code page", R"(<activeCodePage[^>]*>\s*UTF-8\s*</activeCodePage>)"},
        {"per-monitor DPI", R"(<dpiAwareness[^>]*>\s*PerMonitorV2\b)"},
        {"DPI on older systems", R"(<dpiAware[^>]*>\s*true/pm\s*</dpiAware>)"},
        {"common controls 6",
         R"(name="Microsoft\.Windows\.Common-Controls"\s+version="6\.0\.0\.0")"},
    };
    for (const auto& entry : entries) {
        EXPECT_TRUE(std::regex_search(text, std::regex(entry.pattern))) << entry.what;
    }
}

TEST_F(WindowsExecutableTest, IconIsTheOneInResources) {
    // The ICO file: a directory of 16-byte entries, each naming its image's size and offset.
    const std::string ico =
        read_file_bytes(fs::path(KORVANE_SOURCE_DIR) / "resources" / "icon.ico");
    const auto* bytes = reinterpret_cast<const unsigned char*>(ico.data());
    ASSERT_GE(ico.size(), 6u);
    const std::size_t count = u16(bytes + 4);
    ASSERT_GE(ico.size(), 6 + 16 * count);

    const auto groups = resources(kResourceGroupIcon);
    ASSERT_EQ(groups.size(), 1u);
    const std::vector<unsigned char>& group = groups[0].data;
    ASSERT_GE(group.size(), 6u);
    ASSERT_EQ(u16(group.data() + 4), count);
    ASSERT_GE(group.size(), 6 + 14 * count);
    const auto icons = resources(kResourceIcon);
    ASSERT_EQ(icons.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        // The group's 14-byte entries name the image by resource ID instead of by offset.
        const unsigned char* entry = group.data() + 6 + 14 * i;
        const unsigned char* file_entry = bytes + 6 + 16 * i;
        EXPECT_EQ(std::string(entry, entry + 12), std::string(file_entry, file_entry + 12)) << i;
        const std::uint16_t id = u16(entry + 12);
        const std::uint32_t size = u32(file_entry + 8);
        const std::uint32_t offset = u32(file_entry + 12);
        ASSERT_LE(std::uint64_t{offset} + size, ico.size());
        bool found = false;
        for (const PeResource& icon : icons) {
            if (icon.name != id) continue;
            found = true;
            EXPECT_EQ(std::string(icon.data.begin(), icon.data.end()), ico.substr(offset, size))
                << "image " << i;
        }
        EXPECT_TRUE(found) << "image " << i << " (resource " << id << ")";
    }
}

}  // namespace
}  // namespace korvane
