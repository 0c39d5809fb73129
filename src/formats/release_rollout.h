// The signed facts of a staged rollout and of a channel, carried by extension lines of a release
// record of the second format:
//
//   +rollout start=<YYYY-MM-DDTHH:MM:SSZ> hours=<1..8760>[ hold=<0..100>][ now=follow]
//   +previous.exe <version> <size> <sha256> <signature> <path>
//   +previous.archive <size> <sha256> <signature> <path>
//   !channel <name>
//
// The share of installations offered the release grows from 0 at `start` to 100 % after
// `hours`, frozen at `hold` percent when the publisher holds it; `now=follow` makes checks that a
// person asked for follow the rollout too. The installations outside the share are offered the
// previous release the record names (its facts, its per-file signatures and its paths). A record
// of a channel names it as a critical line, so that an updater that does not know channels
// refuses it; a record without one is of the stable channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/release_record.h"

namespace korvane {

inline constexpr const char* rollout_extension = "rollout";
inline constexpr const char* previous_exe_extension = "previous.exe";
inline constexpr const char* previous_archive_extension = "previous.archive";
inline constexpr const char* channel_extension = "channel";
inline constexpr const char* stable_channel = "stable";
inline constexpr std::int64_t rollout_max_hours = 8760;

struct Rollout {
    std::int64_t start = 0;  // seconds since 1970
    std::int64_t hours = 0;
    std::optional<unsigned> hold_percent;
    bool user_checks_follow = false;
    bool operator==(const Rollout&) const = default;
};

// A file of the previous release: its facts, its per-file signature (hexadecimal) and its path.
struct PreviousFile {
    ReleaseFile facts;
    std::string signature;
    std::string path;
    bool operator==(const PreviousFile&) const = default;
};

struct PreviousRelease {
    PreviousFile exe;
    std::optional<PreviousFile> archive;
    bool operator==(const PreviousRelease&) const = default;
};

// The rollout of `record`, none without one. Throws RecordFormatError for a malformed or
// repeated line.
std::optional<Rollout> read_rollout(const ReleaseRecord& record);

// The previous release `record` names; `exe_name` and `archive_name` are the names of the files
// (the previous files have the same names). None without one. Throws RecordFormatError.
std::optional<PreviousRelease> read_previous_release(const ReleaseRecord& record,
                                                     const std::string& exe_name,
                                                     const std::string& archive_name);

// The record's channel: "stable" without a channel line. Throws RecordFormatError.
std::string read_channel(const ReleaseRecord& record);

// A channel's name: 1 to 32 bytes of a-z, 0-9 and '-'.
bool is_channel_name(const std::string& name);

// The share of installations the rollout offers the release to at `now`, from 0 to 1.
double rollout_share(const Rollout& rollout, std::int64_t now);

// The extension lines that write `rollout` and `previous`, for the publisher.
RecordExtension rollout_line(const Rollout& rollout);
std::vector<RecordExtension> previous_lines(const PreviousRelease& previous);

}  // namespace korvane
