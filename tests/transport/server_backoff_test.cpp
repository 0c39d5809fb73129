// The times a server's pause names, and the windows and draws of the "spread" retry policy.
#include "transport/server_backoff.h"

#include <gtest/gtest.h>

#include <set>

#include "transport/retry_pause.h"

namespace korvane {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// 2027-01-02 15:00:00 UTC.
const WallClock::time_point kNow = WallClock::from_time_t(1798902000);

TEST(ServerBackoffTest, RetryAfterValues) {
    const struct {
        const char* value;
        std::optional<WallClock::duration> after_now;
    } cases[] = {
        {"120", seconds(120)},
        {" 30 ", seconds(30)},
        {"999999", hours(24)},  // held to a day
        {"99999999999999999999999", hours(24)},
        {"Sat, 02 Jan 2027 15:10:00 GMT", seconds(600)},
        {"Sun, 01 Jan 2040 00:00:00 GMT", hours(24)},
        // Nothing to obey: unreadable, not after now, or empty.
        {"0", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"-5", std::nullopt},
        {"12abc", std::nullopt},
        {"1.5", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto until = retry_after_until(c.value, kNow);
        if (!c.after_now) {
            EXPECT_FALSE(until.has_value()) << c.value;
        } else {
            ASSERT_TRUE(until.has_value()) << c.value;
            EXPECT_EQ(*until - kNow, *c.after_now) << c.value;
        }
    }
}

TEST(ServerBackoffTest, FtpReply421Times) {
    const struct {
        const char* reply;
        WallClock::duration after_now;
    } cases[] = {
        {"421 Too many connections", kFtpBackoffWithoutTime},
        {"421 Too busy, try again in 300 seconds", seconds(300)},
        {"421 Come back in 5 min", seconds(300)},
        {"421 Wait 90s", seconds(90)},
        {"421 Closing after 10 users", kFtpBackoffWithoutTime},
        {"421 Wait 999999 sec", hours(24)},
        {"421 Wait 99999 minutes", hours(24)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ftp_421_until(c.reply, kNow) - kNow, c.after_now) << c.reply;
}

TEST(ServerBackoffTest, TimesAreNamedInUtcRoundedUp) {
    EXPECT_EQ(backoff_time_text(kNow), "2027-01-02 15:00:00 UTC");
    EXPECT_EQ(backoff_time_text(kNow + std::chrono::milliseconds(1)), "2027-01-02 15:00:01 UTC");
    EXPECT_EQ(backoff_time_text(WallClock::from_time_t(0)), "1970-01-01 00:00:00 UTC");
}

TEST(RetryPauseTest, WindowsDoubleUpToEightTimesTheTimeout) {
    const struct {
        long long timeout, retry;
        double window;
    } cases[] = {
        {10, 1, 10}, {10, 2, 20}, {10, 3, 40}, {10, 4, 80},
        {10, 9, 80}, {1, 0, 1},   {0, 3, 0},   {-5, 1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spread_window_seconds(c.timeout, c.retry), c.window)
            << c.timeout << " " << c.retry;
    }
}

TEST(RetryPauseTest, DrawsFallWithinTheWindowAndSpreadOverIt) {
    SpreadPauses pauses(42);
    std::set<int> tenths;
    for (int i = 0; i < 2000; ++i) {
        const double pause = pauses.draw(10.0);
        ASSERT_GE(pause, 0.0);
        ASSERT_LE(pause, 10.0);
        tenths.insert(static_cast<int>(pause));
    }
    // Every second of the window is drawn from, so that a herd does not come back together.
    EXPECT_EQ(tenths.size(), 11u);
    EXPECT_EQ(pauses.draw(0.0), 0.0);
    // Two processes seeded afresh do not draw the same pauses.
    SpreadPauses first, second;
    int same = 0;
    for (int i = 0; i < 20; ++i) same += first.draw(100.0) == second.draw(100.0);
    EXPECT_LT(same, 5);
}

}  // namespace
}  // namespace korvane
