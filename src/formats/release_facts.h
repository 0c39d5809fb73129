// The facts of a release beyond its files, signed into the release record as extension lines that
// older readers pass over: "+notes <text>", "+critical" and "+minimum-version a.b.c.d".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/release_record.h"

namespace korvane {

// The most bytes of release notes (UTF-8, before encoding).
inline constexpr std::size_t release_notes_max_bytes = 4096;

struct ReleaseFacts {
    std::optional<std::string> notes;            // UTF-8 text
    bool critical = false;                       // the parent should not let it wait
    std::optional<std::string> minimum_version;  // the lowest version that updates to it directly
    bool operator==(const ReleaseFacts&) const = default;
};

// Refuses notes that are not UTF-8, hold more than release_notes_max_bytes or a control
// character other than tab, line feed and carriage return. Throws RecordFormatError.
void check_release_notes(std::string_view text);

// The value of "+notes" for `text`: every byte outside the printable ASCII letters, digits and
// marks (0x21 to 0x7e; the space included) and every "%" written as "%" and two upper-case
// hexadecimal digits. Throws RecordFormatError as check_release_notes.
std::string encode_release_notes(std::string_view text);

// The text of a "+notes" value, read strictly: only the encoding encode_release_notes writes.
// Throws RecordFormatError.
std::string decode_release_notes(std::string_view value);

// The extension lines of `facts` as (name, value), in the order notes, critical, minimum version.
std::vector<std::pair<std::string, std::string>> release_fact_lines(const ReleaseFacts& facts);

// Reads one extension line into `facts`; false when `name` is not a release fact. A release fact
// with a malformed value, given twice or as a critical line throws RecordFormatError.
bool read_release_fact(ReleaseFacts& facts, std::string_view name, std::string_view value,
                       bool critical);

// The release facts among the extension lines of `record` (none for format 1). Throws
// RecordFormatError as read_release_fact: a malformed fact refuses the whole record.
ReleaseFacts release_facts_of(const ReleaseRecord& record);

}  // namespace korvane
