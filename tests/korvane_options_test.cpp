// The run-mode command line at unit level: what the parser accepts, what it refuses and with which
// words, row by row without starting the program.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "korvane.h"

namespace korvane {
namespace {

using Args = std::vector<std::string>;
using Values = std::map<std::string, std::string>;

// Each row is parsed by itself and its whole value map is compared, so an option that turns up
// unasked fails the row just as a missing one does. Flags are stored with an empty string, and the
// keys are full option names even where the line held a prefix: "--up" is found under "--upgrade",
// and "007" after "--logs-c" is found as "7" under "--logs-clear".
TEST(RunModeOptionsTest, AcceptedLines) {
    const struct {
        Args args;
        Values values;
    } cases[] = {
        {{}, {}},
        {{"--check"}, {{"--check", ""}}},
        {{"--upgrade", "--gui", "--cmd", "echo 'a b'"},
         {{"--upgrade", ""}, {"--gui", ""}, {"--cmd", "echo 'a b'"}}},
        // Unique prefixes, "=" values, and the checked values in their converted form.
        {{"--up", "--logs-l=debug", "--logs-c", "007"},
         {{"--upgrade", ""}, {"--logs-level", "DEBUG"}, {"--logs-clear", "7"}}},
        {{"--check", "--logs-clear", " 3 "}, {{"--check", ""}, {"--logs-clear", "3"}}},
        {{"--j", "--check"}, {{"--check", ""}, {"--json", ""}}},
        // The last repetition wins; the same exclusive option twice is no conflict.
        {{"--upgrade", "--cmd", "a", "--cmd", "b", "--upgrade"},
         {{"--upgrade", ""}, {"--cmd", "b"}}},
        // A value may look like a negative number, be empty or hold a blank.
        {{"--upgrade", "--cmd", "-5"}, {{"--upgrade", ""}, {"--cmd", "-5"}}},
        {{"--upgrade", "--cmd", ""}, {{"--upgrade", ""}, {"--cmd", ""}}},
        {{"--upgrade", "--cmd", "-x y"}, {{"--upgrade", ""}, {"--cmd", "-x y"}}},
        // Unknown arguments and everything after "--" are left alone.
        {{"plain", "--unknown", "-v", "--check"}, {{"--check", ""}}},
        {{"--check", "--", "--upgrade", "--gui"}, {{"--check", ""}}},
        {{"--upgrade", "--logs-dir", "my logs"}, {{"--upgrade", ""}, {"--logs-dir", "my logs"}}},
    };
    for (const auto& c : cases) {
        // The rows have no names, so the printed argument list is what identifies a failing one.
        const std::string label = ::testing::PrintToString(c.args);
        try {
            EXPECT_EQ(parse_run_mode_options(c.args).values, c.values) << label;
        } catch (const ArgumentError& refusal) {
            ADD_FAILURE() << label << " refused: " << refusal.what();
        }
    }
}

// The order of the arguments decides which option a conflict blames: the later one. "--check
// --upgrade" complains about --upgrade, while "--upgrade --ch" complains about --check, written in
// full although a prefix was typed.
TEST(RunModeOptionsTest, RefusedLines) {
    const struct {
        Args args;
        // Held as a std::string so that the comparison with what() below is one of text and not of
        // pointers.
        std::string message;
    } cases[] = {
        {{"--gui"}, "--cmd and --gui are allowed only with --upgrade"},
        {{"--json"}, "--json is allowed only with --check"},
        {{"--upgrade", "--json"}, "--json is allowed only with --check"},
        {{"--cmd", "x"}, "--cmd and --gui are allowed only with --upgrade"},
        {{"--check", "--gui"}, "--cmd and --gui are allowed only with --upgrade"},
        {{"--logs-level", "debug"},
         "--logs-dir, --logs-level and --logs-clear are allowed only with --check or --upgrade"},
        {{"--logs-dir", "x"},
         "--logs-dir, --logs-level and --logs-clear are allowed only with --check or --upgrade"},
        {{"--check", "--upgrade"}, "argument --upgrade: not allowed with argument --check"},
        {{"--upgrade", "--ch"}, "argument --check: not allowed with argument --upgrade"},
        {{"--upgrade", "--cmd"}, "argument --cmd: expected one argument"},
        {{"--upgrade", "--cmd", "--gui"}, "argument --cmd: expected one argument"},
        {{"--upgrade", "--cmd", "--"}, "argument --cmd: expected one argument"},
        {{"--upgrade", "--logs-level", "verbose"},
         "argument --logs-level: expected one of: DEBUG, INFO, WARNING, ERROR, CRITICAL"},
        {{"--check", "--logs-clear", "-1"},
         "argument --logs-clear: expected a non-negative integer"},
        {{"--check", "--logs-clear=x"}, "argument --logs-clear: expected a non-negative integer"},
        {{"--up", "--logs"},
         "ambiguous option: --logs could match --logs-dir, --logs-level, --logs-clear"},
        {{"--check=1"}, "argument --check: ignored explicit argument '1'"},
    };
    for (const auto& c : cases) {
        const std::string label = ::testing::PrintToString(c.args);
        try {
            parse_run_mode_options(c.args);
            // Reached when the parser did not throw. The failure is not fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << label << " was accepted";
        } catch (const ArgumentError& refusal) {
            EXPECT_EQ(refusal.what(), c.message) << label;
        }
    }
}

// The usage line is built from the parser that run_mode_parser() returns, so adding, renaming or
// reordering an option there means changing this text too. The program name passed in appears
// twice, after "usage:" and before "error:", and the bar between --check and --upgrade shows them
// as exclusive.
TEST(RunModeOptionsTest, RefusalReportStartsWithTheUsageLine) {
    EXPECT_EQ(format_parser_error(run_mode_parser(), "updater",
                                  "argument --cmd: expected one "
                                  "argument"),
              "usage: updater [--check | --upgrade] [--json] [--cmd CMD] [--gui] [--now] "
              "[--logs-dir LOGS_DIR] "
              "[--logs-level LOGS_LEVEL] [--logs-clear LOGS_CLEAR]\n"
              "updater: error: argument --cmd: expected one argument\n");
}

}  // namespace
}  // namespace korvane
