// Fixtures for the process tests: scratch directories, a PATH override, fake task-list tools and
// named copies of /bin/sleep that run until the fixture ends them.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/scratch.h"

extern char** environ;

namespace korvane::testing {

namespace fs = std::filesystem;

// Polls `done` every 20 ms for at most `limit`; true once it holds.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Sets PATH for the life of the object.
class PathOverride {
  public:
    explicit PathOverride(const std::string& value) {
        if (const char* old = std::getenv("PATH")) saved_ = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~PathOverride() {
        if (saved_) {
            ::setenv("PATH", saved_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    PathOverride(const PathOverride&) = delete;
    PathOverride& operator=(const PathOverride&) = delete;

  private:
    std::optional<std::string> saved_;
};

// A fake `ps` in `directory` running the shell `body`, and PATH naming only that directory.
class FakeTaskListTool {
  public:
    FakeTaskListTool(const fs::path& directory, const std::string& body)
        : path_((fs::create_directories(directory), directory.string())) {
        write_text(directory / "ps", "#!/bin/sh\n" + body + "\n", true);
    }

  private:
    PathOverride path_;
};

// A copy of /bin/sleep at `file`, running for a minute until stopped.
class RunningProgram {
  public:
    explicit RunningProgram(const fs::path& file) {
        fs::copy_file("/bin/sleep", file, fs::copy_options::overwrite_existing);
        const std::string program = file.string();
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~RunningProgram() { stop(); }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    bool running() const { return pid_ > 0; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

}  // namespace korvane::testing
