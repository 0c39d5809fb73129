// Test stand-in for the system tool tasklist in a Wine prefix (Wine's own prints nothing): lists
// the running processes the way the real tool does for the options the tests use.
//
//   tasklist [/FI "IMAGENAME eq|ne NAME"]... [/FO TABLE|CSV|LIST] [/NH]
//
// NAME may end in *. Lines go out in the console's output code page (the OEM code page when the
// tool has no console), as the real tool writes them. Bad options: a message on standard error
// and exit code 1. With KORVANE_TASKLIST_EXIT_CODE set (a test's tool that fails), it prints
// nothing and ends with that exit code.
#include <windows.h>

// These need windows.h first.
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Process {
    std::wstring image;
    DWORD pid = 0;
    DWORD session = 0;
    std::optional<SIZE_T> working_set;
};

struct Filter {
    bool equal = true;
    std::wstring pattern;  // upper case; a trailing * matches any rest

    bool matches(const std::wstring& image) const {
        std::wstring name = upper(image);
        bool hit;
        if (!pattern.empty() && pattern.back() == L'*')
            hit = name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
        else
            hit = name == pattern;
        return hit == equal;
    }

    static std::wstring upper(std::wstring text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
        return text;
    }
};

enum class Format { table, csv, list };

struct Options {
    std::vector<Filter> filters;
    Format format = Format::table;
    bool header = true;
};

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

[[noreturn]] void usage_error(const std::wstring& message) {
    fwprintf(stderr, L"ERROR: %ls\nType \"TASKLIST /?\" for usage.\n", message.c_str());
    std::exit(1);
}

bool is_option(const wchar_t* argument, const wchar_t* name) {
    return (argument[0] == L'/' || argument[0] == L'-') && _wcsicmp(argument + 1, name) == 0;
}

// "IMAGENAME eq app.exe": the name, the operator and the value, separated by blanks.
Filter parse_filter(const std::wstring& text) {
    std::vector<std::wstring> words;
    size_t at = 0;
    for (int i = 0; i < 2; ++i) {
        while (at < text.size() && text[at] == L' ') ++at;
        size_t end = text.find(L' ', at);
        if (end == std::wstring::npos) usage_error(L"The search filter cannot be recognized.");
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    while (at < text.size() && text[at] == L' ') ++at;
    std::wstring value = text.substr(at);
    if (_wcsicmp(words[0].c_str(), L"IMAGENAME") != 0 || value.empty())
        usage_error(L"The search filter cannot be recognized.");
    Filter filter;
    if (_wcsicmp(words[1].c_str(), L"eq") == 0)
        filter.equal = true;
    else if (_wcsicmp(words[1].c_str(), L"ne") == 0)
        filter.equal = false;
    else
        usage_error(L"The search filter cannot be recognized.");
    filter.pattern = Filter::upper(value);
    return filter;
}

Options parse_options(int argc, wchar_t** argv) {
    Options options;
    bool format_given = false;
    for (int i = 1; i < argc; ++i) {
        const wchar_t* argument = argv[i];
        if (is_option(argument, L"FI") && i + 1 < argc) {
            options.filters.push_back(parse_filter(argv[++i]));
        } else if (is_option(argument, L"FO") && i + 1 < argc && !format_given) {
            const wchar_t* format = argv[++i];
            if (_wcsicmp(format, L"TABLE") == 0)
                options.format = Format::table;
            else if (_wcsicmp(format, L"CSV") == 0)
                options.format = Format::csv;
            else if (_wcsicmp(format, L"LIST") == 0)
                options.format = Format::list;
            else
                usage_error(L"Invalid argument/option - '" + std::wstring(format) + L"'.");
            format_given = true;
        } else if (is_option(argument, L"NH") && options.header) {
            options.header = false;
        } else {
            usage_error(L"Invalid argument/option - '" + std::wstring(argument) + L"'.");
        }
    }
    if (!options.header && options.format == Format::list)
        usage_error(L"\"NH\" switch is allowed only for \"TABLE\" and \"CSV\" formats.");
    return options;
}

std::vector<Process> running_processes() {
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.get() == INVALID_HANDLE_VALUE) {
        fwprintf(stderr, L"ERROR: cannot list the processes (error %lu).\n", GetLastError());
        std::exit(1);
    }
    std::vector<Process> processes;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        Process process;
        process.image = entry.szExeFile;
        process.pid = entry.th32ProcessID;
        ProcessIdToSessionId(process.pid, &process.session);
        Handle handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process.pid));
        PROCESS_MEMORY_COUNTERS counters{};
        if (handle && GetProcessMemoryInfo(handle.get(), &counters, sizeof counters))
            process.working_set = counters.WorkingSetSize;
        processes.push_back(std::move(process));
    }
    return processes;
}

std::wstring session_name(DWORD session) { return session == 0 ? L"Services" : L"Console"; }

// "12,345 K", as the real tool shows the working set.
std::wstring memory_text(const std::optional<SIZE_T>& bytes) {
    if (!bytes) return L"N/A";
    std::wstring digits = std::to_wstring(*bytes / 1024);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, L",");
    return digits + L" K";
}

// Writes text to standard output: UTF-16 to a console, else in the console's output code page.
void write(const std::wstring& text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0, written = 0;
    if (GetConsoleMode(out, &mode)) {
        WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    UINT code_page = GetConsoleOutputCP();
    if (code_page == 0) code_page = GetOEMCP();
    int size = WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                        size, nullptr, nullptr);
    WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::wstring pad(std::wstring text, size_t width, bool right) {
    if (text.size() >= width) return text.substr(0, width);
    std::wstring fill(width - text.size(), L' ');
    return right ? fill + text : text + fill;
}

void print(const std::vector<Process>& processes, const Options& options) {
    std::wstring out;
    switch (options.format) {
        case Format::csv:
            if (options.header)
                out += L"\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n";
            for (const auto& p : processes)
                out += L"\"" + p.image + L"\",\"" + std::to_wstring(p.pid) + L"\",\"" +
                       session_name(p.session) + L"\",\"" + std::to_wstring(p.session) + L"\",\"" +
                       memory_text(p.working_set) + L"\"\r\n";
            break;
        case Format::table:
            if (options.header)
                out +=
                    L"\r\nImage Name                     PID Session Name        Session#    "
                    L"Mem Usage\r\n========================= ======== ================ "
                    L"=========== ============\r\n";
            for (const auto& p : processes)
                out += pad(p.image, 25, false) + L" " + pad(std::to_wstring(p.pid), 8, true) +
                       L" " + pad(session_name(p.session), 16, false) + L" " +
                       pad(std::to_wstring(p.session), 11, true) + L" " +
                       pad(memory_text(p.working_set), 12, true) + L"\r\n";
            break;
        case Format::list:
            for (const auto& p : processes)
                out += L"\r\nImage Name:   " + p.image + L"\r\nPID:          " +
                       std::to_wstring(p.pid) + L"\r\nSession Name: " + session_name(p.session) +
                       L"\r\nSession#:     " + std::to_wstring(p.session) + L"\r\nMem Usage:    " +
                       memory_text(p.working_set) + L"\r\n";
            break;
    }
    write(out);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    wchar_t failing[16];
    if (::GetEnvironmentVariableW(L"KORVANE_TASKLIST_EXIT_CODE", failing, 16) > 0) {
        return static_cast<int>(std::wcstol(failing, nullptr, 10));
    }
    Options options = parse_options(argc, argv);
    std::vector<Process> shown;
    for (auto& process : running_processes()) {
        bool wanted = std::all_of(options.filters.begin(), options.filters.end(),
                                  [&](const Filter& f) { return f.matches(process.image); });
        if (wanted) shown.push_back(std::move(process));
    }
    if (shown.empty())
        write(L"INFO: No tasks are running which match the specified criteria.\r\n");
    else
        print(shown, options);
    return 0;
}
