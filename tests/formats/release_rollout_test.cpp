// The rollout, previous-release and channel lines of a release record: what reads, what is
// refused, and the share a rollout gives at a time.
#include "formats/release_rollout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

// The record holds nothing but a format and the given lines in their order, so a repeated line
// reaches the readers as it stands.
ReleaseRecord with(std::vector<RecordExtension> extensions) {
    ReleaseRecord record;
    record.format = 2;
    record.extensions = std::move(extensions);
    return record;
}

TEST(ReleaseRolloutTest, RolloutLinesReadBackAndRefuseTheRest) {
    // The start is in Unix seconds: 1893456000 is midnight UTC on 1 January 2030, the time the
    // expected line spells out.
    const Rollout written{1893456000, 120, 25u, true};
    EXPECT_EQ(rollout_line(written).value,
              "start=2030-01-01T00:00:00Z hours=120 hold=25 now=follow");
    EXPECT_EQ(read_rollout(with({rollout_line(written)})), written);
    EXPECT_FALSE(read_rollout(with({})));
    // In order: no fields at all, a missing start, missing hours, zero hours, one hour over 365
    // days (365 * 24 = 8760), a hold above 100 percent, a key given twice, a start without its
    // time, an unknown value for now, and a doubled space.
    const char* refused[] = {
        "",
        "hours=120",
        "start=2030-01-01T00:00:00Z",
        "start=2030-01-01T00:00:00Z hours=0",
        "start=2030-01-01T00:00:00Z hours=8761",
        "start=2030-01-01T00:00:00Z hours=12 hold=101",
        "start=2030-01-01T00:00:00Z hours=12 hours=13",
        "start=2030-01-01 hours=12",
        "start=2030-01-01T00:00:00Z hours=12 now=ignore",
        "start=2030-01-01T00:00:00Z  hours=12",
    };
    for (const char* value : refused) {
        EXPECT_THROW(read_rollout(with({{"rollout", value, false}})), RecordFormatError) << value;
    }
    // Two rollout lines are refused even when they are identical and each reads well alone;
    // neither the first nor the last wins.
    EXPECT_THROW(read_rollout(with({rollout_line(written), rollout_line(written)})),
                 RecordFormatError);
}

TEST(ReleaseRolloutTest, ShareGrowsFromStartToEndAndStopsAtTheHold) {
    // The rollout starts at second 1000 and lasts 10 hours, or 36000 seconds. Five hours in, the
    // share is 18000 / 36000 = 0.5; before the start it stays 0 and after the end it stays 1.
    Rollout rollout{1000, 10, std::nullopt, false};
    EXPECT_EQ(rollout_share(rollout, 0), 0.0);
    EXPECT_EQ(rollout_share(rollout, 1000), 0.0);
    EXPECT_DOUBLE_EQ(rollout_share(rollout, 1000 + 5 * 3600), 0.5);
    EXPECT_EQ(rollout_share(rollout, 1000 + 10 * 3600), 1.0);
    EXPECT_EQ(rollout_share(rollout, 1000 + 99 * 3600), 1.0);
    // The hold is a ceiling, not a scale: after 99 hours it cuts the share from 1 to 0.2, but one
    // hour in, 3600 / 36000 = 0.1 is below it and stays as it is.
    rollout.hold_percent = 20;
    EXPECT_DOUBLE_EQ(rollout_share(rollout, 1000 + 99 * 3600), 0.2);
    EXPECT_DOUBLE_EQ(rollout_share(rollout, 1000 + 3600), 0.1);
}

TEST(ReleaseRolloutTest, PreviousReleaseAndChannel) {
    const std::string digest(64, 'a'), signature(128, 'b');
    PreviousRelease previous{{{"app.exe", "1.2.3.4", 10, digest}, signature, "files/a/app.exe"},
                             PreviousFile{{"app.zip", "", 5, digest}, signature, "f/app.zip"}};
    const auto read = read_previous_release(with(previous_lines(previous)), "app.exe", "app.zip");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, previous);
    // A version of three parts, a path that climbs out of its folder, a signature of 126
    // characters in place of 128, and a size with a leading zero.
    const std::string bad[] = {
        "1.2.3 10 " + digest + " " + signature + " files/app.exe",
        "1.2.3.4 10 " + digest + " " + signature + " ../app.exe",
        "1.2.3.4 10 " + digest + " " + signature.substr(2) + " files/app.exe",
        "1.2.3.4 010 " + digest + " " + signature + " files/app.exe",
    };
    for (const auto& value : bad) {
        EXPECT_THROW(
            read_previous_release(with({{"previous.exe", value, false}}), "app.exe", "app.zip"),
            RecordFormatError)
            << value;
    }
    // The second line does not stand alone: without the first one the record is refused, not read
    // as having no previous release.
    EXPECT_THROW(read_previous_release(with({previous_lines(previous)[1]}), "app.exe", "app.zip"),
                 RecordFormatError);

    EXPECT_EQ(read_channel(with({})), "stable");
    EXPECT_EQ(read_channel(with({{"channel", "beta-2", true}})), "beta-2");
    // Without a line the channel is "stable", so a line that says so is refused too. The others
    // fail on the false flag and on the capital letter.
    for (const RecordExtension& line :
         {RecordExtension{"channel", "beta", false}, RecordExtension{"channel", "Beta", true},
          RecordExtension{"channel", "stable", true}}) {
        EXPECT_THROW(read_channel(with({line})), RecordFormatError) << line.value;
    }
}

}  // namespace
}  // namespace korvane
