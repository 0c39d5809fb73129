// The SHA-256 digest of a file, read piece by piece so that memory does not grow with the file.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace korvane {

// The piece read at a time unless a caller asks for another size: 1 MiB.
inline constexpr std::size_t sha256_piece_size = std::size_t{1} << 20;

// The digest of the file at `path` as 64 lower-case hexadecimal digits, read `piece_size` bytes
// at a time (0 means sha256_piece_size). `between_pieces`, when given, runs before the first
// piece, between pieces and after the last; it may throw to stop the reading. Throws
// KorvaneError for a directory, a file that cannot be opened or read, or a library failure.
std::string sha256_of_file(const std::string& path, std::size_t piece_size = sha256_piece_size,
                           const std::function<void()>& between_pieces = {});

}  // namespace korvane
