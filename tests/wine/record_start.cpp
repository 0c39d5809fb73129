// Test helper: stands in for the program a launcher starts, and records how it was started.
//
//   record_start [ARGUMENTS...]     (environment: KORVANE_RECORD=FILE, KORVANE_RECORD_DONE=FILE)
//
// Writes {"argv": [...], "cwd": "..."} to FILE (in UTF-8, through FILE.part and a rename, so that
// a reader never sees half of it): the arguments as CommandLineToArgvW splits its command line,
// the program's name first, and its working directory. Then prints "the copy speaks" to standard
// output, waits 2 seconds and creates the file KORVANE_RECORD_DONE names. Exit code 0, or 1 when
// the record cannot be written.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                          nullptr, nullptr);
    return out;
}

std::string json_string(const std::wstring& text) {
    std::string out = "\"";
    for (const char c : utf8(text)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::wstring environment(const wchar_t* name) {
    wchar_t value[4096];
    const DWORD length = ::GetEnvironmentVariableW(name, value, 4096);
    return length > 0 && length < 4096 ? std::wstring(value, length) : std::wstring();
}

}  // namespace

int wmain() {
    const std::wstring record = environment(L"KORVANE_RECORD");
    const std::wstring done = environment(L"KORVANE_RECORD_DONE");
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::string text = "{\"argv\": [";
    for (int i = 0; argv && i < count; ++i) text += (i ? ", " : "") + json_string(argv[i]);
    if (argv) ::LocalFree(argv);
    wchar_t cwd[MAX_PATH + 1];
    const DWORD length = ::GetCurrentDirectoryW(MAX_PATH + 1, cwd);
    text += "], \"cwd\": " + json_string(std::wstring(cwd, length)) + "}";

    const std::wstring part = record + L".part";
    FILE* out = _wfopen(part.c_str(), L"wb");
    if (!out) return 1;
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
    if (!::MoveFileExW(part.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING)) return 1;

    std::printf("the copy speaks\n");
    std::fflush(stdout);
    ::Sleep(2000);
    if (FILE* finished = _wfopen(done.c_str(), L"wb")) std::fclose(finished);
    return 0;
}
