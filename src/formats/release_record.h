// The signed statements a manifest carries beside its per-file entries: the release record, which
// binds the files of one build, and the key-set records of a key rotation. Both are plain lines
// ending with "\n", the signed statement first, then one "signature <key id> <signature>" line per
// signature over the statement's exact bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors.h"

namespace korvane {

// Text that is not a well-formed release or key-set record; the message names the line.
class RecordFormatError : public KorvaneError {
  public:
    using KorvaneError::KorvaneError;
};

// The manifest members: names with a ':' can never be a file's entry.
inline constexpr const char* release_record_member = "korvane:release";
// The release record of format 2, beside the first: it carries the first one's facts, the paths
// of the files below the manifest's folder, and extension lines (see parse_release_record_2).
inline constexpr const char* release_record_2_member = "korvane:release-2";
inline constexpr const char* key_rotation_member = "korvane:keys";

// The largest manifest.json the updater downloads and reads.
inline constexpr std::uint64_t manifest_max_bytes = 64u << 10;

// Bounds that keep a record and a whole chain well inside the 64 KiB manifest.
inline constexpr std::size_t record_max_bytes = 8192;
inline constexpr std::size_t record_2_max_bytes = 24576;
inline constexpr std::size_t extension_name_max_bytes = 40;
inline constexpr std::size_t publication_path_max_bytes = 255;
inline constexpr std::size_t record_max_signatures = 16;
inline constexpr std::size_t key_set_max_keys = 16;
inline constexpr std::size_t key_set_max_revoked = 64;
inline constexpr std::size_t file_name_max_bytes = 255;

using PublicKey = std::array<unsigned char, 32>;

// One signature line: the signer's key id (16 lower-case hexadecimal digits) and the signature.
struct RecordSignature {
    std::string key_id;
    std::vector<unsigned char> signature;
};

// One file of a release: its name, size and SHA-256 (lower-case hexadecimal); the executable's
// fixed file version as well.
struct ReleaseFile {
    std::string name;
    std::string version;  // empty for the archive
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(const ReleaseFile&) const = default;
};

// An extension line of a format 2 record: "+<name> <value>", which a reader that does not know
// <name> passes over, or "!<name> <value>" (critical), which such a reader refuses.
struct RecordExtension {
    std::string name;
    std::string value;
    bool critical = false;
    bool operator==(const RecordExtension&) const = default;
};

struct ReleaseRecord {
    int format = 1;
    std::uint64_t sequence = 0;
    std::optional<std::int64_t> expires;  // seconds since 1970-01-01T00:00:00Z
    ReleaseFile exe;
    std::optional<ReleaseFile> archive;  // none for "archive none"
    // Format 2: where the files lie below the manifest's folder (none: their fixed names).
    std::optional<std::string> exe_path;
    std::optional<std::string> archive_path;
    std::vector<RecordExtension> extensions;  // in the record's order
    std::string statement;                    // the signed bytes, as read or as written
    std::vector<RecordSignature> signatures;
};

struct KeySetRecord {
    std::uint64_t step = 0;
    std::uint32_t threshold = 1;
    std::vector<PublicKey> keys;
    std::vector<std::string> revoked;  // key ids
    std::string statement;
    std::vector<RecordSignature> signatures;
};

// Parses a release record strictly: the lines in their order, each once, nothing else, every
// field within its bounds. Throws RecordFormatError.
ReleaseRecord parse_release_record(std::string_view text);

// Parses a release record of format 2. Its known lines are read as strictly as format 1's, in
// this order: "release-record 2", "sequence", "expires" (optional), "exe", "exe-path" (optional),
// "archive", "archive-path" (optional, not with "archive none"). Then come any number of
// extension lines, "+<name> <value>" or "!<name> <value>" (a bare "+<name>" or "!<name>" for an
// empty value): <name> is 1 to 40 bytes of [a-z0-9.-] beginning with a letter or digit, <value>
// UTF-8 text without control characters. Every line before the first signature line is signed.
// An extension this build does not know is kept in `extensions` and passed over by the engine,
// unless it is critical: then the record is refused here. Later capabilities add their facts as
// extension lines and never change the known lines, so every reader of format 2 keeps reading
// the records that carry them. Throws RecordFormatError.
ReleaseRecord parse_release_record_2(std::string_view text);

// A path below the manifest's folder as records name it: segments of [A-Za-z0-9._-] joined by
// "/", none of them "." or "..", at most 255 bytes.
bool is_publication_path(std::string_view path);

// A decimal number as records write it: no sign, no leading zeros, at most `max`; none otherwise.
std::optional<std::uint64_t> record_number(std::string_view text, std::uint64_t max);

// "a.b.c.d": four numbers from 0 to 65535 as records write them.
bool is_fixed_version(std::string_view text);

// The first extension named `name`, or none.
const RecordExtension* find_extension(const ReleaseRecord& record, std::string_view name);

// Parses a key-set record as strictly. Throws RecordFormatError.
KeySetRecord parse_key_set_record(std::string_view text);

// The statement of `record` (its fields, not its `statement`), as the signer writes it.
std::string release_statement(const ReleaseRecord& record);
std::string release_statement_2(const ReleaseRecord& record);
std::string key_set_statement(const KeySetRecord& record);

// The whole record text: `statement` followed by its signature lines.
std::string signed_record_text(const std::string& statement,
                               const std::vector<RecordSignature>& signatures);

// "YYYY-MM-DDTHH:MM:SSZ" for seconds since 1970, and back (none for any other text).
std::string utc_time_text(std::int64_t seconds);
std::optional<std::int64_t> parse_utc_time(std::string_view text);

}  // namespace korvane
