// The log record format, midnight rotation, retention and the log folder's expansion.
#include "logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "log_arguments.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "support/errors.h"
#include "support/paths.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using SystemClock = std::chrono::system_clock;

// Binary mode keeps the CR LF line ends as they are on disk; text mode on Windows would turn them
// into a bare LF and break the exact comparisons. A file that cannot be opened reads as an empty
// string, the same as an empty file.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Takes the calendar values as people write them and shifts them to what std::tm counts from:
// 2026, 3 becomes tm_year 126 and tm_mon 2. The moment is in the machine's local time, so the
// dates the tests expect do not depend on its time zone.
SystemClock::time_point local_moment(int year, int month, int day, int hour, int minute,
                                     int second) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    return SystemClock::from_time_t(platform::from_local_time(local));
}

// Gives each test an empty folder of its own, named after the test, plus helpers to plant files of
// a chosen age and to list what the handler left behind.
class LogFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ =
            fs::temp_directory_path() /
            ("korvane-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run may have left, as its TearDown would not have run; a folder
        // that does not exist is no error here.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    // Runs after the test body has ended, when the loggers and handlers declared in it are already
    // destroyed.
    void TearDown() override { fs::remove_all(folder_); }

    void touch(const std::string& name, SystemClock::time_point when) {
        // The file's content is its own name, so a test can tell after a rotation which file was
        // moved. The temporary stream closes at the end of this statement, before the time is set
        // below; a later write would replace that time.
        std::ofstream(folder_ / name) << name;
        // The file clock may count from another epoch than the system clock, so the moment is
        // carried over as a distance from now: two hours ago on one is two hours ago on the other.
        auto file_time = fs::file_time_type::clock::now() + (when - SystemClock::now());
        fs::last_write_time(folder_ / name, file_time);
    }

    std::vector<std::string> names() {
        std::vector<std::string> result;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            result.push_back(entry.path().filename().string());
        }
        // A directory iterator gives its entries in no set order, and the tests compare whole
        // lists.
        std::sort(result.begin(), result.end());
        return result;
    }

    fs::path folder_;
};

TEST_F(LogFolder, RecordFormatWithTraceAndCrLf) {
    // A fixed clock makes the time stamps exact; the 89 milliseconds must come out padded to three
    // digits, as ",089".
    auto now = local_moment(2026, 3, 4, 5, 6, 7) + std::chrono::milliseconds(89);
    Logger log([&] { return now; });
    log.set_level(LogLevel::debug);
    log.add_handler(std::make_unique<RotatingFileHandler>(folder_.string(), LogLevel::debug, 2,
                                                          [&] { return now; }));
    log.debug("first");
    try {
        try {
            throw std::runtime_error("inner cause");
        } catch (...) {
            // std::throw_with_nested attaches the exception being handled at that moment, so it
            // has to be called inside the catch block. The trace then lists the inner cause first
            // and the outer failure last.
            std::throw_with_nested(KorvaneError("outer failure"));
        }
    } catch (...) {
        log.error("Something failed", std::current_exception());
    }
    // The logger is still alive here, so this also requires that records reach the file as they
    // are logged and not just when the handler closes.
    const std::string text = read_all(folder_ / "updater.log");
    EXPECT_EQ(text,
              "[2026-03-04 05:06:07,089] [DEBUG] first\r\n"
              "[2026-03-04 05:06:07,089] [ERROR] Something failed\r\n"
              "Traceback (most recent failure last):\r\n"
              "  std::runtime_error: inner cause\r\n"
              "The above failure caused:\r\n"
              "  KorvaneError: outer failure\r\n");
}

TEST_F(LogFolder, ThresholdDropsLowerRecords) {
    Logger log;
    log.set_level(LogLevel::warning);
    // The logger and its handler have the same threshold, so the test does not tell which of the
    // two drops the record.
    log.add_handler(std::make_unique<RotatingFileHandler>(folder_.string(), LogLevel::warning, 2));
    log.info("dropped");
    log.warning("kept");
    const std::string text = read_all(folder_ / "updater.log");
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("[WARNING] kept"), std::string::npos);
}

// The dated name comes from the old file's last change, 7 May, and not from the day of the start
// or the day before it. The old content under the new name shows that the file was moved and a
// fresh one begun.
TEST_F(LogFolder, StartRotatesAFileLastChangedBeforeToday) {
    auto now = local_moment(2026, 5, 10, 9, 0, 0);
    touch("updater.log", local_moment(2026, 5, 7, 22, 0, 0));
    RotatingFileHandler handler(folder_.string(), LogLevel::debug, 2, [&] { return now; });
    handler.emit("today");
    EXPECT_EQ(names(), (std::vector<std::string>{"updater.log", "updater.log.2026-05-07"}));
    EXPECT_EQ(read_all(folder_ / "updater.log.2026-05-07"), "updater.log");
    EXPECT_EQ(read_all(folder_ / "updater.log"), "today\r\n");
}

TEST_F(LogFolder, FileOfTodayIsNotRotatedAtStart) {
    auto now = local_moment(2026, 5, 10, 9, 0, 0);
    // One second past midnight is enough to count as today.
    touch("updater.log", local_moment(2026, 5, 10, 0, 0, 1));
    RotatingFileHandler handler(folder_.string(), LogLevel::debug, 2, [&] { return now; });
    EXPECT_EQ(names(), (std::vector<std::string>{"updater.log"}));
}

TEST_F(LogFolder, FirstRecordAfterMidnightRotatesWithTheEndedDay) {
    auto now = local_moment(2026, 5, 10, 23, 59, 59);
    // The clock lambda captures now by reference, so assigning to now below moves the handler's
    // time.
    RotatingFileHandler handler(folder_.string(), LogLevel::debug, 2, [&] { return now; });
    handler.emit("before midnight");
    now = local_moment(2026, 5, 11, 0, 0, 1);
    handler.emit("after midnight");
    EXPECT_EQ(names(), (std::vector<std::string>{"updater.log", "updater.log.2026-05-10"}));
    EXPECT_EQ(read_all(folder_ / "updater.log.2026-05-10"), "before midnight\r\n");
    EXPECT_EQ(read_all(folder_ / "updater.log"), "after midnight\r\n");
    // Days without records leave no dated file.
    now = local_moment(2026, 5, 14, 12, 0, 0);
    // The file holds a record of 11 May, so it gets that date although the clock already stands at
    // the 14th. Two dated files are then present, which the retention of 2 allows.
    handler.emit("days later");
    EXPECT_EQ(names(), (std::vector<std::string>{"updater.log", "updater.log.2026-05-10",
                                                 "updater.log.2026-05-11"}));
}

// The start first moves updater.log to the date of its last change, 9 May, which makes six dated
// files, and then keeps the newest two, 5 and 9 May. The name "2026-05-04.1" counts as dated too,
// as it is deleted with the others.
TEST_F(LogFolder, RetentionKeepsTheNewestDatedFiles) {
    for (const char* day :
         {"2026-05-01", "2026-05-02", "2026-05-03", "2026-05-04.1", "2026-05-05"}) {
        // All these files get the same time, so their age can be told just from the date in the
        // name.
        touch(std::string("updater.log.") + day, local_moment(2026, 5, 1, 0, 0, 0));
    }
    // Its suffix is not a date, so it is neither counted nor deleted.
    touch("updater.log.notes", local_moment(2026, 5, 1, 0, 0, 0));
    touch("updater.log", local_moment(2026, 5, 9, 8, 0, 0));
    auto now = local_moment(2026, 5, 10, 9, 0, 0);
    // No record is emitted: building the handler is enough to rotate, delete and open a new
    // updater.log.
    RotatingFileHandler handler(folder_.string(), LogLevel::debug, 2, [&] { return now; });
    EXPECT_EQ(names(), (std::vector<std::string>{"updater.log", "updater.log.2026-05-05",
                                                 "updater.log.2026-05-09", "updater.log.notes"}));
}

TEST_F(LogFolder, RetentionZeroDeletesNothing) {
    for (const char* day : {"2026-05-01", "2026-05-02", "2026-05-03"}) {
        touch(std::string("updater.log.") + day, local_moment(2026, 5, 1, 0, 0, 0));
    }
    touch("updater.log", local_moment(2026, 5, 9, 8, 0, 0));
    auto now = local_moment(2026, 5, 10, 9, 0, 0);
    RotatingFileHandler handler(folder_.string(), LogLevel::debug, 0, [&] { return now; });
    // Three dated files, the one rotated from 9 May and the new updater.log.
    EXPECT_EQ(names().size(), 5u);
}

namespace {

void set_variable(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value);
#else
    ::setenv(name, value, 1);
#endif
}

void unset_variable(const char* name) {
#ifdef _WIN32
    ::_putenv_s(name, "");  // an empty value removes the variable there
#else
    ::unsetenv(name);
#endif
}

}  // namespace

// Each input goes through two steps, checked apart: expansion replaces "~" and variables but
// leaves separators and dots alone, and normalisation then folds the expanded text.
TEST(LogPathTest, ExpansionAndNormalisation) {
    set_variable("KORVANE_TEST_DIR", "/srv/x");
#ifdef _WIN32
    set_variable("USERPROFILE", "/home/tester");  // Windows has no HOME for "~"
#else
    set_variable("HOME", "/home/tester");
    // Removed, like HOMEPATH below, so that the machine's own profile settings cannot decide what
    // "~" stands for.
    unset_variable("USERPROFILE");
#endif
    unset_variable("HOMEPATH");
    unset_variable("KORVANE_UNSET_VAR");
    // "~other" is the folder named "other" beside the user's own, joined with the system's
    // separator.
#ifdef _WIN32
    const char* const other_home = "/home\\other/logs";
#else
    const char* const other_home = "/home/other/logs";
#endif
    // Percent names match in any case, text in single quotes is left unexpanded with its quotes,
    // an unset variable stays as written, and "%%" and "$$" become one sign. In "../x/.." the last
    // ".." cancels "x", while the leading one has nothing before it to cancel and stays.
    struct Case {
        const char* input;
        const char* expanded;
        const char* normalised;
    } cases[] = {
        {"~/logs", "/home/tester/logs", "/home/tester/logs"},
        {"~other/logs", other_home, "/home/other/logs"},
        {"%KORVANE_TEST_DIR%/a", "/srv/x/a", "/srv/x/a"},
        {"%korvane_test_dir%/a", "/srv/x/a", "/srv/x/a"},
        {"${KORVANE_TEST_DIR}/b", "/srv/x/b", "/srv/x/b"},
        {"$KORVANE_TEST_DIR/c", "/srv/x/c", "/srv/x/c"},
        {"$KORVANE_UNSET_VAR/d", "$KORVANE_UNSET_VAR/d", "$KORVANE_UNSET_VAR/d"},
        {"%KORVANE_UNSET_VAR%", "%KORVANE_UNSET_VAR%", "%KORVANE_UNSET_VAR%"},
        {"'$KORVANE_TEST_DIR'/e", "'$KORVANE_TEST_DIR'/e", "'$KORVANE_TEST_DIR'/e"},
        {"100%%/$$", "100%/$", "100%/$"},
        {"a\\b//c/./d/../e", "a\\b//c/./d/../e", "a/b/c/e"},
        {"../x/..", "../x/..", ".."},
        // Found by fuzzing: folding ".." must not leave a relative folder that reads like a drive.
        {"x/..\\C:logs", "x/..\\C:logs", "./C:logs"},
        {"./C:logs", "./C:logs", "./C:logs"},
        {"", "", "."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expand_log_path(c.input), c.expanded) << c.input;
        std::string normalised = c.normalised;
        // Normalising writes the system's own separator.
        std::replace(normalised.begin(), normalised.end(), '/', path_separator);
        EXPECT_EQ(normalize_log_path(expand_log_path(c.input)), normalised) << c.input;
    }
}

TEST(LogArgumentsTest, EarlyParse) {
    auto parse = [](std::vector<std::string> args) { return parse_early_logging_arguments(args); };
    // The level stays as typed, "debug", where parse_run_mode_options would give "DEBUG". The
    // other option, --cmd, is passed over with its value, and "--logs-cl" is taken as a prefix.
    auto a = parse({"--upgrade", "--logs-level", "debug", "--cmd", "x", "--logs-cl=3"});
    EXPECT_TRUE(a.upgrade);
    EXPECT_EQ(a.logs_level, "debug");
    EXPECT_EQ(a.logs_clear, "3");
    // Without --check or --upgrade the values are dropped.
    auto b = parse({"--logs-level", "DEBUG"});
    EXPECT_FALSE(has_logging_overrides(b));
    // An option without its value spoils the whole parse.
    auto c = parse({"--upgrade", "--logs-level", "debug", "--logs-dir"});
    EXPECT_FALSE(c.upgrade);
    EXPECT_FALSE(has_logging_overrides(c));
    // Last repetition wins.
    auto d = parse({"--check", "--logs-level", "error", "--logs-level=info"});
    EXPECT_EQ(d.logs_level, "info");
}

// The command line parsers refuse what they do not know, while normalize_log_level falls back to
// INFO: "WARN" throws in the one and becomes "INFO" in the other, as does a missing level.
TEST(LogArgumentsTest, Validators) {
    EXPECT_EQ(parse_logs_level_cli("warning"), "WARNING");
    EXPECT_THROW(parse_logs_level_cli("WARN"), KorvaneError);
    EXPECT_EQ(parse_logs_clear_cli("007"), "7");
    EXPECT_EQ(parse_logs_clear_cli(" 0 "), "0");
    EXPECT_THROW(parse_logs_clear_cli("-1"), KorvaneError);
    EXPECT_THROW(parse_logs_clear_cli("1.5"), KorvaneError);
    EXPECT_EQ(normalize_log_level(std::string("Warning")), "WARNING");
    EXPECT_EQ(normalize_log_level(std::string("WARN")), "INFO");
    EXPECT_EQ(normalize_log_level(std::nullopt), "INFO");
}

}  // namespace
}  // namespace korvane
