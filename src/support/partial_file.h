// A file being written that must not outlive a failure: removed when the guard goes out of
// scope, unless the writer committed it as complete.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "support/utf8_path.h"

namespace korvane {

class PartialFile {
  public:
    explicit PartialFile(std::string path) : path_(std::move(path)) {}
    ~PartialFile() {
        if (committed_) return;
        std::error_code ignored;  // a file that is not there is no error
        std::filesystem::remove(path_from_utf8(path_), ignored);
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // The file is whole: keep it.
    void commit() { committed_ = true; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    bool committed_ = false;
};

}  // namespace korvane
