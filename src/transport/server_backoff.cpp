// Reading the times of Retry-After values and FTP replies 421.
#include "transport/server_backoff.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace korvane {
namespace {

WallClock::time_point held_to_longest(WallClock::time_point until, WallClock::time_point now) {
    return std::min(until, now + kLongestBackoff);
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
}

// Seconds of a decimal text, held to a day and more so that it cannot overflow.
long long bounded_seconds(std::string_view digits) {
    // The bound is 86401, one second past the cap, so a longer wait still reads as too long when
    // held_to_longest cuts it. Clamping after every digit keeps the product at 864019 or less,
    // however many digits come: "100000" climbs to 10000, then stops at 86401.
    long long seconds = 0;
    const long long bound = std::chrono::seconds(kLongestBackoff).count() + 1;
    for (char c : digits) {
        seconds = std::min(bound, seconds * 10 + (c - '0'));
    }
    return seconds;
}

}  // namespace

std::optional<WallClock::time_point> retry_after_until(std::string_view value,
                                                       WallClock::time_point now) {
    value = trimmed(value);
    // Checked after trimming, so padding does not count towards the 64 characters.
    if (value.empty() || value.size() > 64) return std::nullopt;
    WallClock::time_point until;
    if (all_digits(value)) {
        until = now + std::chrono::seconds(bounded_seconds(value));
    } else {
        // An HTTP date; only text that reads as a date of its own, with a letter in it, counts.
        const std::string text(value);
        // Text such as "-30" or "1.5" is not all digits and would otherwise go to the date parser,
        // which accepts some purely numeric forms.
        if (std::none_of(text.begin(), text.end(),
                         [](char c) { return std::isalpha(static_cast<unsigned char>(c)); })) {
            return std::nullopt;
        }
        const time_t date = curl_getdate(text.c_str(), nullptr);
        // curl_getdate reports text it cannot read as -1.
        if (date == -1) return std::nullopt;
        until = WallClock::from_time_t(date);
    }
    // A value of "0" ends here too, since its moment equals now.
    if (until <= now) return std::nullopt;
    return held_to_longest(until, now);
}

// Walks the reply number by number and stops at the first one with a known unit. In "421 Too many
// users, retry in 5 min" the 421 is skipped for its position, then 5 with "min" gives five minutes
// from now.
WallClock::time_point ftp_421_until(std::string_view reply, WallClock::time_point now) {
    std::size_t i = 0;
    while (i < reply.size()) {
        if (!std::isdigit(static_cast<unsigned char>(reply[i]))) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < reply.size() && std::isdigit(static_cast<unsigned char>(reply[i]))) ++i;
        // The reply code itself is not a time.
        if (start == 0) continue;
        // The unit is read with its own index, so when the word is not a known unit the search
        // resumes right after the digits.
        std::size_t unit = i;
        while (unit < reply.size() && reply[unit] == ' ') ++unit;
        std::string word;
        while (unit < reply.size() && std::isalpha(static_cast<unsigned char>(reply[unit]))) {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(reply[unit++])));
        }
        const long long amount = bounded_seconds(reply.substr(start, i - start));
        // A lone "s" must match exactly, while "sec", "secs" and "seconds" share a prefix; a plain
        // prefix "s" would also take words like "slots".
        if (word == "s" || word.rfind("sec", 0) == 0) {
            return held_to_longest(now + std::chrono::seconds(amount), now);
        }
        if (word.rfind("min", 0) == 0) {
            // More than a day of minutes becomes 1441, which the cap then cuts to 24 hours.
            return held_to_longest(now + std::chrono::minutes(std::min(amount, 24LL * 60 + 1)),
                                   now);
        }
    }
    return now + kFtpBackoffWithoutTime;
}

std::string backoff_time_text(WallClock::time_point when) {
    using namespace std::chrono;
    // Whole seconds, rounded up: never a moment before the pause ends.
    const auto seconds = ceil<std::chrono::seconds>(when);
    // The day is rounded down, so the remainder is a time of day from 00:00:00 to 23:59:59.
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss time{seconds - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace korvane
