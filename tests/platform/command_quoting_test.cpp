// The Windows quoting of one argument and the command line handed to the command interpreter.
#include <gtest/gtest.h>

#include "platform/process.h"

namespace korvane::platform {
namespace {

TEST(CommandQuotingTest, QuotesOneArgumentAsTheRuntimeSplitsIt) {
    struct Case {
        const char* argument;
        const char* quoted;
    } cases[] = {
        {"", R"("")"},
        {"plain", "plain"},
        {"two words", R"("two words")"},
        {"tab\there", "\"tab\there\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a"b)", R"(a\"b)"},
        {R"(a\b)", R"(a\b)"},
        {R"(a\\b c)", R"("a\\b c")"},
        {R"(a\"b)", R"(a\\\"b)"},
        {R"(a\\"b)", R"(a\\\\\"b)"},
        {R"(end\)", R"(end\)"},
        {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
        {R"(dir two\\)", R"("dir two\\\\")"},
        {R"(")", R"(\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << c.argument;
    }
}

TEST(CommandQuotingTest, ShellCommandLineRunsTheCommandAsOneArgument) {
    EXPECT_EQ(windows_shell_command_line(R"(start "" "C:\App Dir\app.exe")"),
              R"(cmd.exe /d /c "start \"\" \"C:\App Dir\app.exe\"")");
    EXPECT_EQ(windows_shell_command_line("notepad"), "cmd.exe /d /c notepad");
    EXPECT_EQ(windows_shell_command_line(""), R"(cmd.exe /d /c "")");
}

}  // namespace
}  // namespace korvane::platform
