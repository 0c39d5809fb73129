// The compressed copies' and patches' record lines: what is read is written back the same, and
// every malformed line refuses the record.
#include "formats/delta_extensions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "formats/release_record.h"

namespace korvane::formats {
namespace {

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

TEST(DeltaExtensionsTest, LinesAreReadAndWrittenBackInOrder) {
    DeltaFiles files;
    const std::pair<std::string, std::string> lines[] = {
        {"zst.exe", "123 " + kA + " files/" + kA + "/app.exe.zst"},
        {"zst.archive", "0 " + kB + " files/" + kB + "/app.zip.zst"},
        {"patch.exe", kC + " 99 " + kA + " patches/" + kC + "/app.exe.patch"},
        {"patch.exe", kB + " 1 " + kA + " p"},
    };
    for (const auto& [name, value] : lines) EXPECT_TRUE(read_delta_extension(files, name, value));
    EXPECT_FALSE(read_delta_extension(files, "zst.other", "anything at all"));
    EXPECT_FALSE(read_delta_extension(files, "patch.archive", ""));
    ASSERT_TRUE(files.exe_compressed);
    EXPECT_EQ(files.exe_compressed->size, 123u);
    EXPECT_EQ(files.archive_compressed->path, "files/" + kB + "/app.zip.zst");
    ASSERT_EQ(files.exe_patches.size(), 2u);
    EXPECT_EQ(patch_for_base(files, kB), &files.exe_patches[1]);
    EXPECT_EQ(patch_for_base(files, kA), nullptr);
    EXPECT_EQ(delta_extension_lines(files), std::vector(std::begin(lines), std::end(lines)));
}

TEST(DeltaExtensionsTest, MalformedLinesRefuseTheRecord) {
    const struct {
        const char* name;
        std::string value;
    } cases[] = {
        {"zst.exe", ""},
        {"zst.exe", "12 " + kA},
        {"zst.exe", "12 " + kA + " path extra"},
        {"zst.exe", "12  " + kA + " path"},
        {"zst.exe", "12 " + kA + " path "},
        {"zst.exe", "012 " + kA + " path"},
        {"zst.exe", "+12 " + kA + " path"},
        {"zst.exe", "-1 " + kA + " path"},
        {"zst.exe", "4294967297 " + kA + " path"},
        {"zst.exe", "18446744073709551616 " + kA + " path"},
        {"zst.exe", "12 " + std::string(64, 'A') + " path"},
        {"zst.exe", "12 " + kA.substr(1) + " path"},
        {"zst.exe", "12 " + kA + " ../up"},
        {"zst.exe", "12 " + kA + " files/./x"},
        {"zst.exe", "12 " + kA + " /absolute"},
        {"zst.exe", "12 " + kA + " dir/"},
        {"zst.exe", "12 " + kA + " dir//x"},
        {"zst.exe", "12 " + kA + " back\\slash"},
        {"zst.exe", "12 " + kA + " C:x"},
        {"zst.exe", "12 " + kA + " " + std::string(256, 'x')},
        {"zst.archive", "12 " + kA},
        {"patch.exe", "12 " + kA + " path"},
        {"patch.exe", "xyz 12 " + kA + " path"},
        {"patch.exe", kB + " 12 " + kA + " path more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        DeltaFiles files;
        EXPECT_THROW(read_delta_extension(files, c.name, c.value), RecordFormatError);
    }
    // Once each: a second copy of one file, a second patch for one base, too many patches.
    DeltaFiles files;
    read_delta_extension(files, "zst.exe", "1 " + kA + " a");
    EXPECT_THROW(read_delta_extension(files, "zst.exe", "1 " + kA + " b"), RecordFormatError);
    read_delta_extension(files, "patch.exe", kB + " 1 " + kA + " a");
    EXPECT_THROW(read_delta_extension(files, "patch.exe", kB + " 2 " + kA + " b"),
                 RecordFormatError);
    for (std::size_t i = files.exe_patches.size(); i < kMaxPatches; ++i) {
        std::string base = fmt::format("{:064x}", i);
        read_delta_extension(files, "patch.exe", base + " 1 " + kA + " a");
    }
    EXPECT_THROW(read_delta_extension(files, "patch.exe", kC + " 1 " + kA + " a"),
                 RecordFormatError);
    // The largest size is the executable's cap.
    EXPECT_TRUE(read_delta_extension(files, "zst.archive", "4294967296 " + kA + " a"));
}

}  // namespace
}  // namespace korvane::formats
