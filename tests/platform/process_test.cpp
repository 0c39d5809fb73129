// Process creation, the delayed removal job and the task list on POSIX. Started processes are
// observed through this very test binary: run with KORVANE_CHILD_REPORT set, it writes what it
// was given (arguments, working directory, environment, session, open descriptors) to that file
// and ends before any test runs.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "process_fixtures.h"

namespace korvane::platform {
namespace {

using korvane::testing::eventually;
using korvane::testing::FakeTaskListTool;
using korvane::testing::PathOverride;
using korvane::testing::read_text;
using korvane::testing::RunningProgram;
using korvane::testing::ScratchDirectory;
using korvane::testing::write_text;
using nlohmann::json;
namespace fs = std::filesystem;

// The tests start real processes and judge them by what they leave behind: a JSON report, marker
// files and their entries under /proc. Because the started processes are detached, a test can't
// wait for them as children, so it polls with `eventually` and reads a result once it is there.
// Files to be polled are mostly written under another name and renamed, which keeps a poll from
// seeing half of one. The task list tests instead change PATH, so that the real `ps`, a fake one
// or none is found.
constexpr const char* kReportVariable = "KORVANE_CHILD_REPORT";

// Device and inode together name an open file in the same way in two processes, so the parent can
// compare its own stdout with the child's without knowing a path.
std::string file_identity(int fd) {
    struct stat facts {};
    if (::fstat(fd, &facts) != 0) return "closed";
    return std::to_string(facts.st_dev) + ":" + std::to_string(facts.st_ino);
}

// Splits the form used by /proc/<pid>/cmdline, where a NUL ends each argument. The closing NUL
// adds no empty part, but an empty argument in the middle is kept: "a\0\0b\0" gives "a", "" and
// "b". Empty input gives no parts.
std::vector<std::string> nul_separated(const std::string& bytes) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < bytes.size()) {
        const size_t end = bytes.find('\0', start);
        parts.push_back(bytes.substr(start, end - start));
        // Without a closing NUL, `end` is npos; `substr` has then already taken the rest of the
        // text, and `end + 1` would wrap to 0 and start over.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// The child's side: runs during static initialisation of the started copy of this binary.
const bool kReportedAsChild = [] {
    const char* report = std::getenv(kReportVariable);
    // In an ordinary test run the variable is unset, so this initialiser does nothing and main
    // goes on to the tests.
    if (!report) return false;
    json facts;
    facts["argv"] = nul_separated(read_text("/proc/self/cmdline"));
    facts["cwd"] = fs::current_path().string();
    json environment = json::object();
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // Both calls find the first '=', so a value may hold more of them: "KORVANE_ONLY=value
        // with = sign" keeps "value with = sign" whole.
        environment[text.substr(0, text.find('='))] = text.substr(text.find('=') + 1);
    }
    facts["environment"] = environment;
    facts["session"] = ::getsid(0);
    facts["parent"] = ::getppid();
    facts["stdout"] = file_identity(STDOUT_FILENO);
    std::vector<int> descriptors;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        // The three standard streams are left out, as the child is meant to have them; what counts
        // is a descriptor above 2 that leaked in from the parent.
        if (fd > STDERR_FILENO && ::fcntl(fd, F_GETFD) >= 0) descriptors.push_back(fd);
    }
    facts["descriptors"] = descriptors.size();  // the listing's own descriptor is one
    // The parent polls for the report's final name and parses it at once, so the text is completed
    // under another name in the same directory and then renamed in one step.
    const std::string part = std::string(report) + ".part";
    write_text(part, facts.dump());
    std::rename(part.c_str(), report);
    // Leaves without returning to static initialisation, so main is not reached and no destructors
    // or exit handlers run in the copy.
    std::_Exit(0);
}();

// The link gives an absolute path, which still holds when the child is started in another working
// directory.
std::string this_binary() { return fs::read_symlink("/proc/self/exe").string(); }

// Gives a null value when no report appears within the default limit of `eventually`, so callers
// check `is_null()` before they look at fields.
json await_report(const fs::path& report) {
    if (!eventually([&] { return fs::exists(report); })) return json();
    return json::parse(read_text(report));
}

TEST(StartProcessTest, ChildGetsExactArgumentsDirectoryAndEnvironmentAndIsDetached) {
    ScratchDirectory scratch;
    const fs::path directory = scratch.path() / "work dir";
    fs::create_directories(directory);
    const fs::path report = scratch.path() / "report.json";
    // A descriptor that is not close-on-exec must still not reach the child.
    const int stray = ::open("/dev/null", O_RDONLY);

    ProcessSpec launch;
    launch.program = this_binary();
    // A space, an empty argument, a quote, shell syntax and a backslash: an argument that passed
    // through a shell or a joined command line would arrive split, expanded or missing.
    launch.arguments = {"--upgrade", "two words", "", "quote\"d", "$HOME;rm -rf x", "back\\slash"};
    launch.working_directory = directory.string();
    // This map is the child's whole environment, so the report variable has to be in it; without
    // it the copy would run the test suite instead of reporting.
    launch.environment = std::map<std::string, std::string>{{kReportVariable, report.string()},
                                                            {"KORVANE_ONLY", "value with = sign"}};
    start_process(launch);
    ::close(stray);

    // The intermediate process is reaped: nothing is left for this process to wait for.
    errno = 0;
    // With WNOHANG a child that still runs would give 0, and one that has ended would give its
    // pid. Only -1 with ECHILD shows that there is no child at all.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    const json facts = await_report(report);
    ASSERT_FALSE(facts.is_null()) << "the child did not report";
    std::vector<std::string> expected_argv = {launch.program};
    expected_argv.insert(expected_argv.end(), launch.arguments.begin(), launch.arguments.end());
    EXPECT_EQ(facts["argv"].get<std::vector<std::string>>(), expected_argv);
    EXPECT_EQ(facts["cwd"], directory.string());
    EXPECT_EQ(facts["environment"],
              json({{kReportVariable, report.string()}, {"KORVANE_ONLY", "value with = sign"}}));
    // Another session and another parent show the detachment; stdout, by contrast, is still the
    // same open file as here.
    EXPECT_NE(facts["session"], ::getsid(0));
    EXPECT_NE(facts["parent"], ::getpid());
    EXPECT_EQ(facts["stdout"], file_identity(STDOUT_FILENO));
    EXPECT_EQ(facts["descriptors"], 1);
}

// Leaves the directory and environment of the spec unset. The report variable reaches the child
// through this process's own environment, so the report's arrival is itself evidence of
// inheritance.
TEST(StartProcessTest, InheritsEnvironmentAndDirectoryWhenNoneGiven) {
    ScratchDirectory scratch;
    const fs::path report = scratch.path() / "report.json";
    ::setenv(kReportVariable, report.c_str(), 1);
    ProcessSpec launch;
    launch.program = this_binary();
    start_process(launch);
    ::unsetenv(kReportVariable);

    const json facts = await_report(report);
    ASSERT_FALSE(facts.is_null()) << "the child did not report";
    EXPECT_EQ(facts["argv"], json::array({launch.program}));
    EXPECT_EQ(facts["cwd"], fs::current_path().string());
    EXPECT_EQ(facts["environment"][kReportVariable], report.string());
}

TEST(StartProcessTest, FailureToStartIsReportedWithProgramAndSystemText) {
    ScratchDirectory scratch;
    const fs::path not_executable = scratch.path() / "plain.txt";
    write_text(not_executable, "data");
    // A missing path gives "No such file or directory", while a file without the execute bit and a
    // directory both give "Permission denied". The quote after a name in the expected text checks
    // that the name is quoted whole.
    struct Case {
        std::string program;
        std::string directory;
        std::vector<std::string> expected;
    } cases[] = {
        {(scratch.path() / "missing").string(), "", {"missing'", "No such file or directory"}},
        {not_executable.string(), "", {"plain.txt'", "Permission denied"}},
        {scratch.path().string(), "", {"Permission denied"}},
        {this_binary(),
         (scratch.path() / "gone").string(),
         {"working directory '" + (scratch.path() / "gone").string() + "'",
          "No such file or directory"}},
        {"", "", {"no program given"}},
    };
    for (const auto& c : cases) {
        ProcessSpec launch;
        launch.program = c.program;
        launch.working_directory = c.directory;
        try {
            start_process(launch);
            ADD_FAILURE() << "started " << c.program;
        } catch (const KorvaneError& failure) {
            const std::string text = failure.what();
            // For the case with no program this search is for an empty string and matches at once;
            // the expected parts do the checking there.
            EXPECT_NE(text.find(c.program), std::string::npos) << text;
            for (const auto& part : c.expected) {
                EXPECT_NE(text.find(part), std::string::npos) << text;
            }
        }
    }
}

TEST(StartFileTest, RunsProgramsAndScriptsInTheCallersDirectory) {
    ScratchDirectory scratch;
    const fs::path marker = scratch.path() / "ran";
    // Written aside and renamed, so that the marker never shows half written.
    const std::string body = "printf '%s|%s' \"$PWD\" \"$KORVANE_INHERITED\" > '" +
                             marker.string() + ".part' && mv '" + marker.string() + ".part' '" +
                             marker.string() + "'\n";
    struct Case {
        const char* name;
        std::string text;
        bool executable;
    } cases[] = {
        {"with shebang.sh", "#!/bin/sh\n" + body, true},
        {"no shebang.bat", body, true},  // refused by exec as no program: the shell runs it
        {"not executable.bat", body, false},
    };
    ::setenv("KORVANE_INHERITED", "yes", 1);
    for (const auto& c : cases) {
        // The marker of the previous case has to go, or it would satisfy the wait before the next
        // script has run.
        fs::remove(marker);
        const fs::path script = scratch.path() / c.name;
        write_text(script, c.text, c.executable);
        start_file(script.string());
        EXPECT_TRUE(eventually([&] { return fs::exists(marker); })) << c.name;
        EXPECT_EQ(read_text(marker), fs::current_path().string() + "|yes") << c.name;
    }
    ::unsetenv("KORVANE_INHERITED");
}

TEST(StartFileTest, MissingFileOrDirectoryThrows) {
    ScratchDirectory scratch;
    EXPECT_THROW(start_file((scratch.path() / "missing.bat").string()), KorvaneError);
    // The directory exists, so a check for mere existence would not be enough to refuse it.
    EXPECT_THROW(start_file(scratch.path().string()), KorvaneError);
}

TEST(StartShellCommandTest, RunsInDirectoryWithGivenEnvironment) {
    ScratchDirectory scratch;
    // The relative name `out` puts the result in the given directory, and `${HOME-unset}` prints
    // "unset" only if HOME is undefined, which shows that the environment is replaced and not
    // added to.
    start_shell_command("printf '%s|%s|%s' \"$PWD\" \"$KORVANE_FRESH\" \"${HOME-unset}\" > out",
                        scratch.path().string(), {{"KORVANE_FRESH", "1"}});
    const fs::path out = scratch.path() / "out";
    // The shell creates `out` for the redirection before printf writes to it, so existence alone
    // could be seen while the file is still empty.
    ASSERT_TRUE(eventually([&] { return fs::exists(out) && !read_text(out).empty(); }));
    EXPECT_EQ(read_text(out), scratch.path().string() + "|1|unset");

    EXPECT_THROW(start_shell_command("true", (scratch.path() / "gone").string(), {}), KorvaneError);
}

// The process whose arguments include `argument`, if one runs.
std::optional<int> process_with_argument(const std::string& argument) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Entries of /proc that are not wholly digits are not processes. The later match is on a
        // complete argument, so a longer path containing this one does not count.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto argv = nul_separated(read_text(entry.path() / "cmdline"));
        if (std::find(argv.begin(), argv.end(), argument) != argv.end()) return std::stoi(name);
    }
    return std::nullopt;
}

TEST(DirectoryRemovalTest, RemovesExactlyThatDirectoryAfterTheDelay) {
    ScratchDirectory scratch;
    // If a shell read this name as code, `rm -rf keep` would remove the file beside it. The
    // sibling `we ird` would be hit by a path cut short after its second word.
    const fs::path victim = scratch.path() / "we ird \"q\" 'a' $HOME ;rm -rf keep; `x`";
    fs::create_directories(victim / "sub dir");
    write_text(victim / "sub dir" / "file", "x");
    const fs::path prefix_sibling = scratch.path() / "we ird";
    fs::create_directories(prefix_sibling);
    write_text(scratch.path() / "keep", "must stay");

    // Two seconds leave time to look at the waiting job under /proc, and the later wait of up to
    // ten seconds covers the delay.
    schedule_directory_removal(victim.string(), scratch.path().string(), 2);

    // While it waits: the job runs detached in the given directory with no streams of ours.
    const auto job = process_with_argument(victim.string());
    ASSERT_TRUE(job) << "no removal job found";
    const fs::path proc = "/proc/" + std::to_string(*job);
    // The kernel shows the resolved directory here, so the scratch path must itself be free of
    // symbolic links for the two to match.
    EXPECT_EQ(fs::read_symlink(proc / "cwd"), scratch.path());
    for (const char* fd : {"0", "1", "2"}) {
        EXPECT_EQ(fs::read_symlink(proc / "fd" / fd), "/dev/null") << fd;
    }
    EXPECT_NE(::getsid(*job), ::getsid(0));
    EXPECT_TRUE(fs::exists(victim)) << "removed before the delay";

    EXPECT_TRUE(eventually([&] { return !fs::exists(victim); }));
    EXPECT_TRUE(fs::exists(prefix_sibling));
    EXPECT_EQ(read_text(scratch.path() / "keep"), "must stay");
}

TEST(DirectoryRemovalTest, FailedWaitLeavesTheDirectory) {
    ScratchDirectory scratch;
    const fs::path victim = scratch.path() / "_temp";
    fs::create_directories(victim);
    // sleep refuses a negative delay, so the removal must not follow.
    schedule_directory_removal(victim.string(), scratch.path().string(), -1);
    // The directory is looked at after the job has ended; an earlier look would find it there
    // whatever the job went on to do.
    EXPECT_TRUE(eventually([&] { return !process_with_argument(victim.string()); }));
    EXPECT_TRUE(fs::exists(victim));
}

TEST(DirectoryRemovalTest, JobThatCannotStartThrows) {
    ScratchDirectory scratch;
    EXPECT_THROW(schedule_directory_removal((scratch.path() / "_temp").string(),
                                            (scratch.path() / "gone").string(), 1),
                 KorvaneError);
}

TEST(TaskListTest, ListsFullImageNames) {
    ScratchDirectory scratch;
    // The name has 36 characters, well past the 15 that Linux keeps as a process's short name, so
    // a list built from short names would fail here.
    RunningProgram program(scratch.path() / "a-process-with-a-long-image-name.exe");
    ASSERT_TRUE(program.running());
    const std::string tasks = task_list();
    // The added newline lets the first line match too, and the newlines on both sides demand a
    // whole line.
    EXPECT_NE(("\n" + tasks).find("\na-process-with-a-long-image-name.exe\n"), std::string::npos)
        << tasks;
    EXPECT_EQ(tasks.find(scratch.path().string()), std::string::npos) << "paths, not image names";
    program.stop();
    // `stop` also reaps the process, so no zombie is left to be listed.
    EXPECT_EQ(task_list().find("a-process-with-a-long-image-name.exe"), std::string::npos);
}

TEST(TaskListTest, OneRunOfTheToolPerLookNamesUnreadableImagesByCommand) {
    ScratchDirectory scratch;
    const fs::path runs = scratch.path() / "runs";
    // This process stands for one whose executable cannot be read; the ended one is left out.
    FakeTaskListTool tool(scratch.path() / "tool", "echo run >> '" + runs.string() + "'\necho '" +
                                                       std::to_string(::getpid()) +
                                                       " S    -'\necho '   7 Z    /opt/ended.exe'");
    const std::string tasks = task_list();
    EXPECT_EQ(tasks, "korvane_tests\n");
    EXPECT_EQ(read_text(runs), "run\n");
}

TEST(TaskListTest, ToolFailuresAreTold) {
    ScratchDirectory scratch;
    {
        // The directory is not created, so no `ps` can be found through PATH. The braces restore
        // PATH before the next tool is set up.
        PathOverride path((scratch.path() / "empty").string());
        EXPECT_THROW(task_list(), TaskListToolMissing);
    }
    {
        // The tool prints a plausible list before it fails, so the exit code has to count even
        // though there is output.
        FakeTaskListTool tool(scratch.path() / "failing", "echo app.exe; exit 3");
        try {
            task_list();
            ADD_FAILURE() << "no failure";
        } catch (const TaskListToolFailed& failure) {
            EXPECT_EQ(failure.exit_code, 3);
        }
    }
    {
        // The shell kills itself and therefore has no exit code. The two specific handlers come
        // before the one for KorvaneError, so that a failure told as either of them is caught as
        // such.
        FakeTaskListTool tool(scratch.path() / "killed", "kill -KILL $$");
        try {
            task_list();
            ADD_FAILURE() << "no failure";
        } catch (const TaskListToolMissing&) {
            ADD_FAILURE() << "told as missing";
        } catch (const TaskListToolFailed&) {
            ADD_FAILURE() << "told as an exit code";
        } catch (const KorvaneError& failure) {
            EXPECT_NE(std::string(failure.what()).find("signal 9"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace korvane::platform
