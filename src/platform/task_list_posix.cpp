// POSIX only: the task list from `ps`, found on PATH and run directly.
#include "platform/process.h"

// `ps` runs below this process through the fork and exec layer.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "platform/file_descriptor_posix.h"
#include "platform/spawn_posix.h"

namespace korvane::platform {
namespace {

constexpr const char* kTool = "ps";

// The first executable regular file named `tool` in the directories of PATH; an empty entry is
// the current directory, and an unset PATH means /bin:/usr/bin.
std::optional<std::string> find_on_path(const std::string& tool) {
    const char* variable = std::getenv("PATH");
    const std::string list = variable ? variable : "/bin:/usr/bin";
    const std::string_view entries(list);
    size_t start = 0;
    for (;;) {
        const size_t end = entries.find(':', start);
        const std::string_view entry =
            entries.substr(start, end == std::string_view::npos ? end : end - start);
        const std::string candidate =
            (entry.empty() ? std::string(".") : std::string(entry)) + "/" + tool;
        struct stat facts {};
        if (::stat(candidate.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) return std::nullopt;
        start = end + 1;
    }
}

// Waits for the child when the owner goes without having done so.
class ChildReaper {
  public:
    explicit ChildReaper(pid_t pid) : pid_(pid) {}
    ~ChildReaper() {
        if (pid_ <= 0) return;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;
    pid_t release() {
        const pid_t pid = pid_;
        pid_ = -1;
        return pid;
    }

  private:
    pid_t pid_;
};

// Runs `tool` with `arguments`, standard error discarded, and returns its standard output.
std::string run_and_capture(const std::string& tool, const std::vector<std::string>& arguments) {
    const std::string what = fmt::format("the task list tool '{}'", tool);
    posix::Pipe output = posix::make_pipe();
    posix::FileDescriptor null_device = posix::open_null_device();
    posix::ChildSetup setup;
    setup.executable = tool;
    setup.argv = {kTool};
    setup.argv.insert(setup.argv.end(), arguments.begin(), arguments.end());
    setup.standard_streams[0] = null_device.get();
    setup.standard_streams[1] = output.write_end.get();
    setup.standard_streams[2] = null_device.get();
    ChildReaper child(posix::spawn_child(setup, what));
    output.write_end.reset();

    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(output.read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            throw KorvaneError(
                fmt::format("Cannot read the output of {}: {}", what, posix::system_text()));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    const int status = posix::wait_for_child(child.release(), what);
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code != 0) {
            throw TaskListToolFailed(fmt::format("{} ended with exit code {}", what, code), code);
        }
        return text;
    }
    if (WIFSIGNALED(status)) {
        throw KorvaneError(fmt::format("{} was ended by signal {}", what, WTERMSIG(status)));
    }
    throw KorvaneError(fmt::format("{} ended in an unknown way", what));
}

// One line of `ps` output: the process id, optionally the state, and the last column, which is
// the rest of the line.
struct Row {
    std::string pid;
    std::string state;
    std::string value;
};

std::vector<Row> parse_rows(const std::string& text, bool with_state) {
    std::vector<Row> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t pid_start = line.find_first_not_of(' ');
        if (pid_start == std::string::npos) continue;
        const size_t pid_end = line.find_first_not_of("0123456789", pid_start);
        if (pid_end == pid_start || pid_end == std::string::npos) continue;
        Row row;
        row.pid = line.substr(pid_start, pid_end - pid_start);
        size_t rest = line.find_first_not_of(' ', pid_end);
        if (with_state && rest != std::string::npos) {
            const size_t state_end = std::min(line.find(' ', rest), line.size());
            row.state = line.substr(rest, state_end - rest);
            rest = line.find_first_not_of(' ', state_end);
        }
        if (rest != std::string::npos) row.value = line.substr(rest);
        rows.push_back(std::move(row));
    }
    return rows;
}

// The image name of an executable path: its last component, without the mark of a file that was
// deleted while it runs.
std::string image_name(std::string path) {
    static const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.resize(path.size() - deleted.size());
    }
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The command name of the process `pid` (digits only), or empty where it cannot be read.
std::string command_name(const std::string& pid) {
    const posix::FileDescriptor file(
        ::open(("/proc/" + pid + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return {};
    char buffer[64];
    ssize_t n;
    do {
        n = ::read(file.get(), buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return {};
    std::string name(buffer, static_cast<size_t>(n));
    if (name.back() == '\n') name.pop_back();
    return name;
}

}  // namespace

std::string task_list() {
    const std::optional<std::string> tool = find_on_path(kTool);
    if (!tool) {
        throw TaskListToolMissing(
            fmt::format("Cannot list the running processes: '{}' was not found on PATH", kTool));
    }
    // One run of the tool: the executable paths give full image names. Where a path cannot be
    // read ("-": a process of another user or a kernel thread) the command name, cut at 15
    // characters, stands in, read from the process's own entry in /proc, which anyone may read.
    // Ended processes that wait to be reaped (state Z) no longer run anything and are left out.
    std::string names;
    for (const auto& row : parse_rows(
             run_and_capture(*tool, {"-A", "-o", "pid=", "-o", "stat=", "-o", "exe="}), true)) {
        if (row.state.starts_with('Z')) continue;
        const std::string name =
            !row.value.empty() && row.value != "-" ? image_name(row.value) : command_name(row.pid);
        if (name.empty()) continue;
        names += name;
        names += '\n';
    }
    return names;
}

}  // namespace korvane::platform
