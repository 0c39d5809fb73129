// The publisher's smaller ways: every file lands under the name its line gives, with the size and
// digest the line gives, and decodes to the build; a patch that saves too little is left out.
#include "formats/delta_publication.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "crypto/file_sha256.h"
#include "formats/zstd_decoder.h"
#include "support/scratch.h"

namespace korvane::formats {
namespace {

using korvane::testing::read_text;
using korvane::testing::ScratchDirectory;
using korvane::testing::write_text;

std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
}

TEST(DeltaPublicationTest, FilesLandWhereTheirLinesSayAndDecodeToTheBuild) {
    ScratchDirectory scratch("korvane-delta-publication");
    const auto at = [&](const std::string& relative) {
        return (scratch.path() / relative).string();
    };
    // Builds that share most of their bytes; one earlier build shares none.
    const std::string v1 = noise(200000, 1);
    const std::string v2 = v1.substr(0, 150000) + noise(3000, 2) + v1.substr(150000);
    const std::string v3 = v2.substr(0, 50000) + noise(2000, 3) + v2.substr(50000);
    write_text(at("v1/app.exe"), v1);
    write_text(at("v2/app.exe"), v2);
    write_text(at("unrelated/app.exe"), noise(200000, 4));
    write_text(at("new/app.exe"), v3);
    write_text(at("new/app.zip"), std::string(50000, 'z'));
    std::filesystem::create_directories(at("out"));

    const DeltaFiles files = publish_delta_files(
        at("out"), {at("new/app.exe"), "app.exe"}, DeltaSource{at("new/app.zip"), "app.zip"},
        {at("v1"), at("v2"), at("unrelated"), at("new"), at("v1")});

    ASSERT_TRUE(files.exe_compressed && files.archive_compressed);
    ASSERT_EQ(files.exe_patches.size(), 2u);  // not from unrelated, itself or v1 twice
    EXPECT_EQ(files.exe_patches[0].base_sha256, sha256_of_file(at("v1/app.exe")));
    EXPECT_EQ(files.exe_patches[1].base_sha256, sha256_of_file(at("v2/app.exe")));
    const struct {
        const SignedDownload* file;
        std::string base;
        std::string made;
    } published[] = {
        {&*files.exe_compressed, "", v3},
        {&*files.archive_compressed, "", std::string(50000, 'z')},
        {&files.exe_patches[0].file, at("v1/app.exe"), v3},
        {&files.exe_patches[1].file, at("v2/app.exe"), v3},
    };
    for (const auto& p : published) {
        SCOPED_TRACE(p.file->path);
        const std::string path = at("out/" + p.file->path);
        EXPECT_TRUE(is_publication_path(p.file->path));
        EXPECT_EQ(p.file->path.rfind("files/" + p.file->sha256 + "/", 0), 0u);
        EXPECT_EQ(std::filesystem::file_size(path), p.file->size);
        EXPECT_EQ(sha256_of_file(path), p.file->sha256);
        const std::string decoded = at("decoded-" + p.file->sha256);
        decode_zstd_file(path, decoded, p.made.size(), p.base);
        EXPECT_EQ(read_text(decoded), p.made);
    }
    // Nothing else is left in the publication folder: no half-made file.
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(at("out"))) {
        entries += entry.is_regular_file();
    }
    EXPECT_EQ(entries, 4u);
}

}  // namespace
}  // namespace korvane::formats
