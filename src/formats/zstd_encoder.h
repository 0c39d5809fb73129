// The publisher's side of the zstd files: a file compressed as one frame, and a patch that makes
// a file from an earlier one (the base). Both frames declare their content size, carry a checksum
// and have a window no larger than the file they make, as the updater's decoder asks.
#pragma once

#include <string>

namespace korvane::formats {

// The level both are made at: slow to make, as fast to decode as any.
constexpr int kPublishedZstdLevel = 19;

// Writes `source` compressed into the file `target` (replaced whole or left as it was), with
// long-distance matching over a window that spans the whole file. Throws KorvaneError naming the
// files.
void compress_file(const std::string& source, const std::string& target,
                   int level = kPublishedZstdLevel);

// Writes into `target` a patch that decodes, against the bytes of `base`, to those of `source`:
// `base` is the compressor's prefix, reached by long-distance matching over a window that spans
// both files. Throws KorvaneError naming the files.
void make_patch(const std::string& base, const std::string& source, const std::string& target,
                int level = kPublishedZstdLevel);

}  // namespace korvane::formats
