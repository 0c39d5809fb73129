// What --mkey adds for release records: signers, sequence, expiry and the key rotation file.
#include "sys_manager_release.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <filesystem>

#include "about.h"
#include "configs.h"
#include "crypto/ed25519.h"
#include "crypto/trusted_keys.h"
#include "formats/json_text.h"
#include "formats/manifest_entry.h"
#include "formats/release_facts.h"
#include "logger.h"
#include "platform/files.h"
#include "support/hex_text.h"
#include "support/paths.h"
#include "support/unix_time.h"
#include "sys_manager_layout.h"

namespace korvane {
namespace {

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and empty text gives one empty item. The
// `<=` is what yields the empty item after a trailing comma, and std::min turns "no comma found"
// into the end of the text.
std::vector<std::string> comma_list(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

// The key id is computed from the public half of the key, so the caller supplies only the private
// key. The error names the option and leaves out the text given, because that text is private key
// material.
RecordSigner signer(const std::string& hex, const char* option) {
    const auto raw = from_hex(hex);
    if (!raw || raw->size() != ed25519_key_size) {
        throw KorvaneError(
            fmt::format("the key given with {} is not 64 hexadecimal digits", option));
    }
    RecordSigner result{ed25519_private_key(*raw), ""};
    result.key_id = key_id_of(ed25519_raw_public_key(result.key.get()));
    return result;
}

// Accepts digits only, from 1 to `max`. The exceptions thrown in the try block carry no text
// because the handler replaces them, along with the overflow error of std::stoull, by the one
// message that names the option and its range.
std::uint64_t whole_number(const std::string& text, const char* option, std::uint64_t max) {
    try {
        std::size_t used = 0;
        // std::stoull would accept leading blanks and a sign, and would turn "-1" into a huge
        // positive number, so the first character has to be a digit.
        if (text.empty() || text[0] < '0' || text[0] > '9') throw KorvaneError("");
        const unsigned long long value = std::stoull(text, &used);
        // `used` is the number of characters read, so "12x" is refused here: 2 of its 3 characters
        // were used.
        if (used != text.size() || value < 1 || value > max) throw KorvaneError("");
        return value;
    } catch (...) {
        throw KorvaneError(
            fmt::format("{} must be a whole number from 1 to {}, not '{}'", option, max, text));
    }
}

}  // namespace

// The --mkey key signs only when no record key is given. Otherwise it takes no part unless it is
// also among `record_keys`.
std::vector<RecordSigner> record_signers(const std::string& mkey,
                                         const std::vector<std::string>& record_keys) {
    std::vector<RecordSigner> signers;
    if (record_keys.empty()) {
        signers.push_back(signer(mkey, "--mkey"));
        return signers;
    }
    if (record_keys.size() > record_max_signatures) {
        throw KorvaneError(fmt::format("at most {} keys may sign a record", record_max_signatures));
    }
    for (const auto& hex : record_keys) {
        RecordSigner next = signer(hex, "--record-key");
        // Keys are compared by the id derived from them, not by the text typed, so a repeated key
        // is refused even if it is spelled differently.
        for (const auto& earlier : signers) {
            if (earlier.key_id == next.key_id) {
                throw KorvaneError(fmt::format("key {} is given twice", next.key_id));
            }
        }
        signers.push_back(std::move(next));
    }
    return signers;
}

// All signers sign the same bytes. The signatures come in the order of the signers, each with the
// id of the key that made it.
std::vector<RecordSignature> sign_statement(const std::vector<RecordSigner>& signers,
                                            const std::string& statement) {
    std::vector<RecordSignature> signatures;
    for (const auto& s : signers) {
        signatures.push_back({s.key_id, ed25519_sign(s.key.get(), statement)});
    }
    return signatures;
}

// An explicit --sequence is taken without looking at the folder. Otherwise the result is the
// current time or one above the published sequence, whichever is higher: at time 1000, a published
// 400 gives 1000, while 1000 gives 1001 and 5000 gives 5001.
std::uint64_t record_sequence(const PublishOptions& options, const std::string& output_folder) {
    // The limit is the highest signed 64-bit value although the sequence is held unsigned; the
    // check further down keeps the increment within it.
    constexpr auto kHighest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (options.sequence) return whole_number(*options.sequence, "--sequence", kHighest);
    const auto now = static_cast<std::uint64_t>(unix_seconds_now());
    const auto published = published_sequence(output_folder);
    // Strictly less: a second release within the same second finds its own time already published
    // and has to go one higher.
    if (!published || *published < now) return now;
    if (*published >= kHighest) {
        throw KorvaneError(fmt::format(
            "the release record in '{}' has sequence {}, the highest there is; give --sequence",
            output_folder, *published));
    }
    return *published + 1;
}

// Reads the records of both formats and returns the higher sequence. An empty result means that no
// floor is known, which record_sequence answers with the current time; failures give the same
// result and are logged only at debug level.
std::optional<std::uint64_t> published_sequence(const std::string& folder) {
    const std::string path =
        path_to_utf8(path_from_utf8(folder) / path_from_utf8(UpdaterLayout::manifest_name()));
    try {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path_from_utf8(path), ec))) return std::nullopt;
        const auto manifest = read_bounded_json_file(path, {manifest_max_bytes, 16});
        if (!manifest || !manifest->is_object()) return std::nullopt;
        std::optional<std::uint64_t> highest;
        for (const char* name : {release_record_member, release_record_2_member}) {
            const auto member = manifest->find(name);
            // Either record may be missing, as when the manifest was written in the second format
            // only.
            if (member == manifest->end() || !member->is_string()) continue;
            const std::string& text = member->get_ref<const std::string&>();
            const ReleaseRecord record = name == release_record_member
                                             ? parse_release_record(text)
                                             : parse_release_record_2(text);
            // The value_or(0) serves only the first record found. When neither member is present,
            // `highest` stays empty and does not become 0.
            highest = std::max(highest.value_or(0), record.sequence);
        }
        return highest;
    } catch (const std::exception& failure) {
        // An earlier manifest that cannot be read is written over; it sets no floor.
        updater_log().debug(
            fmt::format("No release record read from '{}': {}", path, failure.what()));
        return std::nullopt;
    }
}

// Also parses --rollout-start for release_extensions, so a change to the accepted forms affects
// both options. No value given is not an error; a value that cannot be parsed is.
std::optional<std::int64_t> record_expiry(const PublishOptions& options) {
    if (!options.expires) return std::nullopt;
    // Ten characters are taken as a date and completed to the start of that day: "2030-05-01"
    // becomes "2030-05-01T00:00:00Z", so a record with that expiry ends as the day begins, not at
    // its close.
    const std::string text =
        options.expires->size() == 10 ? *options.expires + "T00:00:00Z" : *options.expires;
    const auto seconds = parse_utc_time(text);
    if (!seconds) {
        throw KorvaneError(fmt::format(
            "--expires must be a UTC time written YYYY-MM-DDTHH:MM:SSZ or a date YYYY-MM-DD, not "
            "'{}'",
            *options.expires));
    }
    return seconds;
}

// Only the exact texts "1,2" and "2" are accepted; "1" alone or "2,1" throws.
bool writes_first_record_format(const PublishOptions& options) {
    if (!options.record_formats || *options.record_formats == "1,2") return true;
    if (*options.record_formats == "2") return false;
    throw KorvaneError(
        fmt::format("--record-formats takes \"1,2\" or \"2\", not '{}'", *options.record_formats));
}

// Naming the stable channel gives the same file name as naming no channel.
std::string published_manifest_name(const PublishOptions& options) {
    if (!options.channel || *options.channel == stable_channel) {
        return UpdaterLayout::manifest_name();
    }
    // The name becomes part of a file name, so it is checked before it is used for one.
    if (!is_channel_name(*options.channel)) {
        throw KorvaneError(
            fmt::format("--channel takes 1 to 32 of a-z, 0-9 and '-', not '{}'", *options.channel));
    }
    return UpdaterLayout::manifest_name(*options.channel);
}

namespace {

// The previous release for a rollout, from the manifest `out` publishes now.
std::optional<PreviousRelease> previous_release(const PublishOptions& options,
                                                const ReleaseRecord& record,
                                                const std::string& archive_name) {
    // An empty result does not stop the rollout: release_extensions then writes the rollout line
    // without the lines of a previous release.
    if (!options.out) {
        updater_log().warning(
            "The rollout names no previous release: without --out there is no publication to "
            "take it from; the installations outside the share are told there is no update");
        return std::nullopt;
    }
    // This has to be read before write_publication puts the new manifest under the same name, or
    // the new release would be found here as the earlier one.
    const std::string path = path_to_utf8(path_from_utf8(*options.out) /
                                          path_from_utf8(published_manifest_name(options)));
    std::error_code ec;
    // The first publication into a folder has no predecessor, so this case returns without a
    // warning.
    if (!fs::exists(path_from_utf8(path), ec)) return std::nullopt;
    const auto manifest = read_bounded_json_file(path, manifest_read_limits);
    const Json* member = manifest ? find_member(*manifest, {release_record_2_member}) : nullptr;
    if (!member || !member->is_string()) {
        updater_log().warning(fmt::format(
            "The rollout names no previous release: '{}' has no release record of the second "
            "format",
            absolute_path(path)));
        return std::nullopt;
    }
    const ReleaseRecord earlier = parse_release_record_2(member->get_ref<const std::string&>());
    // The same digest means that the same program is being published again, perhaps with other
    // rollout settings. Offering that record as the previous release would hand out the very
    // program being rolled out, so the answer is taken from what the earlier record holds.
    if (earlier.exe.sha256 == record.exe.sha256) {
        return read_previous_release(earlier, record.exe.name, archive_name);
    }
    // Signatures are looked up in the earlier manifest under the file's name; a missing one, or
    // one that is not text, becomes an empty string.
    const auto signature = [&](const std::string& name) {
        const Json* entry = find_member(*manifest, {name.c_str(), "signature"});
        return entry && entry->is_string() ? entry->get<std::string>() : std::string();
    };
    // The content paths are required because the new publication overwrites the fixed-name copies;
    // under its content path the earlier file remains available. An archive needs a path only when
    // the earlier release had one.
    if (!earlier.exe_path || (earlier.archive && !earlier.archive_path)) {
        updater_log().warning(fmt::format(
            "The rollout names no previous release: '{}' names no paths for its files (it was "
            "not written with --out)",
            absolute_path(path)));
        return std::nullopt;
    }
    PreviousRelease previous{{earlier.exe, signature(earlier.exe.name), *earlier.exe_path},
                             std::nullopt};
    // The check above has established that an archive comes with its path, so `archive_path` can
    // be dereferenced here.
    if (earlier.archive) {
        previous.archive =
            PreviousFile{*earlier.archive, signature(earlier.archive->name), *earlier.archive_path};
    }
    return previous;
}

}  // namespace

// The lines come in a fixed order: the channel, the rollout, then the previous release. Without a
// channel and a rollout the result is empty.
std::vector<RecordExtension> release_extensions(const PublishOptions& options,
                                                const ReleaseRecord& record,
                                                const std::string& archive_name) {
    std::vector<RecordExtension> lines;
    const std::string manifest_name = published_manifest_name(options);
    // The names differ only when a channel other than stable was given, so `options.channel` holds
    // a value in the line below.
    if (manifest_name != UpdaterLayout::manifest_name())
        lines.push_back({channel_extension, *options.channel, true});
    if (!options.rollout_hours) {
        // These options only modify a rollout, so giving one without --rollout-hours is an error
        // and is not silently ignored.
        if (options.rollout_start || options.rollout_hold || options.rollout_strict) {
            throw KorvaneError(
                "--rollout-start, --rollout-hold and --rollout-strict need --rollout-hours");
        }
        return lines;
    }
    Rollout rollout;
    rollout.hours = static_cast<std::int64_t>(
        whole_number(*options.rollout_hours, "--rollout-hours", rollout_max_hours));
    rollout.start = unix_seconds_now();
    if (options.rollout_start) {
        // A scratch set of options lets record_expiry parse the start time by its own rules. Its
        // error would speak of --expires, so it is caught and worded anew for --rollout-start.
        PublishOptions start;
        start.expires = options.rollout_start;
        try {
            rollout.start = *record_expiry(start);
        } catch (const KorvaneError&) {
            throw KorvaneError(fmt::format(
                "--rollout-start must be a UTC time written YYYY-MM-DDTHH:MM:SSZ or a date "
                "YYYY-MM-DD, not '{}'",
                *options.rollout_start));
        }
    }
    // "0" is handled apart because whole_number refuses values below 1, while a rollout may be
    // held at 0 percent. Other values must lie from 1 to 100.
    if (options.rollout_hold) {
        rollout.hold_percent =
            options.rollout_hold == "0"
                ? 0u
                : static_cast<unsigned>(whole_number(*options.rollout_hold, "--rollout-hold", 100));
    }
    rollout.user_checks_follow = options.rollout_strict;
    lines.push_back(rollout_line(rollout));
    if (const auto previous = previous_release(options, record, archive_name)) {
        for (auto& line : previous_lines(*previous)) lines.push_back(std::move(line));
        updater_log().info(fmt::format(
            "The installations outside the rollout's share are offered the previous release {}",
            previous->exe.facts.version));
    }
    return lines;
}

// Collects the facts first and turns them into lines in one call. A failure to read the notes and
// a failure to form the lines get different context, so the publisher can tell which input to
// correct.
std::vector<RecordExtension> release_fact_extensions(const PublishOptions& options) {
    ReleaseFacts facts;
    facts.critical = options.critical;
    facts.minimum_version = options.minimum;
    if (options.notes) {
        try {
            facts.notes = platform::read_regular_file(*options.notes, release_notes_max_bytes);
        } catch (...) {
            throw_with_context(fmt::format("--notes: the release notes cannot be read from '{}'",
                                           absolute_path(*options.notes)));
        }
    }
    std::vector<RecordExtension> lines;
    try {
        // The strings are moved out of the temporary list that release_fact_lines returns; the
        // loop keeps that list alive until it ends.
        for (auto& [name, value] : release_fact_lines(facts)) {
            lines.push_back({std::move(name), std::move(value), false});
        }
    } catch (...) {
        throw_with_context("the release facts cannot be signed");
    }
    return lines;
}

// Returns the text of each step in file order, and an empty list when there is no file. Each text
// is parsed only to check it; callers get the original bytes, which write_key_rotation_step writes
// back unchanged. The file name is relative, so it is looked up in the working directory.
std::vector<std::string> read_key_rotation_steps() {
    std::vector<std::string> steps;
    std::error_code ec;
    if (!fs::exists(path_from_utf8(key_rotation_file), ec)) return steps;
    const std::string text = read_file_bytes(path_from_utf8(key_rotation_file));
    // The steps are separated by an empty line.
    std::size_t start = 0;
    while (start < text.size()) {
        // Each step keeps its own final newline and the empty line is dropped. In "A\n\nB\n" the
        // pair is found at 1, so the first step is "A\n" and the next search starts at 3, giving
        // "B\n".
        std::size_t end = text.find("\n\n", start);
        end = end == std::string::npos ? text.size() : end + 1;
        steps.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Starting from 0 forces the first step to be number 1. A gap, a repeat or a wrong order
    // throws, so on return the step at index i has number i + 1.
    std::uint64_t previous = 0;
    for (const auto& step : steps) {
        try {
            const KeySetRecord record = parse_key_set_record(step);
            if (record.step != previous + 1) {
                throw KorvaneError(fmt::format("step {} follows step {}", record.step, previous));
            }
            previous = record.step;
        } catch (...) {
            throw_with_context(fmt::format("'{}' does not hold key rotation steps 1, 2, ...",
                                           absolute_path(key_rotation_file)));
        }
    }
    return steps;
}

// The caller must have set `options.rotate`, which is dereferenced without a check. The new step
// is built, signed and parsed again in memory before the file is replaced, so an error up to that
// point leaves the file as it was.
void write_key_rotation_step(const std::vector<RecordSigner>& signers,
                             const PublishOptions& options) {
    const std::vector<std::string> steps = read_key_rotation_steps();
    KeySetRecord record;
    // read_key_rotation_steps has made sure that the steps run from 1 without gaps, so their count
    // plus one is the next number: two steps in the file make this step 3.
    record.step = steps.size() + 1;
    for (const auto& hex : comma_list(*options.rotate)) {
        // An empty item, as a trailing comma produces, does not have the size of a key and is
        // refused here. The message may quote the text because these are public keys, unlike in
        // signer.
        const auto raw = from_hex(hex);
        if (!raw || raw->size() != ed25519_key_size) {
            throw KorvaneError(
                fmt::format("--rotate takes public keys of 64 hexadecimal digits, not '{}'", hex));
        }
        PublicKey key;
        std::copy(raw->begin(), raw->end(), key.begin());
        record.keys.push_back(key);
    }
    // The threshold cannot exceed the number of new keys, since more signatures than there are
    // keys could not be gathered. That is why the keys are collected first.
    record.threshold = static_cast<std::uint32_t>(
        options.threshold ? whole_number(*options.threshold, "--threshold", record.keys.size())
                          : 1);
    if (options.revoke) record.revoked = comma_list(*options.revoke);
    // The statement is built from the record's fields, and the signatures cover its text, so the
    // step number, keys, threshold and revocations must all be set before this line.
    record.statement = key_set_statement(record);
    const std::string text =
        signed_record_text(record.statement, sign_statement(signers, record.statement));
    parse_key_set_record(text);  // the step as every updater will read it

    // The extra newline after each earlier step restores the empty line at which
    // read_key_rotation_steps splits. Steps "A\n" and "B\n" with a new "C\n" give "A\n\nB\n\nC\n".
    std::string whole;
    for (const auto& step : steps) whole += step + "\n";
    whole += text;
    platform::replace_file_contents(key_rotation_file, whole);
    std::vector<std::string> ids;
    for (const auto& key : record.keys) ids.push_back(key_id_of(key));
    updater_log().info(fmt::format(
        "Key rotation step {} written to '{}': keys {}, threshold {}; sign the next manifests "
        "with --record-key and the new keys",
        record.step, key_rotation_file, fmt::join(ids, ", "), record.threshold));
}

}  // namespace korvane
