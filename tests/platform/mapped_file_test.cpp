// Files mapped read-only and read-write: the bytes land in the file, and nothing but a regular
// file of the caller's own making is mapped.
#include "platform/mapped_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "support/errors.h"
#include "support/scratch.h"

namespace korvane::platform {
namespace {

using korvane::testing::read_text;
using korvane::testing::ScratchDirectory;
using korvane::testing::write_text;

TEST(MappedFileTest, WrittenViewsBecomeTheFileAndReadViewsShowIt) {
    ScratchDirectory scratch("korvane-mapped");
    const std::string path = (scratch.path() / "new").string();
    {
        MappedFile file = MappedFile::create_read_write(path, 5);
        ASSERT_EQ(file.size(), 5u);
        std::memcpy(file.writable_data(), "bytes", 5);
        MappedFile moved = std::move(file);
        moved.flush();
    }
    EXPECT_EQ(read_text(path), "bytes");
    const MappedFile view = MappedFile::open_read_only(path);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data()), view.size()), "bytes");

    MappedFile::create_read_write(path + "-empty", 0).flush();
    EXPECT_EQ(MappedFile::open_read_only(path + "-empty").size(), 0u);
}

TEST(MappedFileTest, OnlyNewFilesAreWrittenAndOnlyRegularFilesRead) {
    ScratchDirectory scratch("korvane-mapped");
    const std::string kept = (scratch.path() / "kept").string();
    write_text(kept, "kept");
    EXPECT_THROW(MappedFile::create_read_write(kept, 4), KorvaneError);
    EXPECT_EQ(read_text(kept), "kept");
    EXPECT_THROW(MappedFile::open_read_only(scratch.path().string()), KorvaneError);
    EXPECT_THROW(MappedFile::open_read_only(kept + "-missing"), KorvaneError);
#ifndef _WIN32
    const std::string link = (scratch.path() / "link").string();
    std::filesystem::create_symlink(kept, link);
    EXPECT_THROW(MappedFile::open_read_only(link), KorvaneError);
    EXPECT_THROW(MappedFile::create_read_write(link, 4), KorvaneError);
    EXPECT_EQ(read_text(kept), "kept");
#endif
}

}  // namespace
}  // namespace korvane::platform
