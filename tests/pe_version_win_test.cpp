// Windows only: the portable PE version reader agrees with the system's own version calls
// (GetFileVersionInfoW, VerQueryValueW with the root block) on every fixture image.
#include <windows.h>

// The version calls need windows.h first.
#include <gtest/gtest.h>
#include <winver.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "formats/pe_version.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Reads the version numbers of each regular file in the fixture directory twice, once through
// Windows and once through read_fixed_file_info(), and compares the results. Both paths end in an
// optional Versions, where nullopt stands for an image that yields no version, so the two must
// also agree on which files to refuse.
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
    // Will point into block, so the numbers are copied into Versions before block is destroyed.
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
    // Only PeFormatError counts as a refusal; another exception leaves the function and fails the
    // test.
    try {
        const FixedFileInfo info = read_fixed_file_info(file.string());
        return Versions{info.file_version_ms, info.file_version_ls, info.product_version_ms,
                        info.product_version_ls};
    } catch (const PeFormatError&) {
        return std::nullopt;
    }
}

TEST(PeVersionWindowsTest, ReaderAgreesWithTheSystemOnEveryFixture) {
    int files = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(KORVANE_TEST_DATA_DIR) / "pe")) {
        if (!entry.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(from_reader(entry.path()), from_system(entry.path()))
            << entry.path().filename().string();
    }
    // With an empty directory the loop would compare nothing and the test would pass.
    EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace korvane
