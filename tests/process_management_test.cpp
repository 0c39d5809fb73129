// The start-up and completion scripts and the watch for the target's process: settings, the
// script path, the three outcomes of a look at the task list and the bounded, cancellable watch.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "about.h"
#include "logger.h"
#include "process_fixtures.h"
#include "support/log_capture.h"
#include "support/updater_directory.h"
#include "sys_manager.h"

namespace korvane {
namespace {

using korvane::testing::CapturingHandler;
using korvane::testing::count_of;
using korvane::testing::eventually;
using korvane::testing::FakeTaskListTool;
using korvane::testing::PathOverride;
using korvane::testing::read_text;
using korvane::testing::RunningProgram;
using korvane::testing::ScratchDirectory;
using korvane::testing::StderrHandler;
using korvane::testing::write_text;
using Seconds = std::chrono::duration<double>;
namespace fs = std::filesystem;

std::string regex_escaped(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// An updater directory `app/updater` with `_temp` below it, made the working directory, and a
// temporary copy's executable path in `_temp` as argument zero.
class ProcessManagementTest : public ::testing::Test {
  protected:
    // The log outlives a single test, so handlers left from elsewhere are dropped first. The debug
    // level is needed because the state of a process and the next check are logged as debug lines.
    void SetUp() override {
        updater_log().clear_handlers();
        updater_log().set_level(LogLevel::debug);
        updater_log().add_handler(std::make_unique<CapturingHandler>(records_, &log_mutex_));
    }

    // The handler refers to `records_` and `log_mutex_`, which end with the fixture, so it has to
    // leave the shared log before they do.
    void TearDown() override { updater_log().clear_handlers(); }

    // A ProcessManagement reading an updater.json with this `actions` section (none: no section).
    std::unique_ptr<ProcessManagement> make(const Json& actions = Json()) {
        Json config = {{"update", {{"exe_name", "app.exe"}}}};
        // A null value leaves the section out altogether, whereas an empty object writes an empty
        // section; the settings test tells these two apart.
        if (!actions.is_null()) config["actions"] = actions;
        // The file must be complete before the constructor on the next line reads it. A second
        // call in the same test overwrites it, so a new object gets the new settings.
        write_text(updater_dir_ / "updater.json", config.dump());
        return std::make_unique<ProcessManagement>();
    }

    // Sets the timeout alone; the script names and the two switches keep their defaults.
    std::unique_ptr<ProcessManagement> with_timeout(long long seconds) {
        return make({{"at_startup", {{"timeout", seconds}}}});
    }

    // Every record so far, one a line.
    std::string log() {
        // The handler was given the same mutex, so the text is a consistent copy even if another
        // thread is logging.
        std::lock_guard lock(log_mutex_);
        std::string text;
        for (const auto& record : records_) text.append(record).append("\n");
        return text;
    }

    // Has to stay the first of these members: the paths below are initialised from it in order of
    // declaration, and it is destroyed after them.
    testing::UpdaterDirectory updater_directory_{
        "process", testing::UpdaterDirectory::Program::temporary_copy};
    const fs::path updater_dir_ = updater_directory_.path();
    const fs::path temp_dir_ = updater_dir_ / "_temp";
    const std::string main_file_ = updater_directory_.program().string();
    std::mutex log_mutex_;
    std::vector<std::string> records_;
};

TEST_F(ProcessManagementTest, ReadsActionSettings) {
    // No section and an empty one give the same defaults. Script names are taken as they stand,
    // even 7 or null, and are not checked here. For the timeout, " 20 " gives 20, "soon" falls
    // back to 15 and -3.7 is cut towards zero to -3. The switch is on for true, "1" and 1.9 but
    // off for 2 and "yes".
    struct Case {
        Json actions;
        Json startup;
        Json complete;
        bool on_startup;
        bool on_completion;
        long long timeout;
    } cases[] = {
        {Json(), "stop.bat", "start.bat", false, false, 15},
        {Json::object(), "stop.bat", "start.bat", false, false, 15},
        {{{"at_startup", {{"file_name", "halt.sh"}, {"enabled", true}, {"timeout", " 20 "}}},
          {"at_completion", {{"file_name", "go.sh"}, {"enabled", "1"}}}},
         "halt.sh",
         "go.sh",
         true,
         true,
         20},
        {{{"at_startup", {{"file_name", 7}, {"enabled", 2}, {"timeout", "soon"}}},
          {"at_completion", {{"file_name", nullptr}, {"enabled", 1.9}}}},
         7,
         nullptr,
         false,
         true,
         15},
        {{{"at_startup", {{"file_name", ""}, {"enabled", "yes"}, {"timeout", -3.7}}}},
         "",
         "start.bat",
         false,
         false,
         -3},
    };
    for (const auto& c : cases) {
        auto manager = make(c.actions);
        // The section's text labels a failure, as the cases have no names of their own.
        const std::string label = c.actions.dump();
        EXPECT_EQ(manager->startup_script, c.startup) << label;
        EXPECT_EQ(manager->complete_script, c.complete) << label;
        EXPECT_EQ(manager->action_startup, c.on_startup) << label;
        EXPECT_EQ(manager->action_completion, c.on_completion) << label;
        EXPECT_EQ(manager->action_timeout, c.timeout) << label;
    }
}

TEST_F(ProcessManagementTest, StartsScriptBesideTheUpdaterDirectory) {
    // The script writes its `$0` and `$PWD` here, which shows the exact path it was started by and
    // the directory it ran in.
    const fs::path marker = updater_directory_.root() / "ran";
    const std::string body =
        "#!/bin/sh\nprintf '%s %s' \"$0\" \"$PWD\" > '" + marker.string() + "'\n";
    // An absolute name is used unchanged, without the `_temp/..` prefix, yet the script still runs
    // in the updater directory.
    const fs::path elsewhere = updater_directory_.root() / "elsewhere.sh";
    write_text(updater_dir_ / "stop.sh", body, true);
    write_text(elsewhere, body, true);
    // The executable lies in `_temp`, so a relative name is started as `_temp/../stop.sh`, while
    // the log shows the same file with the `..` resolved. Both forms are checked, as they come
    // from the same name.
    struct Case {
        std::string file_name;
        bool timeout;
        std::string started;   // the path the process gets
        std::string resolved;  // the path the log names
    } cases[] = {
        {"stop.sh", true, temp_dir_.string() + "/../stop.sh", (updater_dir_ / "stop.sh").string()},
        {"stop.sh", false, temp_dir_.string() + "/../stop.sh", (updater_dir_ / "stop.sh").string()},
        {elsewhere.string(), false, elsewhere.string(), elsewhere.string()},
    };
    for (const auto& c : cases) {
        // A marker left by the previous case would end the wait before this case's script has
        // started.
        fs::remove(marker);
        auto manager = make({{"at_startup", {{"timeout", 15}}}});
        records_.clear();
        manager->action_run(c.file_name, main_file_, c.timeout);
        ASSERT_TRUE(eventually([&] { return fs::exists(marker); })) << c.file_name;
        EXPECT_EQ(read_text(marker), c.started + " " + updater_dir_.string());
        const std::string text = log();
        const std::string start_line = "[INFO] '" + c.resolved + "' will be started\n";
        EXPECT_NE(text.find(start_line), std::string::npos) << text;
        const size_t continue_line = text.find("[INFO] Work will continue in (15) seconds\n");
        // The line must be there exactly when the flag is set: a missing line fails the case with
        // true, and an extra one fails the cases with false.
        EXPECT_EQ(continue_line != std::string::npos, c.timeout) << text;
        if (c.timeout) {
            // The notice about continuing has to follow the one about starting, so the order is
            // compared by position in the text.
            EXPECT_GT(continue_line, text.find(start_line)) << text;
        }
    }
}

TEST_F(ProcessManagementTest, NameThatIsNotTextFailsWithoutStarting) {
    auto manager = make();
    // A number, null and an array are what the settings could pass on, since file names are not
    // checked when they are read. Even an array holding a valid name is refused.
    for (const Json& name : {Json(5), Json(nullptr), Json::array({"stop.sh"})}) {
        records_.clear();
        EXPECT_THROW(manager->action_run(name, main_file_, true), KorvaneError) << name;
        const std::string text = log();
        EXPECT_NE(
            text.find("[ERROR] Failed to determine path to '" + json_text(name) + "'\nTraceback"),
            std::string::npos)
            << text;
        // The failure has to come before the start is announced, so that the log does not promise
        // a script that is not run.
        EXPECT_EQ(text.find("will be started"), std::string::npos) << text;
    }
}

TEST_F(ProcessManagementTest, ScriptThatCannotStartIsFatal) {
    auto manager = make();
    // The announcement names the resolved path and the error the path as passed, in that order.
    // Both are escaped because the dots in them would otherwise match other characters as well.
    const std::string pattern =
        "\\[INFO\\] '" + regex_escaped((updater_dir_ / "missing.sh").string()) +
        "' will be started.*\\[ERROR\\] Failed to start '" +
        regex_escaped(temp_dir_.string() + "/../missing.sh") + "'\nTraceback";
    // The block runs in a child process, so records collected there do not reach this one. The
    // added handler sends them to stderr, which is the text that the pattern is matched against.
    EXPECT_EXIT(
        {
            // As a launcher, so that the clean-up of the fatal exit schedules nothing.
            about::capture_start((updater_dir_ / "updater").c_str());
            updater_log().add_handler(std::make_unique<StderrHandler>());
            manager->action_run("missing.sh", main_file_, true);
        },
        ::testing::ExitedWithCode(1), pattern);
}

TEST_F(ProcessManagementTest, LooksAtTheTaskListIgnoringCase) {
    auto manager = make();
    // The running name differs in case and has "MY" in front, so the look finds the name inside a
    // longer one as well. An image name that merely contains the target's name therefore counts as
    // active.
    RunningProgram program(updater_directory_.root() / "MYKORVANE-LOOKED-AT.EXE");
    ASSERT_TRUE(program.running());
    EXPECT_EQ(manager->check_process("korvane-looked-at.exe"), ProcessState::active);
    EXPECT_NE(log().find("[DEBUG] Process 'korvane-looked-at.exe' is active"), std::string::npos);
    program.stop();
    // The same manager is asked again, so the answer has to come from a new look at the list and
    // not from the earlier one.
    EXPECT_EQ(manager->check_process("korvane-looked-at.exe"), ProcessState::inactive);
    EXPECT_NE(log().find("[DEBUG] Process 'korvane-looked-at.exe' is inactive"), std::string::npos);
}

TEST_F(ProcessManagementTest, TaskListFailuresLeaveTheStateUndetermined) {
    auto manager = make();
    // The first tool prints columns and a path before the name, and "app.exe" is still found
    // inside "MyApp.EXE". The other three fail in different ways and share the undetermined state,
    // so the logged text is what tells them apart.
    struct Case {
        const char* tool;  // body of a fake ps; none: no ps on PATH
        ProcessState state;
        std::string logged;
    } cases[] = {
        {"echo '  42 S    /opt/MyApp.EXE'", ProcessState::active,
         "[DEBUG] Process 'app.exe' is active"},
        {"exit 3", ProcessState::undetermined,
         "[WARNING] CMD command execution error for process 'app.exe'. Return code: 3\n"},
        {"kill -KILL $$", ProcessState::undetermined,
         "[ERROR] Failed to get process status for 'app.exe' via CMD (tasklist|findstr)\n"
         "Traceback"},
        {nullptr, ProcessState::undetermined,
         "[ERROR] CMD command or its components (tasklist/findstr) were not found. Make sure "
         "they are available in the system PATH.\nTraceback"},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case has a directory of its own; in a shared one, the case without a tool would
        // find the `ps` written by an earlier case.
        const fs::path directory = updater_directory_.root() / ("tool" + std::to_string(index++));
        // Declared outside the branches so that the changed PATH lasts through the check, and
        // inside the loop so that it is restored before the next case.
        std::optional<FakeTaskListTool> fake;
        std::optional<PathOverride> empty;
        if (c.tool) {
            fake.emplace(directory, c.tool);
        } else {
            // The directory is named but not created, so PATH leads to no `ps`.
            empty.emplace(directory.string());
        }
        records_.clear();
        EXPECT_EQ(manager->check_process("app.exe"), c.state) << c.logged;
        EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    }
}

TEST_F(ProcessManagementTest, WatchEndsAtOnceWhenTheProcessIsGone) {
    auto manager = make();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(manager->check_process_cycle("korvane-never-running.exe"));
    // A pause of the watch lasts five seconds, so ending in less than three shows that none was
    // made, with room left for running the task list tool.
    EXPECT_LT(Seconds(std::chrono::steady_clock::now() - start).count(), 3);
    const std::string text = log();
    EXPECT_NE(text.find("[INFO] Checking process activity for 'korvane-never-running.exe'\n"),
              std::string::npos);
    EXPECT_NE(text.find("[INFO] Process 'korvane-never-running.exe' has exited or was not running"),
              std::string::npos);
    // The next check is announced only when a pause follows, and here the first look settles the
    // matter.
    EXPECT_EQ(text.find("Next check"), std::string::npos);
}

TEST_F(ProcessManagementTest, NegativeTimeoutMakesNoCheck) {
    auto manager = with_timeout(-1);
    const fs::path called = updater_directory_.root() / "called";
    // The tool does nothing but create a file, so the missing file proves that it was not run.
    // Both the colon and the redirection belong to the shell, which matters as PATH names just the
    // tool's directory.
    FakeTaskListTool tool(updater_directory_.root() / "tool", ": > '" + called.string() + "'");
    // A watch that runs no check counts as timed out: it gives false and the same warning as a
    // process that stayed active.
    EXPECT_FALSE(manager->check_process_cycle("app.exe"));
    EXPECT_FALSE(fs::exists(called));
    EXPECT_NE(log().find("[WARNING] Process 'app.exe' remains active for (-1) seconds; the update "
                         "process will be interrupted"),
              std::string::npos);
}

TEST_F(ProcessManagementTest, UndeterminedStateInterruptsWithoutPause) {
    auto manager = make();
    FakeTaskListTool tool(updater_directory_.root() / "tool", "exit 3");
    // An unknown state is not tried again in the hope of a better answer; the watch gives up at
    // the first one, with a warning different from that for a timeout.
    EXPECT_FALSE(manager->check_process_cycle("app.exe"));
    const std::string text = log();
    EXPECT_NE(text.find("[WARNING] Failed to determine the state of process 'app.exe'; the "
                        "update process will be interrupted"),
              std::string::npos);
    EXPECT_EQ(text.find("Next check"), std::string::npos);
}

TEST_F(ProcessManagementTest, ZeroTimeoutChecksOnceThenPausesAndGivesUp) {
    auto manager = with_timeout(0);
    RunningProgram program(updater_directory_.root() / "korvane-zero-timeout.exe");
    std::vector<double> pauses;
    // Records the length of the pause instead of waiting, so the test sees the five seconds
    // without spending them.
    manager->check_pause = [&](const CancelEvent*, double seconds) { pauses.push_back(seconds); };
    EXPECT_FALSE(manager->check_process_cycle("korvane-zero-timeout.exe"));
    // With a timeout of 0 the first look, at 0 seconds, still takes place. The pause then brings
    // the watch to 5, past the limit, so there is no second look.
    EXPECT_EQ(pauses, std::vector<double>{5});
    const std::string text = log();
    EXPECT_EQ(count_of(text, "[DEBUG] Next check in (5) seconds.\n"), 1u) << text;
    // Counts the looks that found the process; the closing warning says "remains active", which
    // this text does not match.
    EXPECT_EQ(count_of(text, "is active"), 1u) << text;
    EXPECT_NE(
        text.find("[WARNING] Process 'korvane-zero-timeout.exe' remains active for (0) seconds; "
                  "the update process will be interrupted"),
        std::string::npos);
}

TEST_F(ProcessManagementTest, ProcessEndingDuringThePauseIsSeenByTheNextCheck) {
    // With looks five seconds apart, 9 leaves room for one at 0 and one at 5, but not for one at
    // 10.
    auto manager = with_timeout(9);  // two checks
    RunningProgram program(updater_directory_.root() / "korvane-ends-in-pause.exe");
    // `stop` kills the process and waits for its end, so it is surely gone from the list when the
    // pause returns, without depending on timing.
    manager->check_pause = [&](const CancelEvent*, double) { program.stop(); };
    EXPECT_TRUE(manager->check_process_cycle("korvane-ends-in-pause.exe"));
    const std::string text = log();
    // One pause means that the first look found the process active and the second found it gone.
    EXPECT_EQ(count_of(text, "Next check in (5) seconds."), 1u) << text;
    EXPECT_NE(text.find("[INFO] Process 'korvane-ends-in-pause.exe' has exited or was not running"),
              std::string::npos);
}

TEST_F(ProcessManagementTest, CancellationEndsTheWatch) {
    auto manager = make();
    const fs::path called = updater_directory_.root() / "called";
    // The tool leaves a file when it runs and reports the target as active, so the watch has a
    // reason to pause and the test can tell whether a look was made.
    FakeTaskListTool tool(updater_directory_.root() / "tool",
                          ": > '" + called.string() + "'; echo '  42 S    /opt/app.exe'");
    {
        CancelEvent cancelled;
        cancelled.set();
        // An event set beforehand has to end the watch before its first look, as the missing file
        // then confirms.
        EXPECT_THROW(manager->check_process_cycle("app.exe", &cancelled), UpdateCancelled);
        EXPECT_FALSE(fs::exists(called)) << "looked at the task list after cancellation";
    }
    // The window cancels while the watch pauses between two looks.
    CancelEvent cancel;
    // Setting the event inside the pause, on the same thread, fixes the moment of cancellation:
    // after the first look and before the second. The call then goes on with the event and length
    // that the watch passed in.
    manager->check_pause = [&](const CancelEvent* event, double seconds) {
        cancel.set();
        wait_or_cancel(event, seconds);
    };
    EXPECT_THROW(manager->check_process_cycle("app.exe", &cancel), UpdateCancelled);
    // The file was absent after the first part, so it comes from the look made in this second
    // watch.
    EXPECT_TRUE(fs::exists(called));
    // Cancellation must not be told as a timeout as well.
    EXPECT_EQ(log().find("remains active"), std::string::npos);
}

}  // namespace
}  // namespace korvane
