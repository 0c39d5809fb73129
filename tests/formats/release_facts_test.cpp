// The release facts' extension lines: the notes' encoding both ways and the strict reading.
#include "formats/release_facts.h"

#include <gtest/gtest.h>

#include "formats/release_record.h"

namespace korvane {
namespace {

TEST(ReleaseFactsTest, NotesRoundTripThroughTheirEncoding) {
    const struct {
        std::string text;
        std::string value;
    } cases[] = {
        {"", ""},
        {"Fixes", "Fixes"},
        {"Two words", "Two%20words"},
        {"100% \"quoted\"", "100%25%20\"quoted\""},
        {"Zwei\r\nZeilen\tund ü", "Zwei%0D%0AZeilen%09und%20%C3%BC"},
        {"日本", "%E6%97%A5%E6%9C%AC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_release_notes(c.text), c.value) << c.text;
        EXPECT_EQ(decode_release_notes(c.value), c.text) << c.value;
    }
    const std::string longest(release_notes_max_bytes, 'a');
    EXPECT_EQ(decode_release_notes(encode_release_notes(longest)), longest);
}

TEST(ReleaseFactsTest, NotesOnlyInTheirOwnEncodingAreRead) {
    for (const std::string value : {
             "50%",       // an escape cut off
             "%4",        //
             "%zz",       // not hexadecimal
             "%c3%bc",    // lower-case digits are not the written form
             "%41",       // "A" is written as it is
             "a b",       // a space as it is
             "\xc3\xbc",  // a byte outside printable ASCII as it is
             "%C3",       // not UTF-8 once decoded
             "%01",       // a control character
             "%7F",       //
         }) {
        EXPECT_THROW(decode_release_notes(value), RecordFormatError) << value;
    }
    EXPECT_THROW(encode_release_notes(std::string(release_notes_max_bytes + 1, 'a')),
                 RecordFormatError);
    EXPECT_THROW(encode_release_notes("\xff"), RecordFormatError);
    EXPECT_THROW(encode_release_notes("bell\a"), RecordFormatError);
}

TEST(ReleaseFactsTest, FactsAreWrittenAndReadBack) {
    const ReleaseFacts facts{"Notes: \"ü\"", true, "1.2.0.15"};
    ReleaseFacts read;
    for (const auto& [name, value] : release_fact_lines(facts)) {
        EXPECT_TRUE(read_release_fact(read, name, value, false)) << name;
    }
    EXPECT_EQ(read, facts);
    EXPECT_FALSE(read_release_fact(read, "channel", "beta", false));
    EXPECT_TRUE(release_fact_lines(ReleaseFacts{}).empty());
}

TEST(ReleaseFactsTest, MalformedFactsRefuseTheRecord) {
    const struct {
        std::string name;
        std::string value;
        bool critical;
    } cases[] = {
        {"critical", "yes", false},
        {"critical", "", true},  // a release fact is never a critical line
        {"minimum-version", "1.2.3", false},
        {"minimum-version", "01.2.3.4", false},
        {"minimum-version", "1.2.3.65536", false},
        {"minimum-version", "", false},
        {"notes", "%", false},
    };
    for (const auto& c : cases) {
        ReleaseFacts facts;
        EXPECT_THROW(read_release_fact(facts, c.name, c.value, c.critical), RecordFormatError)
            << c.name << " " << c.value;
    }
    ReleaseFacts twice;
    read_release_fact(twice, "minimum-version", "1.0.0.0", false);
    EXPECT_THROW(read_release_fact(twice, "minimum-version", "1.0.0.0", false), RecordFormatError);
    EXPECT_THROW(release_fact_lines(ReleaseFacts{std::nullopt, false, "1.2"}), RecordFormatError);
}

}  // namespace
}  // namespace korvane
