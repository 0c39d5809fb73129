// Path helpers: lexical absolute forms, base names and directory parts, small file reads.
#pragma once

#include <filesystem>
#include <string>

#include "support/utf8_path.h"

namespace korvane {

namespace fs = std::filesystem;

// The separator the system writes between the parts of a path: '\' on Windows, '/' elsewhere.
inline constexpr char path_separator = static_cast<char>(fs::path::preferred_separator);

// Every character the system takes as a separator: "/\" on Windows, "/" elsewhere.
inline constexpr const char* path_separators = path_separator == '\\' ? "/\\" : "/";

// `path` made absolute against `base`, with "." and ".." components folded and no trailing
// separator. Links, short names and letter case stay as they are.
std::string absolute_path(const fs::path& path, const fs::path& base);

// The part after the last "\" or "/".
std::string base_name(const std::string& path);

// The directory part of `path` (everything before the last separator), as written.
std::string directory_part(const std::string& path);

// Reads a whole small file as bytes; throws KorvaneError naming the file on failure.
std::string read_file_bytes(const fs::path& path);

}  // namespace korvane
