// The options of --mkey, shared by the manifest's writer and the release record's signing.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvane {

// The options of --mkey beyond its key: the release record's sequence (default: the signing
// time in seconds since 1970) and expiry, the keys that sign the record instead of the --mkey key,
// and a key rotation step to write instead of a manifest (--rotate with the new public keys,
// --threshold, --revoke). Values as given on the command line.
struct PublishOptions {
    std::optional<std::string> sequence;
    std::optional<std::string> expires;
    std::vector<std::string> record_keys;
    std::optional<std::string> rotate;
    std::optional<std::string> threshold;
    std::optional<std::string> revoke;
    // --out DIR: the whole publication is written into DIR (see write_publication).
    std::optional<std::string> out;
    // --record-formats: "1,2" (the default) writes the release record in both formats, "2" only
    // in the second, once no updater that reads only the first is left.
    std::optional<std::string> record_formats;
    // --channel NAME: a release of that channel, in manifest.<NAME>.json; none: stable.
    std::optional<std::string> channel;
    // A staged rollout: --rollout-hours H over which the share grows from 0 to 100 %, from
    // --rollout-start (a UTC time or date; now without it), held at --rollout-hold percent;
    // --rollout-strict makes checks a person asked for follow it too.
    std::optional<std::string> rollout_hours;
    std::optional<std::string> rollout_start;
    std::optional<std::string> rollout_hold;
    bool rollout_strict = false;
    // The release facts signed into the record: --notes FILE (UTF-8 text), --critical and
    // --minimum VERSION (formats/release_facts.h).
    std::optional<std::string> notes;
    bool critical = false;
    std::optional<std::string> minimum;
    // --dry-run: what would be signed and written is shown, nothing is written.
    bool dry_run = false;
    // --delta-from EARLIER, as often as given: the folders of earlier builds to patch from.
    std::vector<std::string> delta_from;
};

// The publisher's file of key rotation steps, beside manifest.json; --mkey puts its steps into
// every manifest.
inline constexpr const char* key_rotation_file = "key_rotation.txt";

}  // namespace korvane
