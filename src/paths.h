// Path helpers shared by every unit: absolute forms, base names and joins as the updater uses them.
#pragma once

#include <filesystem>
#include <string>

namespace korvane {

namespace fs = std::filesystem;

// `path` made absolute against the working directory captured at start, with "." and ".."
// components folded and no trailing separator. Links, short names and letter case stay as they are.
std::string absolute_path(const fs::path& path);

// The part after the last "\" or "/".
std::string base_name(const std::string& path);

// The directory part of `path` (everything before the last separator), as written.
std::string directory_part(const std::string& path);

// The application directory: ".." of the working directory, made absolute.
std::string application_directory();

// Reads a whole small file as bytes; throws KorvaneError naming the file on failure.
std::string read_file_bytes(const fs::path& path);

}  // namespace korvane
