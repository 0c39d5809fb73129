// libzip handles with their deleters, and the guard that keeps archive members below the
// extraction directory.
#pragma once

#include <zip.h>

#include <memory>
#include <string>

namespace korvane {

struct ZipArchiveDeleter {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipArchiveDeleter>;

struct ZipFileDeleter {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileDeleter>;

// An archive member's name made safe to join below the extraction directory: "/" and "\" both
// separate, a drive or root at the start and every empty, "." and ".." component are dropped.
std::string safe_member_path(const std::string& name);

}  // namespace korvane
