// updater.json: the defaults template, reading and writing JSON files, and the value conversions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "formats/json_text.h"
#include "support/errors.h"

namespace korvane {

// The defaults template written when updater.json is missing or not valid JSON.
Json config_data();

// Reads `json_file` as one JSON value. Missing or invalid JSON: no value, or with `create` the
// defaults are written over it (the invalid content kept beside it) and the process ends with 1.
// A file that cannot be opened or is not UTF-8 throws ConfigReadError.
std::optional<Json> read_config_file(const std::string& json_file, bool create = false);

// Writes `config` (as render_json_file renders it) to `file_name` safely (a temporary file beside
// it, then renamed into place), then logs as the writer does. Any failure: ERROR "Failed to write
// data to '{file_name}'." and the process ends with exit code 1.
void write_json_file(const std::string& file_name, const Json& config, bool create = false);

// The configuration on one line with every value of ftp.userdata.ftp_password masked.
std::string config_dump(const Json& config);

// The number of characters (code points) of UTF-8 text.
std::size_t utf8_length(std::string_view text);

// Checks that a configuration can serve the worker objects: an object whose sections on the way
// to every key are objects and whose update.exe_name is text. Throws KorvaneError naming the
// problem otherwise.
void validate_config_shape(const Json& config);

}  // namespace korvane
