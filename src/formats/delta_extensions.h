// The release record's lines for the smaller ways to the same build: the compressed copies of the
// executable and the archive, and patches from earlier executables. Each is a non-critical
// extension line, so that a reader without this capability passes over it:
//
//   +zst.exe <size> <sha256> <path>                   the executable compressed (one zstd frame)
//   +zst.archive <size> <sha256> <path>               the archive compressed
//   +patch.exe <base sha256> <size> <sha256> <path>   a patch from the executable of that digest
//
// <size> and <sha256> are those of the file at <path> (the download), not of what it decodes to:
// the decoded file is checked against the record's own lines for the executable and the archive.
// <path> lies below the manifest's folder (is_publication_path).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/release_record.h"

namespace korvane::formats {

// One file to download instead of a full one.
struct SignedDownload {
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::string path;
    bool operator==(const SignedDownload&) const = default;
};

struct SignedPatch {
    std::string base_sha256;  // the executable the patch applies to
    SignedDownload file;
    bool operator==(const SignedPatch&) const = default;
};

struct DeltaFiles {
    std::optional<SignedDownload> exe_compressed;
    std::optional<SignedDownload> archive_compressed;
    std::vector<SignedPatch> exe_patches;  // at most kMaxPatches, each for another base
    bool operator==(const DeltaFiles&) const = default;
};

inline constexpr std::size_t kMaxPatches = 32;
// The largest download any of these lines may name: the executable's own cap.
inline constexpr std::uint64_t kMaxDeltaDownload = 4ull << 30;

// Takes one extension line into `files` when `name` is one of this capability's ("zst.exe",
// "zst.archive", "patch.exe"); returns false, leaving `files` alone, for any other name. Throws
// RecordFormatError naming the line for a malformed value, a second compressed copy of the same
// file, a second patch from the same base, or more than kMaxPatches patches.
bool read_delta_extension(DeltaFiles& files, std::string_view name, std::string_view value);

// The smaller ways among a record's extension lines, each read by read_delta_extension; other
// names are passed over. Throws RecordFormatError as it does.
DeltaFiles read_delta_files(const std::vector<RecordExtension>& extensions);

// The extension lines of `files` as (name, value), in the order zst.exe, zst.archive, patches.
std::vector<std::pair<std::string, std::string>> delta_extension_lines(const DeltaFiles& files);

// The patch in `files` whose base is the executable of digest `installed_sha256`, if any.
const SignedPatch* patch_for_base(const DeltaFiles& files, std::string_view installed_sha256);

}  // namespace korvane::formats
