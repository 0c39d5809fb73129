// The PE version reader against fixture images (made by tests/data/make_pe_fixtures.py and
// checked there against pefile), damaged copies of them, and files too large to load whole.
#include "formats/pe_version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/paths.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(KORVANE_TEST_DATA_DIR) / "pe";

std::vector<unsigned char> fixture(const std::string& name) {
    const std::string bytes = read_file_bytes(kFixtures / name);
    return {bytes.begin(), bytes.end()};
}

std::optional<std::string> version_of(const std::vector<unsigned char>& image) {
    try {
        return file_version_text(read_fixed_file_info(std::span<const unsigned char>(image)));
    } catch (const PeFormatError&) {
        return std::nullopt;
    }
}

TEST(PeVersionTest, FixturesReadTheSameFromFileAndMemory) {
    struct Case {
        const char* file;
        std::optional<std::string> version;
    } cases[] = {
        {"pe32plus.exe", "1.2.3.4"},
        {"pe32.exe", "65535.0.255.65534"},
        // Other types before and after RT_VERSION, a named type first, two names with two
        // languages; the first name and its first language count. The PE32 one also has its
        // resources behind a .text section and laid out back to front.
        {"mixed_pe32.exe", "2.0.0.1"},
        {"mixed_pe32plus.exe", "2.0.0.1"},
        {"named_first.exe", "2.0.0.1"},
        {"no_version.exe", std::nullopt},
        {"bad_signature.exe", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(version_of(fixture(c.file)), c.version) << c.file;
        std::optional<std::string> from_file;
        try {
            from_file = file_version_text(read_fixed_file_info((kFixtures / c.file).string()));
        } catch (const PeFormatError&) {
        }
        EXPECT_EQ(from_file, c.version) << c.file;
    }
}

TEST(PeVersionTest, FixedRecordFieldsComeFromTheRootBlock) {
    const FixedFileInfo info =
        read_fixed_file_info(std::span<const unsigned char>(fixture("pe32plus.exe")));
    EXPECT_EQ(info.signature, 0xFEEF04BDu);
    EXPECT_EQ(info.file_version_ms, 0x00010002u);
    EXPECT_EQ(info.file_version_ls, 0x00030004u);
    EXPECT_EQ(info.file_os, 0x40004u);
    EXPECT_EQ(info.file_type, 1u);
}

TEST(PeVersionTest, EveryTruncationBeforeTheFixedRecordIsRejected) {
    const auto image = fixture("pe32plus.exe");
    // The fixed record is the last thing the reader needs; it ends 52 bytes after its signature.
    const unsigned char signature[] = {0xBD, 0x04, 0xEF, 0xFE};
    const auto at =
        std::search(image.begin(), image.end(), std::begin(signature), std::end(signature));
    ASSERT_NE(at, image.end());
    const std::size_t needed = static_cast<std::size_t>(at - image.begin()) + 52;
    for (std::size_t length = 0; length <= image.size(); ++length) {
        const std::vector<unsigned char> prefix(image.begin(), image.begin() + length);
        EXPECT_EQ(version_of(prefix).has_value(), length >= needed) << "length " << length;
    }
}

TEST(PeVersionTest, DamagedFieldsAreRejected) {
    // Offsets in pe32plus.exe: PE header at 0x40, optional header at 0x58, the resource data
    // directory at 0xD8, the .rsrc section header at 0x148 (data at file 0x200 = RVA 0x1000),
    // the resource directories at 0x200 (types), 0x218 (names) and 0x230 (languages), the data
    // entry at 0x248 and the VS_VERSION_INFO block at 0x258 with its fixed record at 0x280.
    struct Case {
        const char* what;
        std::size_t offset;
        int width;
        std::uint32_t value;
    } cases[] = {
        {"no MZ signature", 0x00, 2, 0},
        {"PE header offset past the end", 0x3C, 4, 0xFFFFFFF0},
        {"PE header cut by the end of the file", 0x3C, 4, 0x3F0},
        {"no PE signature", 0x40, 4, 0},
        {"unknown optional header magic", 0x58, 2, 0x107},
        {"optional header too short for the data directories", 0x54, 2, 0x70},
        {"only two data directories", 0xC4, 4, 2},
        {"no resource directory", 0xD8, 4, 0},
        {"resource directory in no section", 0xD8, 4, 0x7FFFFFF0},
        {"section table past the end", 0x46, 2, 0xFFFF},
        {"no sections", 0x46, 2, 0},
        {"section data shorter than the resource tree", 0x158, 4, 0x40},
        {"section data past the end of the file", 0x15C, 4, 0xFFFFFE00},
        {"more type entries than the section holds", 0x20E, 2, 0xFFFF},
        {"no RT_VERSION entry", 0x210, 4, 3},
        {"RT_VERSION only as a string name", 0x210, 4, 0x80000010},
        {"type entry pointing to data", 0x214, 4, 0x18},
        {"type entry pointing outside", 0x214, 4, 0xFFFFFFFF},
        {"empty name directory", 0x226, 2, 0},
        {"name entry looping back to the root", 0x22C, 4, 0x80000000},
        {"name entry pointing to its own directory", 0x22C, 4, 0x80000018},
        {"language entry that is a directory", 0x244, 4, 0x80000030},
        {"language entry outside the section", 0x244, 4, 0x7FFFFFF8},
        {"data RVA in no section", 0x248, 4, 0xFFFFFFF0},
        {"data running past its section", 0x248, 4, 0x11F0},
        {"data smaller than the fixed record", 0x24C, 4, 91},
        {"block shorter than the fixed record", 0x258, 2, 91},
        {"block without a value", 0x25A, 2, 0},
        {"another root key", 0x25E, 2, 'X'},
        {"wrong fixed record signature", 0x280, 4, 0xFEEF04BC},
    };
    const auto original = fixture("pe32plus.exe");
    ASSERT_EQ(version_of(original), "1.2.3.4");
    for (const auto& c : cases) {
        auto image = original;
        for (int i = 0; i < c.width; ++i) {
            image.at(c.offset + i) = static_cast<unsigned char>(c.value >> (8 * i));
        }
        EXPECT_EQ(version_of(image), std::nullopt) << c.what;
    }
}

class PeFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("korvane_pe_" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST_F(PeFileTest, ResourcesAtTheEndOfAOneGibibyteFileAreFound) {
    // Headers at the start, the .rsrc section's file data moved to the last 512 bytes of a
    // sparse 1 GiB file: only the pieces the reader asks for are read.
    auto image = fixture("pe32plus.exe");
    const std::uint32_t raw_pointer = (1u << 30) - 0x200;
    for (int i = 0; i < 4; ++i)
        image[0x15C + i] = static_cast<unsigned char>(raw_pointer >> (8 * i));
    const fs::path path = dir_ / "large.exe";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), 0x200);
    }
    fs::resize_file(path, raw_pointer);
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(image.data()) + 0x200, 0x200);
    }
    ASSERT_EQ(fs::file_size(path), 1u << 30);
    EXPECT_EQ(file_version_text(read_fixed_file_info(path.string())), "1.2.3.4");
}

TEST_F(PeFileTest, WhatIsNoRegularFileIsRejected) {
    EXPECT_THROW(read_fixed_file_info((dir_ / "missing.exe").string()), PeFormatError);
    EXPECT_THROW(read_fixed_file_info(dir_.string()), PeFormatError);
    std::ofstream(dir_ / "empty.exe").close();
    EXPECT_THROW(read_fixed_file_info((dir_ / "empty.exe").string()), PeFormatError);
}

}  // namespace
}  // namespace korvane
