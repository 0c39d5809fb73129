// A portable reader of the fixed file version in a PE file's version resource (PE32 and PE32+).
// It reads through small bounded random-access reads, so large files are never loaded whole, and
// it treats every byte as hostile: any inconsistency is a PeFormatError, never a crash or a hang.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/errors.h"

namespace korvane {

// The file is not a PE image with a usable version resource, or it cannot be read.
class PeFormatError : public KorvaneError {
  public:
    using KorvaneError::KorvaneError;
};

// VS_FIXEDFILEINFO, field by field.
struct FixedFileInfo {
    std::uint32_t signature = 0;
    std::uint32_t struc_version = 0;
    std::uint32_t file_version_ms = 0;
    std::uint32_t file_version_ls = 0;
    std::uint32_t product_version_ms = 0;
    std::uint32_t product_version_ls = 0;
    std::uint32_t file_flags_mask = 0;
    std::uint32_t file_flags = 0;
    std::uint32_t file_os = 0;
    std::uint32_t file_type = 0;
    std::uint32_t file_subtype = 0;
    std::uint32_t file_date_ms = 0;
    std::uint32_t file_date_ls = 0;
};

// Random access to the bytes of one image.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Fills `out` with the `count` bytes at `offset`; throws PeFormatError when they lie (even in
    // part) outside the source or cannot be read.
    virtual void read(std::uint64_t offset, void* out, std::size_t count) const = 0;
};

// Finds the version resource (type RT_VERSION, its first name, its first language) and returns
// the fixed record of its root VS_VERSION_INFO block. Throws PeFormatError.
FixedFileInfo read_fixed_file_info(const ByteSource& source);

// The same for a file on disk, opened for reading only.
FixedFileInfo read_fixed_file_info(const std::string& path);

// The same for an image already in memory.
FixedFileInfo read_fixed_file_info(std::span<const unsigned char> image);

// One resource of an image: its type, name and language as the resource directory gives them
// (an ID, or the directory entry's raw name field with the top bit set for a named entry), and
// its bytes.
struct PeResource {
    std::uint32_t type = 0;
    std::uint32_t name = 0;
    std::uint32_t language = 0;
    std::vector<unsigned char> data;
};

// Resource types by ID.
inline constexpr std::uint32_t kResourceIcon = 3;
inline constexpr std::uint32_t kResourceGroupIcon = 14;
inline constexpr std::uint32_t kResourceVersion = 16;
inline constexpr std::uint32_t kResourceManifest = 24;

// Every resource of the type with ID `type`, every name and language, in directory order; none
// when the image has no resource of that type. Throws PeFormatError for a damaged directory, and
// when the resources together would be larger than the image.
std::vector<PeResource> read_resources(const ByteSource& source, std::uint32_t type);

// The same for a file on disk, opened for reading only.
std::vector<PeResource> read_resources(const std::string& path, std::uint32_t type);

// "a.b.c.d" from dwFileVersionMS and dwFileVersionLS.
std::string file_version_text(const FixedFileInfo& info);

// The record's fields by name, on one line, for the log.
std::string describe_fixed_file_info(const FixedFileInfo& info);

}  // namespace korvane
