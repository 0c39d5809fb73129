// File operations that need more care than std::filesystem gives: durable writes and renames.
#pragma once

#include <string>
#include <string_view>

namespace korvane::platform {

// Writes `bytes` to a new temporary file beside `path`, flushes it to disk and renames it over
// `path`, so that a failure part-way never leaves a truncated file. Throws KorvaneError.
void replace_file_contents(const std::string& path, std::string_view bytes);

// Copies `source` to `target` through a temporary file beside `target` that is flushed to disk
// and then renamed over `target`: the target is either the old file or the whole new one.
// Keeps the source's modification time and permission bits. Throws KorvaneError.
void copy_file_durably(const std::string& source, const std::string& target);

// Flushes the directory entry changes of `directory` to disk (renames, deletions). Best effort.
void sync_directory(const std::string& directory);

}  // namespace korvane::platform
