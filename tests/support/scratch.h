// Scratch directories and small file and text helpers shared by the unit tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

namespace korvane::testing {

namespace fs = std::filesystem;

// A fresh directory below the system's temporary folder, removed with its content at the end.
class ScratchDirectory {
  public:
    explicit ScratchDirectory(const std::string& name = "korvane-test") {
        // A random name made only when nothing has it yet (mkdtemp's way, on every system).
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path candidate =
                fs::temp_directory_path() / (name + "-" + std::to_string(random()));
            std::error_code ec;
            if (fs::create_directory(candidate, ec) && !ec) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot make a scratch directory for " + name);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Writes `text` as the whole of `file`, making its directories; an executable file can be run by
// its owner, any other is readable and writable by its owner only. A file that cannot be written
// is left for the test's own checks to notice: some tests write where the code under test has
// just removed the directory.
inline void write_text(const fs::path& file, const std::string& text, bool executable = false) {
    std::error_code ignored;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ignored);
    std::ofstream(file, std::ios::binary) << text;
    fs::permissions(file,
                    executable
                        ? fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read
                        : fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ignored);
}

// The whole of `file` as bytes; empty when it cannot be read.
inline std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// How many times `part` occurs in `text`, overlapping occurrences included.
inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
        ++found;
    }
    return found;
}

}  // namespace korvane::testing
