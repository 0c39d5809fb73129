// Reading and writing the rollout, previous-release and channel lines of a release record.
#include "formats/release_rollout.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace korvane {
namespace {

// Turns extension lines of a release record into rollout, previous-release and channel facts, and
// turns the first two back into lines. Each reader finds its line through only(), which refuses a
// repeated name, then checks the value strictly and throws RecordFormatError on bad text. A
// missing line is no error: it gives no rollout, no previous release or the stable channel. The
// writers check nothing themselves, so their field order and spelling must stay in step with the
// readers. rollout_share works on a Rollout already read and needs no record.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t space = std::min(text.find(' '), text.size());
        out.push_back(text.substr(0, space));
        text.remove_prefix(std::min(space + 1, text.size()));
    }
    return out;
}

std::optional<std::uint64_t> number(std::string_view text, std::uint64_t max) {
    return record_number(text, max);
}

// Counts hexadecimal digits, not bytes: 64 digits are a 32-byte SHA-256 and 128 are a 64-byte
// signature. Upper-case digits are refused.
bool is_digest(std::string_view text, std::size_t digits) {
    return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The only line named `name`, or none; a second one is refused.
const RecordExtension* only(const ReleaseRecord& record, std::string_view name) {
    // The whole list is walked even after a match, because find_extension would return the first
    // line and leave a second one unnoticed.
    const RecordExtension* found = nullptr;
    for (const auto& extension : record.extensions) {
        if (extension.name != name) continue;
        if (found) throw RecordFormatError(fmt::format("a second '{}' line", name));
        found = &extension;
    }
    return found;
}

// "<version> <size> <sha256> <signature> <path>" (no version for the archive).
PreviousFile previous_file(const RecordExtension& line, const std::string& name, bool versioned) {
    const auto parts = words(line.value);
    // The version shifts the other fields by one: an executable's line has five words with the
    // size at index 1 and the path at 4, an archive's has four with the size at 0 and the path at
    // 3.
    const std::size_t at = versioned ? 1 : 0;
    // The word count is tested first, so the indexing after it stays in range. Two spaces in a row
    // yield an empty word, which is refused by the count or by a field's own check.
    if (parts.size() != at + 4 || (versioned && !is_fixed_version(parts[0])) ||
        !number(parts[at], static_cast<std::uint64_t>(INT64_MAX)) ||
        !is_digest(parts[at + 1], 64) || !is_digest(parts[at + 2], 128) ||
        !is_publication_path(parts[at + 3])) {
        throw RecordFormatError(fmt::format("'{}' is \"{}<size> <sha256> <signature> <path>\"",
                                            line.name, versioned ? "<version a.b.c.d> " : ""));
    }
    PreviousFile file;
    // The number can be dereferenced because the same text passed the check above. The name comes
    // from the caller, since the line carries only a path.
    file.facts = {name, versioned ? std::string(parts[0]) : "", *number(parts[at], INT64_MAX),
                  std::string(parts[at + 1])};
    file.signature = std::string(parts[at + 2]);
    file.path = std::string(parts[at + 3]);
    return file;
}

}  // namespace

std::optional<Rollout> read_rollout(const ReleaseRecord& record) {
    const RecordExtension* line = only(record, rollout_extension);
    if (!line) return std::nullopt;
    Rollout rollout;
    bool have_start = false, have_hours = false;
    const auto malformed = [] {
        return RecordFormatError(
            "'rollout' is \"start=<YYYY-MM-DDTHH:MM:SSZ> hours=<1 to 8760>[ hold=<0 to "
            "100>][ now=follow]\"");
    };
    // The words may come in any order, but each at most once: a repeated one fails its "not seen
    // yet" condition and ends in the last branch, like an unknown word.
    for (const auto word : words(line->value)) {
        if (word.starts_with("start=") && !have_start) {
            const auto start = parse_utc_time(word.substr(6));
            if (!start) throw malformed();
            rollout.start = *start;
            have_start = true;
        } else if (word.starts_with("hours=") && !have_hours) {
            const auto hours = number(word.substr(6), rollout_max_hours);
            // Zero hours are refused because rollout_share divides by the span.
            if (!hours || *hours == 0) throw malformed();
            rollout.hours = static_cast<std::int64_t>(*hours);
            have_hours = true;
        } else if (word.starts_with("hold=") && !rollout.hold_percent) {
            // "hold=0" is valid and differs from no hold: the optional is then set, and the share
            // stays at 0.
            const auto hold = number(word.substr(5), 100);
            if (!hold) throw malformed();
            rollout.hold_percent = static_cast<unsigned>(*hold);
        } else if (word == "now=follow" && !rollout.user_checks_follow) {
            rollout.user_checks_follow = true;
        } else {
            throw malformed();
        }
    }
    if (!have_start || !have_hours) throw malformed();
    return rollout;
}

std::optional<PreviousRelease> read_previous_release(const ReleaseRecord& record,
                                                     const std::string& exe_name,
                                                     const std::string& archive_name) {
    const RecordExtension* exe = only(record, previous_exe_extension);
    const RecordExtension* archive = only(record, previous_archive_extension);
    // An archive line cannot stand alone, but an executable without an archive is accepted.
    if (!exe) {
        if (archive) throw RecordFormatError("'previous.archive' without 'previous.exe'");
        return std::nullopt;
    }
    PreviousRelease previous{previous_file(*exe, exe_name, true), std::nullopt};
    if (archive) previous.archive = previous_file(*archive, archive_name, false);
    return previous;
}

std::string read_channel(const ReleaseRecord& record) {
    const RecordExtension* line = only(record, channel_extension);
    if (!line) return stable_channel;
    // The line must be critical, so that a reader without channels refuses the record instead of
    // passing over the line. "stable" is refused as a value, which leaves the missing line as its
    // only spelling.
    if (!line->critical || !is_channel_name(line->value) || line->value == stable_channel) {
        throw RecordFormatError(
            "a channel is named by \"!channel <1 to 32 bytes of a-z, 0-9 and '-'>\", and the "
            "stable channel by no line");
    }
    return line->value;
}

bool is_channel_name(const std::string& name) {
    return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

double rollout_share(const Rollout& rollout, std::int64_t now) {
    const double span = static_cast<double>(rollout.hours) * 3600.0;
    // Before the start the quotient is negative and clamps to 0; past the end it clamps to 1. With
    // 48 hours, 12 hours after the start give 43200 / 172800 = 0.25.
    double share = std::clamp(static_cast<double>(now - rollout.start) / span, 0.0, 1.0);
    // The hold is a ceiling, not a fixed share: with hold=10 the 0.25 above becomes 0.10, while an
    // earlier share of 0.05 stays as it is.
    if (rollout.hold_percent) share = std::min(share, *rollout.hold_percent / 100.0);
    return share;
}

RecordExtension rollout_line(const Rollout& rollout) {
    std::string value =
        fmt::format("start={} hours={}", utc_time_text(rollout.start), rollout.hours);
    // Tests whether a hold is set, not its value, so a hold of 0 is written too.
    if (rollout.hold_percent) value += fmt::format(" hold={}", *rollout.hold_percent);
    if (rollout.user_checks_follow) value += " now=follow";
    // Not critical: a reader that does not know rollouts passes over the line.
    return {rollout_extension, value, false};
}

std::vector<RecordExtension> previous_lines(const PreviousRelease& previous) {
    std::vector<RecordExtension> lines;
    const auto& exe = previous.exe;
    // The fields stand in the order previous_file reads them, split by single spaces. The file's
    // name is not written, so read_previous_release has to be given it.
    lines.push_back({previous_exe_extension,
                     fmt::format("{} {} {} {} {}", exe.facts.version, exe.facts.size,
                                 exe.facts.sha256, exe.signature, exe.path),
                     false});
    if (const auto& archive = previous.archive) {
        lines.push_back({previous_archive_extension,
                         fmt::format("{} {} {} {}", archive->facts.size, archive->facts.sha256,
                                     archive->signature, archive->path),
                         false});
    }
    return lines;
}

}  // namespace korvane
