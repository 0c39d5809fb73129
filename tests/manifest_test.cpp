// Signatures, digests and the manifest look-ups of the worker objects, in a scratch updater
// directory; the writer (--mkey) and the interplay with other signers are covered end to end.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "about.h"
#include "configs.h"
#include "crypto/ed25519.h"
#include "logger.h"
#include "support/hex_text.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "support/updater_directory.h"
#include "sys_manager.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Free functions for signing, hex decoding and the signed strings are checked first; the fixture
// then drives ResourceManagement inside a scratch directory and captures what it logs. Many checks
// pair a result with the text of a log record, so a change in wording breaks them too. Records
// pile up over a test, so records_ is cleared wherever an older record could decide the check.
// Calls that end the process run inside EXPECT_EXIT, whose child gets a stderr handler so that its
// message can be matched. bytes_of() throws on malformed hex, because value() of an empty optional
// does.
std::vector<unsigned char> bytes_of(const std::string& hex) { return from_hex(hex).value(); }

TEST(Ed25519Test, MatchesPublishedVectors) {
    // The first two test vectors of RFC 8032, section 7.1.
    struct Case {
        const char* secret;
        const char* public_key;
        std::string message;
        const char* signature;
    } cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
         "701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "\x72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f36"
         "13d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    };
    for (const auto& c : cases) {
        const EvpPkey private_key = ed25519_private_key(bytes_of(c.secret));
        const EvpPkey public_key = ed25519_public_key(bytes_of(c.public_key));
        // Ed25519 signatures are deterministic, so the exact bytes can be compared; a scheme with
        // a random nonce would only allow the verify checks.
        const auto signature = ed25519_sign(private_key.get(), c.message);
        EXPECT_EQ(to_hex(signature), c.signature);
        EXPECT_TRUE(ed25519_verify(public_key.get(), signature, c.message));
        EXPECT_FALSE(ed25519_verify(public_key.get(), signature, c.message + "x"));
        // One changed bit must be enough to fail, with the length still right, so this reaches the
        // check of the signature itself and not just a length test.
        auto flipped = signature;
        flipped[10] ^= 0x01;
        EXPECT_FALSE(ed25519_verify(public_key.get(), flipped, c.message));
        // 63 bytes instead of 64 must give a plain false, not an exception: only malformed keys
        // throw, as the last two checks show with 31 and 33 bytes for a 32-byte key.
        const std::vector<unsigned char> short_signature(signature.begin(), signature.end() - 1);
        EXPECT_FALSE(ed25519_verify(public_key.get(), short_signature, c.message));
    }
    EXPECT_THROW(ed25519_private_key(std::vector<unsigned char>(31)), SignatureError);
    EXPECT_THROW(ed25519_public_key(std::vector<unsigned char>(33)), SignatureError);
}

TEST(HexTextTest, DecodesPairsOfEitherCaseOnly) {
    EXPECT_EQ(from_hex("00aBfF"), (std::vector<unsigned char>{0x00, 0xAB, 0xFF}));
    // Empty text is a valid encoding of no bytes and differs from nullopt. The verify_metadata()
    // tests below show the same split: an empty signature answers false, while "None" ends the
    // process.
    EXPECT_EQ(from_hex(""), std::vector<unsigned char>{});
    // Both ways to fail are covered: an odd number of characters ("0", "abc", " 00") and an even
    // number with a character that is no hex digit ("zz", "0x00", "0g"). Prefixes and blanks are
    // not skipped.
    for (const char* bad : {"0", "abc", "zz", "None", "0x00", " 00", "00 ", "0g"}) {
        EXPECT_EQ(from_hex(bad), std::nullopt) << bad;
    }
}

// For an archive the first field is the size divided by the length of the name, rounded down: 1000
// / 7 gives 142 for "app.zip", and 3 / 7 gives 0. For an executable it is the version as given.
TEST(SignedFieldsTest, SignerAndVerifierBuildTheSameStrings) {
    const std::string digest(64, 'd');
    const struct {
        SignedFields fields;
        const char* metadata;
    } cases[] = {
        {executable_fields("2.0.0.1", 1000, "app.exe", digest), "2.0.0.1:1000:app.exe:"},
        {executable_fields("2.0.0.1", 0, "app.exe", std::nullopt), "2.0.0.1:0:app.exe:None"},
        {archive_fields(1000, "app.zip", digest), "142:1000:app.zip:"},
        // The length counts characters, not bytes: 14 characters in 26 bytes.
        {archive_fields(1000, "приложение.zip", digest), "71:1000:приложение.zip:"},
        {archive_fields(3, "app.zip", digest), "0:3:app.zip:"},
        // A name without characters cannot divide: the first field is 0 on both sides.
        {archive_fields(1000, "", std::nullopt), "0:1000::None"},
    };
    for (const auto& c : cases) {
        // The table leaves the digest out and ends such rows with a colon, so key4 is appended
        // here. Rows without a digest already end in "None", and an empty key4 adds nothing to
        // them.
        const std::string expected =
            std::string(c.metadata) + (c.fields.key4 ? *c.fields.key4 : std::string());
        EXPECT_EQ(metadata_string(c.fields), expected) << c.metadata;
    }
}

// A scratch updater directory as the working directory, the program started from it.
class ManifestTest : public ::testing::Test {
  protected:
    // The configuration must be on disk before a test constructs its ResourceManagement, and the
    // handler must be in place before the first call whose records are checked.
    void SetUp() override {
        write_config("app.exe");
        updater_log().add_handler(std::make_unique<testing::CapturingHandler>(records_));
    }
    // The logger is shared and outlives the fixture, while the handler writes into records_.
    // Removing it here keeps later log calls from writing into a destroyed vector.
    void TearDown() override { updater_log().clear_handlers(); }

    // Replaces the whole of updater.json with the data of config_data(), changed only in exe_name.
    // The temporary stream closes at the end of its statement, so the file is complete when this
    // returns.
    void write_config(const std::string& exe_name) {
        Json config = config_data();
        config["update"]["exe_name"] = exe_name;
        std::ofstream(dir_ / "updater.json", std::ios::binary) << render_json_file(config);
    }

    // Truncates an existing file and writes it in place, so it stays the same file with new
    // content. The digest test below depends on that to tell a rewrite from a replacement by
    // rename.
    fs::path write_file(const std::string& name, const std::string& content) {
        std::ofstream(dir_ / name, std::ios::binary) << content;
        return dir_ / name;
    }

    // A resources directory that the fatal exit's clean-up removes.
    fs::path make_resources() {
        fs::create_directories(dir_ / "_resources");
        return dir_ / "_resources";
    }

    // Matches a substring of any record so far, so a caller can pass only the start of a long
    // message, such as one that goes on with a traceback.
    bool logged(const std::string& text) const {
        for (const auto& record : records_) {
            if (record.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Must stay above dir_, which is initialised from it: members are initialised in the order of
    // their declaration.
    testing::UpdaterDirectory updater_directory_{"manifest"};
    const fs::path dir_ = updater_directory_.path();
    std::vector<std::string> records_;
};

TEST_F(ManifestTest, Sha256InAnyPieceSize) {
    struct Case {
        std::string content;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    ResourceManagement resources;
    for (const auto& c : cases) {
        const std::string path = write_file("data.bin", c.content).string();
        // Pieces that divide the size exactly, that do not, and that exceed it; 0 means 1 MiB.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1000},
                                  std::size_t{1048576}, std::size_t{0}}) {
            // One-byte pieces would cut the million-byte content into a million pieces, so that
            // pair is left out. The other sizes still cover an exact division (1000 pieces of
            // 1000), a remainder (pieces of 3 leave 1 byte over) and a piece larger than the file.
            if (chunk == 1 && c.content.size() > 1000) continue;
            // The digest is the same for each piece size, so without this the records of the
            // previous round would satisfy the checks below.
            records_.clear();
            EXPECT_EQ(resources.file_sha256(path, chunk), c.digest) << chunk;
            EXPECT_TRUE(logged("[DEBUG] Calculating SHA-256 for file: '" + path + "'"));
            EXPECT_TRUE(
                logged(std::string("[DEBUG] SHA-256 calculated successfully: ") + c.digest));
        }
    }
}

TEST_F(ManifestTest, Sha256FailuresGiveNoValueAndCancellationPassesOn) {
    ResourceManagement resources;
    // The second path is the scratch directory itself: it exists, but cannot be read as a file,
    // and must fail in the same way as a missing one.
    for (const fs::path& path : {dir_ / "missing.bin", dir_}) {
        records_.clear();
        EXPECT_EQ(resources.file_sha256(path.string()), std::nullopt) << path;
        EXPECT_TRUE(logged("[ERROR] Failed to calculate SHA-256 for file: '" + path.string() +
                           "'\nTraceback"))
            << path;
    }

    const std::string path = write_file("data.bin", std::string(4096, 'x')).string();
    CancelEvent cancel;
    // An event that is not set must not disturb the calculation, here over four pieces of 1024
    // bytes.
    EXPECT_TRUE(resources.file_sha256(path, 1024, &cancel).has_value());
    cancel.set();
    records_.clear();
    // Cancellation must leave as an exception and without an error record; turned into nullopt it
    // would look like an unreadable file to the caller.
    EXPECT_THROW(resources.file_sha256(path, 1024, &cancel), UpdateCancelled);
    EXPECT_FALSE(logged("[ERROR]"));
}

TEST_F(ManifestTest, Sha256OfADownloadIsTakenOverOnlyWhileTheFileIsAsWritten) {
    const std::string content(300000, 'd');
    const std::string path = write_file("app.exe", content).string();
    const std::string real = sha256_of_file(path);
    // A digest no reading of the file could give: whenever it comes back, the file was not read.
    const std::string taken_over(64, 'f');
    // Plays the part of a download: the digest comes from the bytes in memory, the facts from the
    // file as it is at this moment. The digest is checked against the real one first and only then
    // swapped for the impossible value, so the facts alone decide whether it comes back.
    const auto written_digest = [&] {
        Sha256Stream stream;
        stream.update(content.data(), content.size());
        FileDigest known{platform::FileReader(path).facts(), stream.finish()};
        EXPECT_EQ(known.digest, real);
        known.digest = taken_over;
        return known;
    };
    ResourceManagement resources;

    // Untouched: taken over, and the calculation is still announced.
    FileDigest known = written_digest();
    records_.clear();
    EXPECT_EQ(resources.file_sha256(path, 0, nullptr, &known), taken_over);
    EXPECT_TRUE(logged("[DEBUG] Calculating SHA-256 for file: '" + path + "'"));
    EXPECT_TRUE(logged("[DEBUG] SHA-256 calculated successfully: " + taken_over));

    struct Case {
        const char* change;
        std::function<void()> apply;
        std::string content_after;
    } cases[] = {
        // Rewritten in place with the same size: only the modification time tells.
        {"same size, rewritten",
         [&] {
             write_file("app.exe", std::string(content.size(), 'e'));
             // The explicit step of two seconds makes the time differ even if both writes fall
             // within one tick of a coarse file clock.
             fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(2));
         },
         std::string(content.size(), 'e')},
        // Rewritten in place with the same size and its modification time put back: only the
        // change time, which no one can set, tells.
        {"same size, rewritten, time put back",
         [&] {
             // The time has to be read before the write, which moves it.
             const auto time = fs::last_write_time(path);
             write_file("app.exe", std::string(content.size(), 'r'));
             fs::last_write_time(path, time);
         },
         std::string(content.size(), 'r')},
        {"touched only",
         [&] { fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(2)); },
         content},
        {"grown, time put back",
         [&] {
             // The file grows from 300000 to 300001 bytes, so with the time put back the size
             // still differs from the known facts.
             const auto time = fs::last_write_time(path);
             std::ofstream(path, std::ios::binary | std::ios::app) << "x";
             fs::last_write_time(path, time);
         },
         content + "x"},
        {"replaced by another file of the same size and time",
         [&] {
             const auto time = fs::last_write_time(path);
             // The other file gets its size and time before the rename puts it in place, so
             // neither of these two can tell it from the original.
             const fs::path other = write_file("other.bin", std::string(content.size(), 'o'));
             fs::last_write_time(other, time);
             fs::rename(other, path);
         },
         std::string(content.size(), 'o')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        // Each case leaves the file changed, so the original content is restored before its facts
        // are taken; otherwise they would describe the previous case's file.
        write_file("app.exe", content);
        known = written_digest();
        c.apply();
        // The known digest is all 'f', so equality with a fresh calculation proves that the file
        // was read.
        EXPECT_EQ(resources.file_sha256(path, 0, nullptr, &known), sha256_of_file(path))
            << "read again";
        // Shows that the change really reached the disk; without it a case whose change did
        // nothing could go unnoticed.
        EXPECT_EQ(testing::read_text(path), c.content_after);
    }

    // A file that cannot be opened fails as before, whatever digest is known.
    fs::remove(path);
    EXPECT_EQ(resources.file_sha256(path, 0, nullptr, &known), std::nullopt);
}

// The key looked up is the configured exe_name up to its first dot with ".zip" added: "my.app.exe"
// gives "my.zip", not "my.app.zip", and "tool" gives "tool.zip". A missing key is an ordinary
// debug record, while a manifest that is an array or was not read is an error with a traceback.
// All of these failures return false and leave zip_name unset.
TEST_F(ManifestTest, ArchiveEntryLookup) {
    struct Case {
        const char* exe_name;
        const char* manifest;  // nullptr: no manifest read
        bool found;
        const char* zip_name;  // afterwards; nullptr: still unset
        const char* record;    // {} stands for the manifest's path
    } cases[] = {
        {"app.exe", R"({"app.exe": {}, "app.zip": {"signature": "00"}})", true, "app.zip",
         "[DEBUG] Key 'app.zip' found in '{}'"},
        {"my.app.exe", R"({"my.zip": {}})", true, "my.zip", "[DEBUG] Key 'my.zip' found in '{}'"},
        {"tool", R"({"tool.zip": {}})", true, "tool.zip", "[DEBUG] Key 'tool.zip' found in '{}'"},
        {"app.exe", R"({"app.exe": {}})", false, nullptr,
         "[DEBUG] Key 'app.zip' not found in '{}'"},
        {"app.exe", R"(["app.zip"])", false, nullptr,
         "[ERROR] Error while searching for key 'app.zip' in {}\nTraceback"},
        {"app.exe", nullptr, false, nullptr,
         "[ERROR] Error while searching for key 'app.zip' in {}\nTraceback"},
    };
    for (const auto& c : cases) {
        write_config(c.exe_name);
        ResourceManagement resources;
        if (c.manifest) resources.manifest = Json::parse(c.manifest);
        records_.clear();
        EXPECT_EQ(resources.get_name_zip(), c.found) << c.exe_name << " " << c.record;
        EXPECT_EQ(resources.zip_name,
                  c.zip_name ? std::optional<std::string>(c.zip_name) : std::nullopt);
        // The pattern comes from the table, so fmt cannot check it at compile time and needs
        // fmt::runtime.
        EXPECT_TRUE(
            logged(fmt::format(fmt::runtime(c.record), ResourceManagement::manifest_file())))
            << c.record;
    }
}

TEST_F(ManifestTest, ReadManifestGivesNoValueForWhatIsNotJson) {
    ResourceManagement resources;
    const fs::path file = ResourceManagement::manifest_file();
    resources.read_manifest();
    EXPECT_EQ(resources.manifest, std::nullopt);
    EXPECT_TRUE(logged("[DEBUG] Data read from file '" + file.string() + "': None"));

    fs::create_directories(file.parent_path());
    // A usable entry stands first in the two oversized documents, so a reader that kept what it
    // had parsed before the limit would be caught.
    const std::string entry = R"("app.exe": {"version": "1.0.0.1", "signature": "ab"})";
    // Brackets are balanced, so only the depth is at fault. The text is a little over 60000 bytes
    // and stays below the 65536-byte limit, so the depth limit has to reject it.
    const std::string too_deep =
        "{" + entry + R"(, "x": )" + std::string(30000, '[') + std::string(30000, ']') + "}";
    const std::string too_large = "{" + entry + R"(, "x": ")" + std::string(70000, 'a') + "\"}";
    for (const std::string& content :
         {std::string("{\"app.exe\": "), std::string("\xff\xfe{}"), too_deep, too_large}) {
        std::ofstream(file, std::ios::binary) << content;
        // Starts from a manifest that is set, so the check shows that a failed read clears the old
        // value and does not just leave an empty one empty.
        resources.manifest = Json::object();
        resources.read_manifest();
        EXPECT_EQ(resources.manifest, std::nullopt) << content.substr(0, 40);
    }
    EXPECT_TRUE(logged("nested deeper than 64 levels"));
    EXPECT_TRUE(logged("is larger than 65536 bytes"));

    // Without DEBUG the manifest is never formatted.
    updater_log().set_level(LogLevel::info);
    // Earlier reads have logged this very message at DEBUG, so their records have to go before its
    // absence means anything.
    records_.clear();
    resources.read_manifest();
    EXPECT_FALSE(logged("Data read from file"));
    // The level belongs to the shared logger, and the last check of this test needs a DEBUG
    // record.
    updater_log().set_level(LogLevel::debug);

    std::ofstream(file, std::ios::binary)
        << R"({"app.exe": {"version": "1.0.0.1", "signature": "ab"}})";
    records_.clear();
    resources.read_manifest();
    // Stops the test here on failure, because the next line dereferences the optional.
    ASSERT_TRUE(resources.manifest);
    EXPECT_EQ((*resources.manifest)["app.exe"]["version"], "1.0.0.1");
    // The manifest is logged in compact form with its keys in the order of the file, "version"
    // before "signature".
    EXPECT_TRUE(logged("[DEBUG] Data read from file '" + file.string() +
                       "': {\"app.exe\":{\"version\":\"1.0.0.1\",\"signature\":\"ab\"}}"));
}

// The private key that pairs with the build's public key, when this build tree made the pair.
std::optional<std::string> build_signing_key() {
    std::ifstream in(fs::path(KORVANE_KEYS_DIR) / "signing_key.hex");
    std::string key;
    // Reads one word, so a line break after the key is dropped. A missing and an empty file both
    // give no value, and the caller then skips its test.
    if (!(in >> key)) return std::nullopt;
    return key;
}

TEST_F(ManifestTest, VerifyMetadataAnswersForWellFormedSignatures) {
    const auto key = build_signing_key();
    if (!key) GTEST_SKIP() << "this build was given a public key without its private key";
    const EvpPkey private_key = ed25519_private_key(bytes_of(*key));
    const std::string digest(64, 'a');
    // The signed text is what verify_metadata() has to build from the separate arguments passed
    // below: the fields joined by colons, with the digest last.
    const std::string good = to_hex(ed25519_sign(private_key.get(), "142:1000:app.zip:" + digest));
    const std::string other = to_hex(ed25519_sign(private_key.get(), "142:1000:app.zip:None"));

    ResourceManagement resources;
    struct Case {
        std::string signature;
        std::optional<std::string> digest;
        bool valid;
    } cases[] = {
        {good, digest, true},
        {[&] {  // upper-case digits decode the same
             std::string upper = good;
             for (char& c : upper) c = static_cast<char>(std::toupper(c));
             return upper;
         }(),
         digest, true},
        {good, std::string(64, 'b'), false},   // another file
        {good, std::nullopt, false},           // no digest: field 4 is "None"
        {other, std::nullopt, true},           // ...which only a "None" signature covers
        {good.substr(0, 126), digest, false},  // one byte short
        {good + "00", digest, false},          // one byte long
        {"", digest, false},                   // no bytes at all
    };
    for (const auto& c : cases) {
        // Every signature here decodes as hex, so the answer is true or false and the process goes
        // on. A full signature is 128 digits for 64 bytes; the cut one has 126 for 63, the long
        // one 130 for 65.
        EXPECT_EQ(resources.verify_metadata(c.signature, "142", "1000", "app.zip", c.digest),
                  c.valid)
            << c.signature << " " << c.digest.value_or("None");
    }
}

TEST_F(ManifestTest, UndecodableSignaturesEndTheProcess) {
    ResourceManagement resources;
    // No value, a word, an odd length, 128 characters that are no digits, and a "0x" prefix that
    // also makes 128 characters: a right length does not help if the text cannot be decoded.
    const std::optional<std::string> signatures[] = {std::nullopt, std::string("None"),
                                                     std::string(127, 'a'), std::string(128, 'g'),
                                                     std::string("0x") + std::string(126, '0')};
    for (const auto& signature : signatures) {
        // Made anew for each signature, since the exit in the previous round removed it.
        const auto resources_dir = make_resources();
        EXPECT_EXIT(
            {
                updater_log().add_handler(std::make_unique<testing::StderrHandler>());
                resources.verify_metadata(signature, "1.0.0.0", "10", "app.exe",
                                          std::string(64, 'a'));
            },
            ::testing::ExitedWithCode(1),
            "\\[ERROR\\] Failed to verify the signature of the downloaded file\nTraceback")
            << signature.value_or("(none)");
        // The child's changes to memory are lost with it, but those on disk remain, so the parent
        // can check the clean-up here.
        EXPECT_FALSE(fs::exists(resources_dir)) << "the fatal exit cleans up";
    }
}

// `path` as a death test's pattern that matches it literally (Windows paths hold "\\").
std::string as_pattern(const fs::path& path) {
    std::string pattern;
    for (char c : path.string()) {
        // Backslash and dot have a meaning in a pattern: "notes.txt" becomes "notes\.txt", so the
        // dot no longer matches any character.
        if (c == '\\' || c == '.') pattern += '\\';
        pattern += c;
    }
    return pattern;
}

TEST_F(ManifestTest, UnreadableFileFactsEndTheProcess) {
    ResourceManagement resources;
    write_file("notes.txt", "not an executable");
    EXPECT_EXIT(
        {
            updater_log().add_handler(std::make_unique<testing::StderrHandler>());
            resources.get_exe_version("notes.txt");
        },
        ::testing::ExitedWithCode(1),
        "\\[ERROR\\] Failed to check file version: '" + as_pattern(dir_ / "notes.txt") + "'");
    EXPECT_EXIT(
        {
            updater_log().add_handler(std::make_unique<testing::StderrHandler>());
            resources.get_size_file("missing.exe");
        },
        ::testing::ExitedWithCode(1),
        "\\[ERROR\\] Failed to get file size: '" + as_pattern(dir_ / "missing.exe") + "'");

    // "not an executable" has 17 characters and is written without a line break. The success
    // record names the file as it was passed, unlike the failure messages above.
    EXPECT_EQ(resources.get_size_file("notes.txt"), 17);
    EXPECT_TRUE(logged("[DEBUG] Downloaded file size 'notes.txt': 17"));
}

}  // namespace
}  // namespace korvane
