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

TEST(CommandQuotingTest, ShellCommandLineHandsTheCommandOverAsTyped) {
    // One pair of quotes around the whole command, which cmd.exe /s takes off; nothing inside is
    // escaped, since cmd.exe would take an escape as part of the command.
    struct Case {
        const char* command;
        const char* line;
    } cases[] = {
        {R"(start "" "C:\App Dir\app.exe")", R"(cmd.exe /d /s /c "start "" "C:\App Dir\app.exe"")"},
        {"notepad", R"(cmd.exe /d /s /c "notepad")"},
        {"", R"(cmd.exe /d /s /c "")"},
        {R"(echo %PATH% > "C:\out dir\x.txt" & exit /b 0)",
         R"(cmd.exe /d /s /c "echo %PATH% > "C:\out dir\x.txt" & exit /b 0")"},
        {R"("C:\dir\")", R"(cmd.exe /d /s /c ""C:\dir\"")"},
        {"écho ünïcode", "cmd.exe /d /s /c \"écho ünïcode\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windows_shell_command_line(c.command), c.line) << c.command;
    }
}

}  // namespace
}  // namespace korvane::platform
