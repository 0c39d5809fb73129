// Test stand-in for the system tool timeout in a Wine prefix (Wine has none): waits the given
// number of seconds and ends with exit code 0.
//
//   timeout [/t] SECONDS [/nobreak]
//
// SECONDS is 0 to 99999 (the real tool's -1, "wait for a key", is not offered). A key never ends
// the wait here: the tests run it without a console. Bad arguments: a message on standard error
// and exit code 1, as the real tool does.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <string>

namespace {

[[noreturn]] void syntax_error(const wchar_t* message = L"Invalid syntax.") {
    fwprintf(stderr, L"ERROR: %ls\nType \"TIMEOUT /?\" for usage.\n", message);
    std::exit(1);
}

const wchar_t* const bad_value =
    L"Invalid value for timeout (/T) specified. Valid range is 0 to 99999.";

bool is_option(const wchar_t* argument, const wchar_t* name) {
    return (argument[0] == L'/' || argument[0] == L'-') && _wcsicmp(argument + 1, name) == 0;
}

// A whole decimal number from 0 to 99999, else nothing.
bool parse_seconds(const std::wstring& text, long& seconds) {
    if (text.empty() || text.size() > 5) return false;
    seconds = 0;
    for (wchar_t c : text) {
        if (!std::iswdigit(c)) return false;
        seconds = seconds * 10 + (c - L'0');
    }
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    long seconds = -1;
    bool seconds_given = false, nobreak_given = false;
    for (int i = 1; i < argc; ++i) {
        if (is_option(argv[i], L"t")) {
            if (seconds_given || i + 1 >= argc) syntax_error();
            if (!parse_seconds(argv[++i], seconds)) syntax_error(bad_value);
            seconds_given = true;
        } else if (is_option(argv[i], L"nobreak")) {
            if (nobreak_given) syntax_error();
            nobreak_given = true;
        } else {
            if (seconds_given) syntax_error();
            if (!parse_seconds(argv[i], seconds)) syntax_error(bad_value);
            seconds_given = true;
        }
    }
    if (!seconds_given) syntax_error();

    std::wprintf(L"\nWaiting for %ld seconds, press CTRL+C to quit ...", seconds);
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(seconds) * 1000);
    std::wprintf(L"\n");
    return 0;
}
