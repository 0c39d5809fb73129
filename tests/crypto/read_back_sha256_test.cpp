// The digest read back behind a download's writer: it equals the digest of the file as stored
// whatever the sizes and pace, is never a wrong one after a failure, and its thread always ends.
#include "crypto/read_back_sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scratch.h"

namespace korvane {
namespace {

using platform::DownloadFile;
using platform::FileReader;

constexpr std::size_t kPiece = sha256_piece_size;

std::string pattern(std::size_t size, unsigned seed = 7) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + seed) >> 3);
    return data;
}

class ReadBackSha256Test : public ::testing::Test {
  protected:
    std::string path(const std::string& name = "download.bin") const {
        return (scratch_.path() / name).string();
    }
    // Writes `data` in blocks of `block` bytes, telling the reader after each when `tell` is set.
    static std::uint64_t write(DownloadFile& file, ReadBackSha256& digest, const std::string& data,
                               std::size_t block, std::uint64_t written = 0, bool tell = true) {
        for (std::size_t at = 0; at < data.size(); at += block) {
            const std::size_t size = std::min(block, data.size() - at);
            file.write(data.data() + at, size);
            written += size;
            if (tell) digest.written(written);
        }
        return written;
    }
    // The digest and facts the verification would find reading the file by its name.
    static FileDigest stored(const std::string& path) {
        FileReader file(path);
        FileDigest read_as;
        sha256_of_file(file, kPiece, {}, nullptr, &read_as);
        return read_as;
    }

    testing::ScratchDirectory scratch_{"korvane-read-back"};
};

TEST_F(ReadBackSha256Test, EqualsTheDigestOfTheStoredFileAroundPieceBoundaries) {
    struct Case {
        std::size_t size;
        std::size_t block;
        bool tell;  // false: the writer runs ahead and the reader catches up at the end
    } cases[] = {
        {0, 1, true},
        {1, 1, true},
        {kPiece - 1, 16384, true},
        {kPiece, 16384, true},
        {kPiece + 1, 262144, true},
        {3 * kPiece + 12345, 7000, true},
        {3 * kPiece + 12345, 3 * kPiece + 12345, true},
        {5 * kPiece + 3, 65536, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << " in blocks of " << c.block);
        const std::string data = pattern(c.size);
        DownloadFile file(path(), DownloadFile::Mode::fresh);
        ReadBackSha256 digest(file.reader(), 0);
        const std::uint64_t total = write(file, digest, data, c.block, 0, c.tell);
        file.close();
        const std::optional<FileDigest> result = digest.finish(total);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, stored(path()));
    }
}

TEST_F(ReadBackSha256Test, AContinuedFileIsReadBackFromItsFirstByte) {
    const std::string before = pattern(kPiece + 500, 1);
    const std::string after = pattern(2 * kPiece, 2);
    {
        DownloadFile first(path(), DownloadFile::Mode::fresh);
        first.write(before.data(), before.size());
        first.close();
    }
    DownloadFile file(path(), DownloadFile::Mode::continued);
    ReadBackSha256 digest(file.reader(), before.size());
    const std::uint64_t total = write(file, digest, after, 100000, before.size());
    file.close();
    const std::optional<FileDigest> result = digest.finish(total);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, stored(path()));
    Sha256Stream whole;
    whole.update(before.data(), before.size());
    whole.update(after.data(), after.size());
    EXPECT_EQ(result->digest, whole.finish());
}

TEST_F(ReadBackSha256Test, AFileOtherThanTheWriterSaysGivesNoDigest) {
    const std::string data = pattern(kPiece + 10);
    struct Case {
        const char* what;
        std::int64_t claimed_minus_real;
    } cases[] = {{"shorter than said", 10}, {"longer than said", -10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DownloadFile file(path(), DownloadFile::Mode::fresh);
        ReadBackSha256 digest(file.reader(), 0);
        const std::uint64_t total = write(file, digest, data, 4096);
        file.close();
        EXPECT_EQ(digest.finish(total + c.claimed_minus_real), std::nullopt);
    }
}

#ifndef _WIN32
// A read that fails (a directory read as a file): no digest, and no exception from the thread.
TEST_F(ReadBackSha256Test, AReadErrorGivesNoDigest) {
    auto directory = std::make_unique<FileReader>(scratch_.path().string());
    ReadBackSha256 digest(std::move(directory), 0);
    digest.written(100);
    EXPECT_EQ(digest.finish(100), std::nullopt);
}
#endif

TEST_F(ReadBackSha256Test, DroppedMidWayTheThreadEnds) {
    const std::string data = pattern(8 * kPiece);
    // Dropped mid-way, before and after the writer is done: the destructor joins the thread.
    for (bool closed : {false, true}) {
        DownloadFile file(path(), DownloadFile::Mode::fresh);
        auto digest = std::make_unique<ReadBackSha256>(file.reader(), 0);
        write(file, *digest, data, 65536);
        if (closed) file.close();
        digest.reset();
    }
}

}  // namespace
}  // namespace korvane
