// The updater directory of a unit test: a scratch folder made the working directory, with the
// program as if started from it, and everything put back at the end.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "about.h"

namespace korvane::testing {

// `<scratch>/app/updater`, made the working directory, with argument zero `updater` in it (or in
// its `_temp` for a temporary copy). The scratch folder is named after the test binary and the
// running test: the same name in a death test's child, which on Windows runs the test again from
// inside the folder, and another for each test that ctest runs at the same time. Whatever an
// earlier run left there goes first. The working directory and argument zero come back, and the
// folder goes, when the object does.
class UpdaterDirectory {
  public:
    enum class Program { launcher, temporary_copy };

    explicit UpdaterDirectory(const std::string& tag, Program program = Program::launcher)
        : saved_directory_(std::filesystem::current_path()),
          saved_argument_zero_(about::argument_zero()) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = std::filesystem::temp_directory_path() /
                ("korvane_" + tag + "_" +
                 std::to_string(std::hash<std::string>{}(KORVANE_UPDATER_BINARY)) + "_" +
                 test->test_suite_name() + "_" + test->name());
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
        std::filesystem::create_directories(path());
        program_ =
            program == Program::temporary_copy ? path() / "_temp" / "updater" : path() / "updater";
        std::filesystem::create_directories(program_.parent_path());
        std::filesystem::current_path(path());
        about::capture_start(program_.string().c_str());
    }
    ~UpdaterDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(saved_directory_, ignored);
        about::capture_start(saved_argument_zero_.c_str());
        std::filesystem::remove_all(root_, ignored);
    }
    UpdaterDirectory(const UpdaterDirectory&) = delete;
    UpdaterDirectory& operator=(const UpdaterDirectory&) = delete;

    // The updater directory (the working directory).
    std::filesystem::path path() const { return root_ / "app" / "updater"; }
    // The application directory above it.
    std::filesystem::path application() const { return root_ / "app"; }
    // The scratch folder that holds both, for a test's own files (servers' folders, say).
    const std::filesystem::path& root() const { return root_; }
    // Argument zero: the running executable's path.
    const std::filesystem::path& program() const { return program_; }

  private:
    std::filesystem::path saved_directory_;
    std::string saved_argument_zero_;
    std::filesystem::path root_;
    std::filesystem::path program_;
};

}  // namespace korvane::testing
