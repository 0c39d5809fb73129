// Fernet tokens and the protected settings of updater.json: the byte layout against tokens made by
// the reference algorithm, the checks on decryption, and the process-ending failures.
#include "crypto/fernet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "about.h"
#include "configs.h"
#include "logger.h"
#include "support/log_capture.h"
#include "support/updater_directory.h"
#include "sys_manager.h"

namespace korvane {
namespace {

// Key bytes 0..31 and IV bytes 0xa0..0xaf; every token below was made with them by the reference
// implementation (its encryption from explicit parts, or hand-built and signed where noted).
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

Fernet::Iv fixed_iv() {
    Fernet::Iv iv{};
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<unsigned char>(0xa0 + i);
    return iv;
}

TEST(FernetTest, MatchesReferenceTokensByteForByte) {
    struct Case {
        const char* plain;
        std::uint64_t timestamp;
        const char* token;
    } cases[] = {
        {"ftp://\xc3\x9cser@host/p\xc3\xa4th", 1700000000,
         "gAAAAABlU_EAoKGio6SlpqeoqaqrrK2urxtlGJoGorzwPhFOQjQELqD-"
         "dsBInZfn43Cz1Vxm3p9RHRqGld77CxlWS8"
         "oN8uoC-zvI8ZofvOFGMW4JMRnSPbU="},
        // The epoch and the largest timestamp: tokens never expire, in the past or the future.
        {"", 0,
         "gAAAAAAAAAAAoKGio6SlpqeoqaqrrK2ur9O7erZFnrP5QdmHcSLL6VGj9WyyXqYJf6vX7hHwChyrtFAiNdsHoS_"
         "FUHfww2vunA=="},
        {"0123456789abcdef", 0xFFFFFFFFFFFFFFFFull,
         "gP__________oKGio6SlpqeoqaqrrK2urynNqNPaVpvoj53cifbv3U7vIS3mPVH4s4-IuMvWgTxTMdaPE_"
         "djooafMxx4MCny1r0NmZzN80Zikbiz333YQPk="},
    };
    const Fernet fernet(kKey);
    for (const auto& c : cases) {
        EXPECT_EQ(fernet.encrypt_at(c.plain, c.timestamp, fixed_iv()), c.token) << c.plain;
        EXPECT_EQ(fernet.decrypt(c.token), c.plain) << c.token;
    }
}

TEST(FernetTest, FreshTokensDifferCarryTheTimeAndHaveTheDocumentedLength) {
    const Fernet fernet(kKey);
    struct Case {
        std::string plain;
        std::size_t length;
    } cases[] = {
        {"", 100},
        {"fifteen bytes!!", 100},
        {"sixteen bytes!!!", 120},
        {std::string(31, 'x'), 120},
        {"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f", 120},  // 8 letters
        {std::string(32, 'x'), 140},
    };
    for (const auto& c : cases) {
        const auto before = std::chrono::system_clock::now();
        const std::string first = fernet.encrypt(c.plain);
        const std::string second = fernet.encrypt(c.plain);
        EXPECT_NE(first, second) << "the IV must be fresh for every token";
        EXPECT_EQ(first.size(), c.length) << c.plain;
        EXPECT_EQ(fernet.decrypt(first), c.plain);
        EXPECT_EQ(fernet.decrypt(second), c.plain);

        const std::string raw = urlsafe_b64decode(first);
        std::uint64_t stamp = 0;
        for (int k = 1; k <= 8; ++k) stamp = (stamp << 8) | static_cast<unsigned char>(raw[k]);
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
        EXPECT_GE(stamp, static_cast<std::uint64_t>(now));
        EXPECT_LE(stamp, static_cast<std::uint64_t>(now) + 5);
    }
}

TEST(FernetTest, AnyAlteredByteIsRejected) {
    const Fernet fernet(kKey);
    const std::string raw = urlsafe_b64decode(fernet.encrypt("secret value"));
    for (std::size_t i = 0; i < raw.size(); ++i) {
        std::string altered = raw;
        altered[i] = static_cast<char>(altered[i] ^ 0x01);
        EXPECT_THROW(fernet.decrypt(urlsafe_b64encode(altered)), InvalidToken) << "byte " << i;
    }
    EXPECT_THROW(fernet.decrypt(urlsafe_b64encode(raw.substr(0, raw.size() - 1))), InvalidToken);
    EXPECT_THROW(fernet.decrypt(urlsafe_b64encode(raw + "x")), InvalidToken);
}

TEST(FernetTest, AnotherKeyIsRejected) {
    const std::string token = Fernet(kKey).encrypt("secret value");
    // Same encryption half, different signing half; then a wholly different key.
    EXPECT_THROW(Fernet("AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=").decrypt(token),
                 InvalidToken);
    EXPECT_THROW(Fernet("_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-8=").decrypt(token),
                 InvalidToken);
}

// Tokens signed correctly under kKey whose content still fails a later check.
TEST(FernetTest, SignedTokensWithBadContentAreRejected) {
    const Fernet fernet(kKey);
    const char* tokens[] = {
        // version byte 0x81
        "gQAAAABlU_EAoKGio6SlpqeoqaqrrK2ur9snsIPa0SZpkObOH4osOQgBhvoizxDPdMrK6btTEGz7EKmc16pkYxtio4"
        "bF4OtbQw==",
        // plain bytes ff fe fd
        "gAAAAABlU_EAoKGio6SlpqeoqaqrrK2ur4LZPkNqdTTH_cj_-jFjLlHfYrmkjA1gO_9NmzerSM458q8cEA0k5eaE8X"
        "4C1cNj_g==",
        // plain bytes "x" followed by an encoded surrogate
        "gAAAAABlU_EAoKGio6SlpqeoqaqrrK2urzgBlRmQM8xpSCn-w90Qzw3CVpHnRH4MTUB1ejyPiu5Y2dEZ_"
        "xvQ0lB7NLjIGrrMXw==",
        // a block whose last byte is no PKCS#7 padding
        "gAAAAABlU_EAoKGio6SlpqeoqaqrrK2ur57n-mQK7M0XXdKsva0Br5voM_43J20ShccIETtsPTDtbc8unsAe2fy8iA"
        "mmfOmMzQ==",
        // 15 bytes of ciphertext
        "gAAAAABlU_EAoKGio6SlpqeoqaqrrK2ur0FBQUFBQUFBQUFBQUFBQSzGwg7vTW3ylsjBD2S1VggKkndC4XbobhbnbE"
        "dyiWh5",
        // no ciphertext at all
        "gAAAAABlU_EAoKGio6SlpqeoqaqrrK2ur614kCNeOIJC8hMkIPzfcSA8vvRWcQLtLI7RrODbLBuU",
    };
    for (const char* token : tokens) EXPECT_THROW(fernet.decrypt(token), InvalidToken) << token;
    // The same construction with valid content decrypts, so the cases above fail for their flaw.
    EXPECT_EQ(fernet.decrypt("gAAAAABlU_EAoKGio6SlpqeoqaqrrK2ur4NOc67Q9jdtFlNwyvTRiJUKtefzkANp_"
                             "YvRHvneTVirokGf3TY2c_2kdLs6g2dkPg=="),
              "ok");
}

TEST(FernetTest, TokenTextMustBeStrictUrlSafeBase64) {
    const Fernet fernet(kKey);
    const std::string good =
        "gAAAAABlU_EAoKGio6SlpqeoqaqrrK2ur4NOc67Q9jdtFlNwyvTRiJUKtefzkANp_"
        "YvRHvneTVirokGf3TY2c_2kdLs6g2dkPg==";
    ASSERT_EQ(fernet.decrypt(good), "ok");
    std::string standard_alphabet = good;
    for (char& c : standard_alphabet) c = c == '_' ? '/' : c == '-' ? '+' : c;
    const std::string bad[] = {
        "",
        "not a token",
        "secret",
        good.substr(0, good.size() - 2),           // padding dropped
        good + "==",                               // padding added
        good.substr(0, 8) + "=" + good.substr(9),  // padding inside
        good + "\n",                               // trailing line break
        " " + good,                                // leading blank
        standard_alphabet,                         // "+" and "/" instead of "-" and "_"
        good.substr(0, good.size() - 3) + "h==",   // same bytes, unused bits not zero
    };
    for (const auto& text : bad) EXPECT_THROW(fernet.decrypt(text), InvalidToken) << text;
}

TEST(FernetTest, Base64MatchesTheStandardVectors) {
    struct Case {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "-_8="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(urlsafe_b64encode(c.bytes), c.text);
        EXPECT_EQ(urlsafe_b64decode(c.text), c.bytes) << c.text;
    }
}

TEST(FernetTest, KeyMustBeUrlSafeBase64OfThirtyTwoBytes) {
    const char* bad[] = {
        "",
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",     // padding missing
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",    // 31 bytes
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",    // 33 bytes
        "+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/8=",    // standard alphabet
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n",  // line break
    };
    for (const char* key : bad) EXPECT_THROW(Fernet{key}, InvalidFernetKey) << key;
    EXPECT_NO_THROW(Fernet{kKey});
}

TEST(FernetTest, EncryptionRefusesTextThatIsNotUtf8) {
    EXPECT_THROW(Fernet(kKey).encrypt("\xff"), KorvaneError);
    EXPECT_THROW(Fernet(kKey).encrypt("\xc3"), KorvaneError);
}

// ---- the settings operations of the worker objects ------------------------------------

// A scratch updater directory with the default configuration as the working directory.
class ProtectedSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(dir_ / "updater.json", std::ios::binary) << render_json_file(config_data());
    }

    // A resources directory for the clean-up of the fatal exit to remove, or to leave alone.
    std::filesystem::path make_resources() {
        std::filesystem::create_directories(dir_ / "_resources");
        std::ofstream(dir_ / "_resources" / "manifest.json") << "{}";
        return dir_ / "_resources";
    }

    testing::UpdaterDirectory updater_directory_{"protected"};
    const std::filesystem::path dir_ = updater_directory_.path();
};

TEST_F(ProtectedSettingsTest, TokensRoundTripThroughTheDeploymentKey) {
    ResourceManagement resources;
    const std::string plain = "p\xc3\xa4ss w\xc3\xb6rd \xe2\x82\xac";
    const Json token = resources.encrypt_data(plain);
    ASSERT_TRUE(token.is_string());
    EXPECT_EQ(token.get<std::string>().rfind("gAAAAA", 0), 0u);
    EXPECT_EQ(resources.decrypt_data(&token), plain);
    EXPECT_EQ(Fernet(ResourceManagement::crypto_key()).decrypt(token.get<std::string>()), plain);
}

TEST_F(ProtectedSettingsTest, DecryptionFailuresEndTheProcess) {
    ResourceManagement resources;
    const std::string good = resources.encrypt_data("user");
    std::string altered = good;
    altered[20] = altered[20] == 'A' ? 'B' : 'A';
    const Json values[] = {
        Json("user"),                        // plain text while switched on
        Json(42),                            // not text
        Json(nullptr),                       // null
        Json(Fernet(kKey).encrypt("user")),  // another key
        Json(altered),                       // altered
    };
    for (const auto& value : values) {
        const auto resources_dir = make_resources();
        EXPECT_EXIT(
            {
                updater_log().add_handler(std::make_unique<testing::StderrHandler>());
                resources.decrypt_data(&value);
            },
            ::testing::ExitedWithCode(1), "\\[ERROR\\] Server authentication failed")
            << value.dump();
        EXPECT_FALSE(std::filesystem::exists(resources_dir)) << "the fatal exit cleans up";
    }
    EXPECT_EXIT(
        {
            updater_log().add_handler(std::make_unique<testing::StderrHandler>());
            resources.decrypt_data(nullptr);
        },
        ::testing::ExitedWithCode(1), "\\[ERROR\\] Server authentication failed");
}

TEST_F(ProtectedSettingsTest, EncryptionFailureEndsTheProcessAndLeavesTheFileAlone) {
    ResourceManagement resources;
    const auto resources_dir = make_resources();
    EXPECT_EXIT(
        {
            updater_log().add_handler(std::make_unique<testing::StderrHandler>());
            resources.save_ftp_config(std::string("host"), std::string("user"),
                                      std::string("bad \xff byte"));
        },
        ::testing::ExitedWithCode(1), "\\[ERROR\\] Failed to encrypt data");
    EXPECT_EQ(read_config_file("updater.json"), config_data());
    EXPECT_TRUE(std::filesystem::exists(resources_dir)) << "no clean-up after a failed encryption";
}

}  // namespace
}  // namespace korvane
