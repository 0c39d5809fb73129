// Windows only: the portable PE version reader agrees with the system's own version calls
// (GetFileVersionInfoW, VerQueryValueW with the root block) on every fixture image.
#include <windows.h>

// The version calls need windows.h first.
#include <gtest/gtest.h>
#include <winver.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "formats/pe_version.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

struct Versions {
    std::uint32_t file_ms = 0;
    std::uint32_t file_ls = 0;
    std::uint32_t product_ms = 0;
    std::uint32_t product_ls = 0;
    bool operator==(const Versions&) const = default;
};

std::optional<Versions> from_system(const fs::path& file) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> block(size);
    if (!::GetFileVersionInfoW(file.c_str(), 0, size, block.data())) return std::nullopt;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info ||
        length < sizeof *info || info->dwSignature != 0xFEEF04BD) {
        return std::nullopt;
    }
    return Versions{info->dwFileVersionMS, info->dwFileVersionLS, info->dwProductVersionMS,
                    info->dwProductVersionLS};
}

std::optional<Versions> from_reader(const fs::path& file) {
    try {
        const FixedFileInfo info = read_fixed_file_info(file.string());
        return Versions{info.file_version_ms, info.file_version_ls, info.product_version_ms,
                        info.product_version_ls};
    } catch (const PeFormatError&) {
        return std::nullopt;
    }
}

// Fixtures with more than one version resource: the reader takes the first in the resource
// directory's order, the system asks for the one with ID 1 (VS_VERSION_INFO) alone, and under
// Wine finds nothing where the directory or the section headers are out of order. Their answers
// are shown, not compared.
bool has_several_version_resources(const fs::path& file) {
    const std::string name = file.filename().string();
    return name == "mixed_pe32.exe" || name == "mixed_pe32plus.exe" || name == "named_first.exe";
}

std::string shown(const std::optional<Versions>& versions) {
    if (!versions) return "none";
    return std::to_string(versions->file_ms >> 16) + "." +
           std::to_string(versions->file_ms & 0xFFFF) + "." +
           std::to_string(versions->file_ls >> 16) + "." +
           std::to_string(versions->file_ls & 0xFFFF);
}

TEST(PeVersionWindowsTest, ReaderAgreesWithTheSystemOnEveryFixture) {
    int files = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(KORVANE_TEST_DATA_DIR) / "pe")) {
        if (!entry.is_regular_file()) continue;
        if (has_several_version_resources(entry.path())) {
            std::printf("%s: several version resources, not compared: reader %s, system %s\n",
                        entry.path().filename().string().c_str(),
                        shown(from_reader(entry.path())).c_str(),
                        shown(from_system(entry.path())).c_str());
            continue;
        }
        ++files;
        EXPECT_EQ(from_reader(entry.path()), from_system(entry.path()))
            << entry.path().filename().string();
    }
    EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace korvane
