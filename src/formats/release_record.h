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
inline constexpr const char* key_rotation_member = "korvane:keys";

// Bounds that keep a record and a whole chain well inside the 64 KiB manifest.
inline constexpr std::size_t record_max_bytes = 8192;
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
};

struct ReleaseRecord {
    std::uint64_t sequence = 0;
    std::optional<std::int64_t> expires;  // seconds since 1970-01-01T00:00:00Z
    ReleaseFile exe;
    std::optional<ReleaseFile> archive;  // none for "archive none"
    std::string statement;               // the signed bytes, as read or as written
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

// Parses a key-set record as strictly. Throws RecordFormatError.
KeySetRecord parse_key_set_record(std::string_view text);

// The statement of `record` (its fields, not its `statement`), as the signer writes it.
std::string release_statement(const ReleaseRecord& record);
std::string key_set_statement(const KeySetRecord& record);

// The whole record text: `statement` followed by its signature lines.
std::string signed_record_text(const std::string& statement,
                               const std::vector<RecordSignature>& signatures);

// "YYYY-MM-DDTHH:MM:SSZ" for seconds since 1970, and back (none for any other text).
std::string utc_time_text(std::int64_t seconds);
std::optional<std::int64_t> parse_utc_time(std::string_view text);

}  // namespace korvane
