// Fixed file versions as text: what reads as a version and how two versions order.
#include "formats/file_version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvane {
namespace {

TEST(FileVersionTest, OnlyFourNumbersOfAtMost65535AreAVersion) {
    struct Case {
        const char* text;
        // nullopt marks a text that parse_file_version must refuse by throwing KorvaneError; there
        // is no fallback value such as 0.0.0.0.
        std::optional<FileVersion> expected;
    } cases[] = {
        {"1.2.0.15", FileVersion{1, 2, 0, 15}},
        {"0.0.0.0", FileVersion{0, 0, 0, 0}},
        {"65535.65535.65535.65535", FileVersion{65535, 65535, 65535, 65535}},
        {"01.002.0.7", FileVersion{1, 2, 0, 7}},
        {"65536.0.0.0", std::nullopt},
        {"99999.0.0.0", std::nullopt},
        {"100000.0.0.0", std::nullopt},
        {"1.2", std::nullopt},
        {"2", std::nullopt},
        {"1.2.3", std::nullopt},
        {"2.0.0.0.0.0", std::nullopt},
        {"1.2.3.", std::nullopt},
        {".1.2.3", std::nullopt},
        {"1..2.3", std::nullopt},
        {"1.2.3.-4", std::nullopt},
        {"1.2.3.+4", std::nullopt},
        {"1.2.3. 4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"1.x.3.4", std::nullopt},
        {"", std::nullopt},
        {"None", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.expected) {
            EXPECT_EQ(parse_file_version(c.text), *c.expected);
        } else {
            EXPECT_THROW(parse_file_version(c.text), KorvaneError);
        }
    }
}

TEST(FileVersionTest, NewerIsDecidedNumberByNumberFromTheLeft) {
    struct Case {
        const char* candidate;
        const char* installed;
        bool newer;
    } cases[] = {
        {"1.2.10.0", "1.2.3.4", true},                                 // numbers, not text
        {"1.9.9.9", "2.0.0.0", false},                                 // decided at the first part
        {"2.0.0.0", "1.9.9.9", true},  {"1.2.3.4", "1.2.3.4", false},  // equal is no update
        {"1.2.3.5", "1.2.3.4", true},                                  // the last part counts too
        {"1.2.3.3", "1.2.3.4", false}, {"65535.0.0.0", "65534.65535.65535.65535", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.candidate) + " against " + c.installed);
        // The candidate goes first and the installed version second; swapping them would invert
        // every row except the equal pair, which is false either way.
        EXPECT_EQ(
            is_newer_version(parse_file_version(c.candidate), parse_file_version(c.installed)),
            c.newer);
    }
}

}  // namespace
}  // namespace korvane
