// The fixed file version of a PE image: headers, section table, resource tree, VS_VERSION_INFO.
#include "formats/pe_version.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/files.h"
#include "support/utf8_path.h"

namespace korvane {
namespace {

// Finds resources in a PE image and decodes the fixed version record among them. A byte source,
// over a file or over memory, supplies bounded reads; Image parses the headers on construction and
// then maps RVAs to file offsets through the section table. The lookups descend the resource tree
// by type, name and language until they reach a data entry. Offsets and sizes come from the image
// itself, so reads pass through a range check first, and malformed input ends in PeFormatError.
// The text functions only format a record already read.
constexpr std::uint32_t kFixedSignature = 0xFEEF04BD;
constexpr std::uint16_t kMagicPe32 = 0x10B;
constexpr std::uint16_t kMagicPe32Plus = 0x20B;
constexpr std::uint32_t kResourceDirectoryIndex = 2;
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kFixedInfoSize = 52;
// wLength, wValueLength, wType, L"VS_VERSION_INFO" with its terminator, then padding to 4.
constexpr std::size_t kFixedInfoOffset = 40;
constexpr std::size_t kVersionHeaderSize = kFixedInfoOffset + kFixedInfoSize;

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Assembles the bytes in little-endian order whatever the host's order or the pointer's alignment:
// BD 04 EF FE gives 0xFEEF04BD. The casts come before the shifts because a high byte of 0x80 or
// more would not fit a signed int.
std::uint32_t u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads `count` bytes at `offset` after checking that they lie inside the source, so that no
// buffer is ever sized from a field before the field has been checked against the data.
std::vector<unsigned char> read_bytes(const ByteSource& source, std::uint64_t offset,
                                      std::uint64_t count, const char* what) {
    const std::uint64_t size = source.size();
    // Compares by subtraction because offset + count could wrap around. A range that ends exactly
    // at the end of the source is accepted.
    if (offset > size || count > size - offset) {
        throw PeFormatError(
            fmt::format("the {} ({} bytes at offset {:#x}) lies outside the {} "
                        "bytes of the file",
                        what, count, offset, size));
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(count));
    // An empty range is legal, for example a table of no sections, and needs no call to the
    // source.
    if (count > 0) source.read(offset, bytes.data(), bytes.size());
    return bytes;
}

// Where one section lies in memory and where its bytes lie in the file; read_rva translates
// between the two.
struct Section {
    std::uint32_t virtual_address;
    std::uint32_t virtual_size;
    std::uint32_t raw_size;
    std::uint32_t raw_pointer;
};

// The parts of an image the version lookup needs: its sections and its resource directory.
class Image {
  public:
    // Keeps a reference, so the source must outlive the image. Headers are read here, so a
    // constructed Image has a nonzero resource RVA and a filled section list.
    explicit Image(const ByteSource& source) : source_(source) { read_headers(); }

    std::uint32_t resource_rva() const { return resource_rva_; }

    // The `count` bytes at `rva`; they must lie in the file data of one section.
    std::vector<unsigned char> read_rva(std::uint64_t rva, std::uint64_t count,
                                        const char* what) const {
        // The first section that contains the address decides. For a section at RVA 0x3000 with
        // file data at 0x1200, RVA 0x3010 is read from offset 0x1210.
        for (const Section& section : sections_) {
            const std::uint64_t start = section.virtual_address;
            // A virtual size of zero falls back to the size of the file data, otherwise such a
            // section would contain no address.
            const std::uint64_t span =
                section.virtual_size != 0 ? section.virtual_size : section.raw_size;
            if (rva < start || rva >= start + span) continue;
            const std::uint64_t delta = rva - start;
            // A section can be larger in memory than in the file. Addresses in that tail belong to
            // the section but have no bytes to read, so they are refused here.
            if (delta > section.raw_size || count > section.raw_size - delta) {
                throw PeFormatError(fmt::format(
                    "the {} at RVA {:#x} runs past the file data of its section", what, rva));
            }
            return read_bytes(source_, section.raw_pointer + delta, count, what);
        }
        throw PeFormatError(fmt::format("no section holds the {} at RVA {:#x}", what, rva));
    }

  private:
    void read_headers() {
        const auto dos = read_bytes(source_, 0, 64, "DOS header");
        if (dos[0] != 'M' || dos[1] != 'Z') {
            throw PeFormatError("the file does not begin with the DOS signature 'MZ'");
        }
        // The DOS header stores the offset of the PE header at 0x3C. It may be any 32-bit value,
        // and the next read checks it against the source.
        const std::uint64_t pe_offset = u32(&dos[0x3C]);
        // Covers the 4-byte signature and the 20-byte COFF header, so the COFF fields below are
        // counted from 4 bytes in.
        const auto coff = read_bytes(source_, pe_offset, 24, "PE header");
        if (std::memcmp(coff.data(), "PE\0\0", 4) != 0) {
            throw PeFormatError(fmt::format("no PE signature at offset {:#x}", pe_offset));
        }
        const std::uint16_t section_count = u16(&coff[6]);
        const std::uint16_t optional_size = u16(&coff[20]);
        const std::uint64_t optional_offset = pe_offset + 24;

        const auto magic_bytes = read_bytes(source_, optional_offset, 2, "optional header");
        const std::uint16_t magic = u16(magic_bytes.data());
        // The two header formats differ in the width of some fields, which moves the directory
        // count and the directory table by 16 bytes.
        std::uint64_t count_field;
        std::uint64_t directories_field;
        if (magic == kMagicPe32) {
            count_field = 92;
            directories_field = 96;
        } else if (magic == kMagicPe32Plus) {
            count_field = 108;
            directories_field = 112;
        } else {
            throw PeFormatError(fmt::format("unknown optional header magic {:#x}", magic));
        }
        // Directory entries are 8 bytes, an RVA and a size. The resource entry is at 96 + 16 = 112
        // for PE32 and at 112 + 16 = 128 for PE32+, so the optional header must have at least 120
        // or 136 bytes.
        const std::uint64_t resource_field = directories_field + 8 * kResourceDirectoryIndex;
        if (optional_size < resource_field + 8) {
            throw PeFormatError(fmt::format(
                "the optional header ({} bytes) has no resource directory entry", optional_size));
        }
        const auto optional =
            read_bytes(source_, optional_offset, resource_field + 8, "optional header");
        // The header can have room for the entry and still declare fewer directories. A count of
        // at least 3 is needed for index 2 to be a real entry.
        if (u32(&optional[count_field]) <= kResourceDirectoryIndex) {
            throw PeFormatError("the optional header lists no resource directory");
        }
        resource_rva_ = u32(&optional[resource_field]);
        if (resource_rva_ == 0) throw PeFormatError("the image has no resources");

        // The table begins after the declared size of the optional header, which may exceed the
        // part read above.
        const auto table =
            read_bytes(source_, optional_offset + optional_size,
                       std::uint64_t{section_count} * kSectionHeaderSize, "section table");
        sections_.reserve(section_count);
        for (std::size_t i = 0; i < section_count; ++i) {
            const unsigned char* header = &table[i * kSectionHeaderSize];
            // The header stores the virtual size at 8 and the address at 12, while Section lists
            // the address first, hence the swapped reads.
            sections_.push_back(
                {u32(header + 12), u32(header + 8), u32(header + 16), u32(header + 20)});
        }
    }

    const ByteSource& source_;
    std::uint32_t resource_rva_ = 0;
    std::vector<Section> sections_;
};

struct DirectoryEntry {
    std::uint32_t name;
    std::uint32_t target;
};

// The entries of the resource directory `offset` bytes into the resource section.
std::vector<DirectoryEntry> directory_entries(const Image& image, std::uint32_t offset,
                                              const char* level) {
    // Tree offsets count from the start of the resource directory, not of the file. Adding in 64
    // bits keeps a large offset from wrapping to a low address.
    const std::uint64_t rva = std::uint64_t{image.resource_rva()} + offset;
    const auto header = image.read_rva(rva, 16, level);
    // Named entries and ID entries are counted separately but stored in one run, names first. The
    // sum is at most 131070, and read_rva checks its 8 bytes per entry before any list is sized
    // from it.
    const std::uint64_t count = std::uint64_t{u16(&header[12])} + u16(&header[14]);
    const auto raw = image.read_rva(rva + 16, count * 8, level);
    std::vector<DirectoryEntry> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        entries.push_back({u32(&raw[i * 8]), u32(&raw[i * 8 + 4])});
    }
    return entries;
}

// The top bit tells a subdirectory from a data entry, and the rest is the offset: 0x80000030 leads
// to the directory at 0x30. The bit has to be cleared before the offset is used.
std::uint32_t subdirectory_of(const DirectoryEntry& entry, const char* level) {
    if ((entry.target & kSubdirectoryFlag) == 0) {
        throw PeFormatError(fmt::format("the {} entry is not a directory", level));
    }
    return entry.target & ~kSubdirectoryFlag;
}

// Returns a reference into the caller's list, which must therefore stay alive while the entry is
// in use.
const DirectoryEntry& first_entry(const std::vector<DirectoryEntry>& entries, const char* level) {
    if (entries.empty()) throw PeFormatError(fmt::format("the {} is empty", level));
    return entries.front();
}

}  // namespace

FixedFileInfo read_fixed_file_info(const ByteSource& source) {
    const Image image(source);

    // Type RT_VERSION, wherever it stands among the root entries.
    const auto types = directory_entries(image, 0, "resource type directory");
    const DirectoryEntry* version_type = nullptr;
    for (const DirectoryEntry& entry : types) {
        if (entry.name == kResourceVersion) {  // an ID entry: named entries have the top bit set
            version_type = &entry;
            break;
        }
    }
    if (!version_type) throw PeFormatError("the image has no version resource");

    // Then its first name (or ID) and that name's first language. The walk has a fixed depth,
    // so directory offsets that point back up the tree cannot make it loop.
    const auto names = directory_entries(image, subdirectory_of(*version_type, "version type"),
                                         "version name directory");
    const auto languages = directory_entries(
        image, subdirectory_of(first_entry(names, "version name directory"), "version name"),
        "version language directory");
    const DirectoryEntry& language = first_entry(languages, "version language directory");
    // At the third level the target has to be a data entry, so here a set top bit is the error.
    if ((language.target & kSubdirectoryFlag) != 0) {
        throw PeFormatError("the version language entry is a directory, not data");
    }

    const auto data_entry = image.read_rva(std::uint64_t{image.resource_rva()} + language.target,
                                           16, "version data entry");
    // Unlike the offsets in the tree, this is an RVA of the whole image, so the resource
    // directory's address must not be added to it.
    const std::uint32_t data_rva = u32(&data_entry[0]);
    const std::uint32_t data_size = u32(&data_entry[4]);
    // Checked before the block is read, so that the 92 bytes used below belong to this resource
    // and not to whatever follows it. Only those bytes are read, however large the resource is.
    if (data_size < kVersionHeaderSize) {
        throw PeFormatError(fmt::format(
            "the version resource ({} bytes) is too small for its fixed record", data_size));
    }
    const auto block = image.read_rva(data_rva, kVersionHeaderSize, "version resource");

    static constexpr std::array<char, 16> key = {'V', 'S', '_', 'V', 'E', 'R', 'S', 'I',
                                                 'O', 'N', '_', 'I', 'N', 'F', 'O', '\0'};
    // The key is UTF-16 and starts after three 16-bit fields. Comparing the terminator too refuses
    // a longer key with the same beginning. It ends at byte 38, and padding to a multiple of 4
    // puts the fixed record at 40.
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (u16(&block[6 + 2 * i]) != static_cast<unsigned char>(key[i])) {
            throw PeFormatError("the version resource's root block is not VS_VERSION_INFO");
        }
    }
    // The block states its own length and the length of its value. Both must cover the fixed
    // record, or the bytes at offset 40 would be something else.
    if (u16(&block[0]) < kVersionHeaderSize || u16(&block[2]) < kFixedInfoSize) {
        throw PeFormatError("the VS_VERSION_INFO block holds no fixed file information");
    }
    const unsigned char* fixed = &block[kFixedInfoOffset];
    FixedFileInfo info;
    // The order of this array is the layout of the record: field i is read from byte 4 * i, so
    // file_version_ms comes from byte 8. The 13 fields make up the 52 bytes of kFixedInfoSize, and
    // reordering them would mix up the values silently.
    std::uint32_t* fields[] = {
        &info.signature,       &info.struc_version,      &info.file_version_ms,
        &info.file_version_ls, &info.product_version_ms, &info.product_version_ls,
        &info.file_flags_mask, &info.file_flags,         &info.file_os,
        &info.file_type,       &info.file_subtype,       &info.file_date_ms,
        &info.file_date_ls,
    };
    for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = u32(fixed + 4 * i);
    if (info.signature != kFixedSignature) {
        throw PeFormatError(
            fmt::format("the fixed file information has the signature {:#x}, not {:#x}",
                        info.signature, kFixedSignature));
    }
    return info;
}

// Gathers the resources of one type under all their names and languages, in directory order. An
// image without that type gives an empty list, whereas an image with no resource directory throws
// from the Image constructor.
std::vector<PeResource> read_resources(const ByteSource& source, std::uint32_t type) {
    const Image image(source);
    std::vector<PeResource> found;
    std::uint64_t total = 0;
    // A fixed depth again (type, name, language), so no offset can make the walk loop.
    for (const DirectoryEntry& type_entry :
         directory_entries(image, 0, "resource type directory")) {
        if (type_entry.name != type) continue;
        for (const DirectoryEntry& name : directory_entries(
                 image, subdirectory_of(type_entry, "resource type"), "resource name directory")) {
            for (const DirectoryEntry& language :
                 directory_entries(image, subdirectory_of(name, "resource name"),
                                   "resource language directory")) {
                // Tested before the target is used as an offset, since a set top bit would point
                // the read far from the entry.
                if ((language.target & kSubdirectoryFlag) != 0) {
                    throw PeFormatError("a resource language entry is a directory, not data");
                }
                const auto entry =
                    image.read_rva(std::uint64_t{image.resource_rva()} + language.target, 16,
                                   "resource data entry");
                const std::uint32_t size = u32(&entry[4]);
                // Entries may share their data: the sum is bounded, not each one alone.
                total += size;
                // The running total is tested before the data is copied, so the copies together
                // never exceed the size of the source. Two entries that share 600 bytes of a
                // 1000-byte image count as 1200 and are refused.
                if (total > source.size()) {
                    throw PeFormatError("the resources add up to more than the image");
                }
                // The name and language go in as raw entry fields, so a named resource keeps its
                // top bit and an offset to its name rather than an ID.
                found.push_back({type, name.name, language.name,
                                 image.read_rva(u32(&entry[0]), size, "resource data")});
            }
        }
    }
    return found;
}

namespace {

// Serves reads from an open file. The size is taken once at opening, and the range checks of the
// parser rely on that value.
class FileSource : public ByteSource {
  public:
    explicit FileSource(const std::string& path) : path_(path), file_(open_regular(path)) {
        size_ = file_.facts().size;
    }

    std::uint64_t size() const override { return size_; }

    void read(std::uint64_t offset, void* out, std::size_t count) const override {
        char* into = static_cast<char*>(out);
        std::size_t done = 0;
        try {
            // One call may deliver fewer bytes than asked, so the loop continues from where it
            // stopped. A result of 0 means the end of the data.
            while (done < count) {
                const std::size_t got = file_.read_at(offset + done, into + done, count - done);
                if (got == 0) break;
                done += got;
            }
        } catch (const KorvaneError& failure) {
            throw PeFormatError(failure.what());
        }
        // Reached with too few bytes when the file has become shorter since its size was taken.
        // The caller never gets a partly filled buffer as a success.
        if (done != count) {
            throw PeFormatError(
                fmt::format("cannot read {} bytes at offset {:#x} of '{}'", count, offset, path_));
        }
    }

  private:
    // Only regular files: opening a pipe or a device could block or never end.
    static platform::FileReader open_regular(const std::string& path) {
        std::error_code ec;
        // With the error code, a path that is missing or cannot be examined also gives false, so
        // it is refused with the same message.
        if (!std::filesystem::is_regular_file(path_from_utf8(path), ec)) {
            throw PeFormatError(fmt::format("'{}' is not a regular file", path));
        }
        try {
            return platform::FileReader(path);
        } catch (const KorvaneError& failure) {
            throw PeFormatError(failure.what());
        }
    }

    std::string path_;
    mutable platform::FileReader file_;
    std::uint64_t size_ = 0;
};

// Serves reads from bytes the caller holds. The span is borrowed, so those bytes must stay in
// place while the source is used.
class MemorySource : public ByteSource {
  public:
    explicit MemorySource(std::span<const unsigned char> image) : image_(image) {}

    std::uint64_t size() const override { return image_.size(); }

    void read(std::uint64_t offset, void* out, std::size_t count) const override {
        // The same subtraction as in read_bytes, repeated so that the copy is bounded for a direct
        // caller as well.
        if (offset > image_.size() || count > image_.size() - offset) {
            throw PeFormatError("read outside the image");
        }
        std::memcpy(out, image_.data() + offset, count);
    }

  private:
    std::span<const unsigned char> image_;
};

}  // namespace

// The file is open only during this call; the returned record holds plain numbers and does not
// depend on it.
FixedFileInfo read_fixed_file_info(const std::string& path) {
    const FileSource source(path);
    return read_fixed_file_info(source);
}

std::vector<PeResource> read_resources(const std::string& path, std::uint32_t type) {
    const FileSource source(path);
    return read_resources(source, type);
}

FixedFileInfo read_fixed_file_info(std::span<const unsigned char> image) {
    const MemorySource source(image);
    return read_fixed_file_info(source);
}

std::string file_version_text(const FixedFileInfo& info) {
    return fmt::format("{}.{}.{}.{}", info.file_version_ms >> 16, info.file_version_ms & 0xFFFF,
                       info.file_version_ls >> 16, info.file_version_ls & 0xFFFF);
}

// The doubled braces print as single ones. Values are decimal, so the signature appears as
// 4277077181, and the arguments must keep the order of the labels because nothing else ties them
// together.
std::string describe_fixed_file_info(const FixedFileInfo& info) {
    return fmt::format(
        "{{'Signature': {}, 'StrucVersion': {}, 'FileVersionMS': {}, 'FileVersionLS': {}, "
        "'ProductVersionMS': {}, 'ProductVersionLS': {}, 'FileFlagsMask': {}, 'FileFlags': {}, "
        "'FileOS': {}, 'FileType': {}, 'FileSubtype': {}, 'FileDateMS': {}, 'FileDateLS': {}}}",
        info.signature, info.struc_version, info.file_version_ms, info.file_version_ls,
        info.product_version_ms, info.product_version_ls, info.file_flags_mask, info.file_flags,
        info.file_os, info.file_type, info.file_subtype, info.file_date_ms, info.file_date_ls);
}

}  // namespace korvane
