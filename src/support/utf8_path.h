// Paths from and to the program's UTF-8 texts. On Windows a path built from a plain std::string
// goes through the ANSI code page (or byte by byte), which breaks every character outside it;
// going through char8_t makes the conversion UTF-8 on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane {

// The path that the UTF-8 text `text` names.
std::filesystem::path path_from_utf8(std::string_view text);

// The UTF-8 text of `path`.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace korvane
