// A server's request to be left alone for a while: HTTP 429 or 503 with Retry-After (or
// X-Retry-After), FTP reply 421. Reading the time it names, and the failure that carries it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "support/errors.h"

namespace korvane {

using WallClock = std::chrono::system_clock;

// The longest pause a server can ask for; a later time is held to this.
inline constexpr std::chrono::hours kLongestBackoff{24};
// The pause an FTP reply 421 asks for when its text names no time.
inline constexpr std::chrono::seconds kFtpBackoffWithoutTime{60};

// The moment a Retry-After value names, seen at `now`: whole seconds (decimal digits only) or an
// HTTP date. None when it reads as neither or lies no later than `now`; held to `now` + 24 hours.
std::optional<WallClock::time_point> retry_after_until(std::string_view value,
                                                       WallClock::time_point now);

// The moment the text of an FTP reply 421 asks to be left alone until, seen at `now`: the first
// number followed by a unit of seconds or minutes ("try again in 300 seconds", "in 5 min"), else
// kFtpBackoffWithoutTime; held to `now` + 24 hours.
WallClock::time_point ftp_421_until(std::string_view reply, WallClock::time_point now);

// `when` as the log lines and messages name it: "2027-01-02 15:04:05 UTC".
std::string backoff_time_text(WallClock::time_point when);

// A server that refused with a request to wait: no further request may reach it before `until`.
// `reason` says what it answered ("status 503, Retry-After: 120", "reply 421 ...").
class ServerBackoffError : public KorvaneError {
  public:
    ServerBackoffError(const std::string& message, WallClock::time_point until, std::string reason)
        : KorvaneError(message), until(until), reason(std::move(reason)) {}
    WallClock::time_point until;
    std::string reason;
};

}  // namespace korvane
