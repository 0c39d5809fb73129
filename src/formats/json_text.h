// JSON text: reading it by the standard grammar, with bounds for text from outside, writing it as
// the updater's files are written, and converting setting values.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/errors.h"

namespace korvane {

// JSON values keep the order of their members, as in the file.
using Json = nlohmann::ordered_json;

// A file that exists but cannot be used as JSON text: unreadable, or bytes that are not UTF-8.
class ConfigReadError : public KorvaneError {
  public:
    using KorvaneError::KorvaneError;
};

// Text that is not JSON by the standard grammar.
class JsonSyntaxError : public KorvaneError {
  public:
    using KorvaneError::KorvaneError;
};

// Parses JSON text by the standard grammar: a byte-order mark is invalid, the last of duplicate
// members counts. Throws JsonSyntaxError for text that is not JSON.
// With `max_depth`, text whose objects and arrays nest deeper than that is refused as well.
Json parse_json_text(std::string_view text, std::optional<int> max_depth = std::nullopt);

// Reads `json_file` as one JSON value: no value when it is missing or not JSON. A file that
// cannot be opened or is not UTF-8 throws ConfigReadError.
std::optional<Json> read_json_file(const std::string& json_file);

// Bounds for a JSON file that comes from outside (the manifest).
struct JsonReadLimits {
    std::uint64_t max_bytes;
    int max_depth;
};

// read_json_file for a file from outside: no value for a missing file or text that is not JSON;
// a file larger than `max_bytes`, nested deeper than `max_depth` or not UTF-8 throws
// ConfigReadError saying which. The file is never read beyond `max_bytes`.
std::optional<Json> read_bounded_json_file(const std::string& json_file,
                                           const JsonReadLimits& limits);

// The same for bytes already read from `json_file` (named in the errors).
std::optional<Json> parse_bounded_json_bytes(std::string_view bytes, const std::string& json_file,
                                             const JsonReadLimits& limits);

// The exact text the updater writes for a JSON file: 4-space indentation, CR LF, no final line
// break, minimal escaping, non-ASCII text unescaped.
std::string render_json_file(const Json& value);

// A JSON value shown as text: a string as it is, anything else as its JSON text (bytes that are
// not UTF-8 replaced).
std::string json_text(const Json& value);

// The integer conversion: true 1, false 0, a number its whole part, a text that spells a whole
// decimal number (optional sign, blanks around) that number; anything else no value.
std::optional<long long> to_integer(const Json& value);

// A switch: on only when the integer conversion gives exactly 1. A missing value is off.
bool to_switch(const Json* value);

// The member at `keys` below `root`, or nullptr when a step is missing or not an object.
const Json* find_member(const Json& root, std::initializer_list<const char*> keys);

// Text setting: the member's text when present; `fallback` when the key is missing.
// Present values that are not text are rendered as JSON text.
std::string text_setting(const Json& root, std::initializer_list<const char*> keys,
                         const std::string& fallback);

// Integer setting with the integer conversion; `fallback` when missing or not convertible.
long long integer_setting(const Json& root, std::initializer_list<const char*> keys,
                          long long fallback);

}  // namespace korvane
