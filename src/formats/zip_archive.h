// Reading an archive: libzip handles with their deleters, the member list, and the guard that
// keeps archive members below the extraction directory.
#pragma once

#include <zip.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "support/errors.h"
#include "support/text_list.h"
#include "support/unique_handle.h"

// An archive is only ever read, so it is discarded rather than closed (closing would write it).
KORVANE_REGISTER_DELETER(zip_t, zip_discard)
KORVANE_REGISTER_DELETER(zip_file_t, zip_fclose)

namespace korvane {

using ZipArchive = UniquePtr<zip_t>;
using ZipFile = UniquePtr<zip_file_t>;

// The archive that `file` has open, read through that handle with positioned reads, never by
// name; `file` must stay open while the archive is. Throws KorvaneError naming the file.
ZipArchive open_zip_from_file(platform::FileReader& file);

// The archive at `zip_path`, opened by its name for reading. Throws KorvaneError naming the file
// with libzip's text.
ZipArchive open_zip_by_name(const std::string& zip_path);

// One member of an archive, read from its first byte to its last.
class ZipMemberReader {
  public:
    // The member at `index` of `archive`, called `member_name` in `archive_path` for the errors;
    // `archive` must stay open while the reader is. Throws KorvaneError when it cannot be opened.
    ZipMemberReader(zip_t* archive, zip_uint64_t index, std::string member_name,
                    std::string archive_path);

    // Reads up to `size` bytes into `buffer`: how many were read, 0 at the end. Throws
    // KorvaneError naming the member and the archive when they cannot be read.
    std::size_t read(char* buffer, std::size_t size);

  private:
    ZipFile file_;
    std::string member_name_;
    std::string archive_path_;
};

// The names of every member of `archive`, in its order, as the archive gives them. Throws
// KorvaneError naming `archive_path` when a name cannot be read.
TextList zip_member_names(zip_t* archive, const std::string& archive_path);

// An archive member's name made safe to join below the extraction directory: "/" and "\" both
// separate, a drive or root at the start and every empty, "." and ".." component are dropped.
std::string safe_member_path(std::string_view name);

}  // namespace korvane
