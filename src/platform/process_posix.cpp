// POSIX only: starting programs, files and shell commands without waiting, and the delayed
// removal job.
#include "platform/process.h"

// Process creation itself lives in the fork and exec layer.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/spawn_posix.h"

namespace korvane::platform {
namespace {

// Each pair becomes one "name=value" string, so A mapped to 1 gives "A=1". An empty map gives an
// empty list, which the spawn layer takes as an empty environment, not as the caller's.
std::vector<std::string> environment_entries(const std::map<std::string, std::string>& variables) {
    std::vector<std::string> entries;
    entries.reserve(variables.size());
    for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
    return entries;
}

// A relative program path means what it means in the caller's directory, not in the child's.
std::string absolute_text(const std::string& path) {
    // Only the current directory is put in front: with /srv as the current directory, "tools/run"
    // becomes "/srv/tools/run". PATH is not searched, and the file need not exist yet.
    return std::filesystem::absolute(std::filesystem::path(path)).string();
}

}  // namespace

void start_process(const ProcessSpec& launch) {
    if (launch.program.empty()) throw KorvaneError("Cannot start a process: no program given");
    posix::ChildSetup setup;
    setup.executable = absolute_text(launch.program);
    // Argument zero keeps the spelling the caller gave, while the file executed is the absolute
    // path.
    setup.argv.push_back(launch.program);
    setup.argv.insert(setup.argv.end(), launch.arguments.begin(), launch.arguments.end());
    setup.working_directory = launch.working_directory;
    if (launch.environment) setup.environment = environment_entries(*launch.environment);
    if (launch.inherited_handle >= 0) {
        setup.inherited_descriptors.push_back(static_cast<int>(launch.inherited_handle));
    }
    posix::spawn_detached(setup, fmt::format("'{}'", launch.program));
}

bool can_ask_for_elevation() { return false; }

// Throws instead of returning false, because false tells the caller that the request was refused
// at the prompt.
bool start_elevated(const ProcessSpec& launch) {
    throw KorvaneError(fmt::format(
        "cannot start '{}' with administrator rights: this system has no way to ask for them",
        launch.program));
}

void start_file(const std::string& path) {
    const std::string what = fmt::format("'{}'", path);
    if (path.empty()) throw KorvaneError("Cannot start a file: no path given");
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0) {
        throw KorvaneError(fmt::format("Cannot start {}: {}", what, posix::system_text()));
    }
    // Must come before the execute check below: directories commonly carry execute permission and
    // would pass it.
    if (!S_ISREG(facts.st_mode)) {
        throw KorvaneError(fmt::format("Cannot start {}: it is not a regular file", what));
    }
    posix::ChildSetup setup;
    const std::string absolute = absolute_text(path);
    // The execute bit alone does not make a file loadable. A script without a "#!" line fails to
    // exec with ENOEXEC, and shell_fallback then has the child run it through /bin/sh.
    if (::access(path.c_str(), X_OK) == 0) {
        setup.executable = absolute;
        setup.argv = {path};
        setup.shell_fallback = true;
    } else {
        // Checked here because the spawn layer reports failures only up to the exec: /bin/sh
        // itself would start, and its failure to read the script would not reach the caller.
        if (::access(path.c_str(), R_OK) != 0) {
            throw KorvaneError(
                fmt::format("Cannot start {} through /bin/sh: {}", what, posix::system_text()));
        }
        setup.executable = "/bin/sh";
        // The absolute path starts with a slash, so a file named "-x.sh" cannot be taken for an
        // option of sh.
        setup.argv = {"sh", absolute};
    }
    posix::spawn_detached(setup, what);
}

void start_shell_command(const std::string& command, const std::string& working_directory,
                         const std::map<std::string, std::string>& environment) {
    posix::ChildSetup setup;
    setup.executable = "/bin/sh";
    // The whole command is one argument after -c, so sh does all the parsing. A failure inside the
    // command is not reported here.
    setup.argv = {"sh", "-c", command};
    setup.working_directory = working_directory;
    setup.environment = environment_entries(environment);
    posix::spawn_detached(setup, fmt::format("the command interpreter for '{}'", command));
}

void schedule_directory_removal(const std::string& directory, const std::string& working_directory,
                                int delay_seconds, long long inherited_handle) {
    // The script is fixed text; the delay and the directory arrive as its positional arguments.
    static const char* const script = R"(sleep "$1" >/dev/null 2>&1 && rm -rf -- "$2")";
    posix::FileDescriptor null_device = posix::open_null_device();
    posix::ChildSetup setup;
    setup.executable = "/bin/sh";
    // The "sh" after the script fills $0, which makes the delay $1 and the directory $2.
    setup.argv = {"sh", "-c", script, "sh", std::to_string(delay_seconds), directory};
    setup.working_directory = working_directory;
    // All three streams go to the null device, so the job keeps none of the caller's terminal or
    // pipes open and rm stays quiet.
    for (int& stream : setup.standard_streams) stream = null_device.get();
    if (inherited_handle >= 0) {
        setup.inherited_descriptors.push_back(static_cast<int>(inherited_handle));
    }
    posix::spawn_detached(setup, fmt::format("the removal job for '{}'", directory));
}

}  // namespace korvane::platform
