// Windows only: the task list from a snapshot of the system's processes, taken through the
// wide-character interface; where that fails, from the system tool tasklist, found on PATH and run
// directly without a window, its output decoded from the console's code page.
#include <fmt/format.h>

#include <sstream>

#include "platform/process.h"
#include "platform/spawn_win.h"

// These need windows.h (through spawn_win.h) first.
#include <tlhelp32.h>

#ifdef KORVANE_TEST_HOOKS
#include "platform/environment.h"
#endif

namespace korvane::platform {
namespace {

constexpr const wchar_t* kTool = L"tasklist.exe";

// The first file named `tool` in the directories of PATH (the current directory is not
// searched: a file planted there must not stand in for the system's tool).
std::optional<std::wstring> find_on_path(const std::wstring& tool) {
    const DWORD length = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (length == 0) return std::nullopt;
    std::wstring list(length, L'\0');
    list.resize(::GetEnvironmentVariableW(L"PATH", list.data(), length));
    size_t start = 0;
    for (;;) {
        const size_t end = list.find(L';', start);
        std::wstring entry = list.substr(start, end == std::wstring::npos ? end : end - start);
        if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') {
            entry = entry.substr(1, entry.size() - 2);
        }
        if (!entry.empty()) {
            if (entry.back() != L'\\' && entry.back() != L'/') entry += L'\\';
            const std::wstring candidate = entry + tool;
            const DWORD attributes = ::GetFileAttributesW(candidate.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                return candidate;
            }
        }
        if (end == std::wstring::npos) return std::nullopt;
        start = end + 1;
    }
}

// Runs the tool with its output on a pipe, standard input and error on the null device, and
// returns what it wrote; a tool that ends with another code than 0 throws TaskListToolFailed.
std::string run_and_capture(const std::wstring& tool, const std::wstring& command_line) {
    const std::string what = fmt::format("the task list tool '{}'", win::narrow(tool));
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) {
        throw KorvaneError(
            fmt::format("Cannot create a pipe for {}: {}", what, win::last_error_text()));
    }
    win::Handle output(read_end);
    win::Handle child_output(write_end);
    ::SetHandleInformation(output.get(), HANDLE_FLAG_INHERIT, 0);
    win::Handle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                          OPEN_EXISTING, 0, nullptr));
    if (!null_device.valid()) {
        throw KorvaneError(fmt::format("Cannot open the null device: {}", win::last_error_text()));
    }
    win::CreateSetup setup;
    setup.application = tool;
    setup.command_line = command_line;
    setup.creation_flags = CREATE_NO_WINDOW;
    setup.standard_streams[0] = null_device.get();
    setup.standard_streams[1] = child_output.get();
    setup.standard_streams[2] = null_device.get();
    win::Started child = win::create_process(setup, what);
    child_output.reset();

    std::string text;
    char buffer[8192];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(output.get(), buffer, sizeof buffer, &got, nullptr)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_BROKEN_PIPE) break;
            ::WaitForSingleObject(child.process.get(), INFINITE);
            throw KorvaneError(
                fmt::format("Cannot read the output of {}: {}", what, win::error_text(error)));
        }
        if (got == 0) break;
        text.append(buffer, got);
    }
    if (::WaitForSingleObject(child.process.get(), INFINITE) != WAIT_OBJECT_0) {
        throw KorvaneError(
            fmt::format("Cannot wait for {} to end: {}", what, win::last_error_text()));
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(child.process.get(), &code)) {
        throw KorvaneError(
            fmt::format("Cannot read the exit code of {}: {}", what, win::last_error_text()));
    }
    if (code != 0) {
        throw TaskListToolFailed(fmt::format("{} ended with exit code {}", what, code),
                                 static_cast<int>(code));
    }
    return text;
}

// The image names from lines of the form "name","pid",...; a line of another form is kept whole,
// so that no name the tool printed is lost.
std::string image_names(const std::string& text) {
    std::string names;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line.front() == '"') {
            const size_t close = line.find('"', 1);
            if (close != std::string::npos) line = line.substr(1, close - 1);
        }
        names += line;
        names += '\n';
    }
    return names;
}

// The image names of a snapshot of the running processes, as the system knows them (UTF-16, so
// any name a file may have), or none when the snapshot cannot be taken or walked to its end.
std::optional<std::string> snapshot_image_names() {
#ifdef KORVANE_TEST_HOOKS
    // Test builds only: KORVANE_TEST_TASK_LIST=tool leaves the snapshot out, so that the tests
    // reach the tool as a system without the snapshot would.
    if (get_environment_variable("KORVANE_TEST_TASK_LIST") == std::string("tool")) {
        return std::nullopt;
    }
#endif
    win::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return std::nullopt;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!::Process32FirstW(snapshot.get(), &entry)) return std::nullopt;
    std::string names;
    do {
        names += win::narrow(entry.szExeFile);
        names += '\n';
    } while (::Process32NextW(snapshot.get(), &entry));
    if (::GetLastError() != ERROR_NO_MORE_FILES) return std::nullopt;
    return names;
}

}  // namespace

std::string task_list() {
    if (auto names = snapshot_image_names()) return std::move(*names);
    const std::optional<std::wstring> tool = find_on_path(kTool);
    if (!tool) {
        throw TaskListToolMissing(
            "Cannot list the running processes: 'tasklist.exe' was not found on PATH");
    }
    const std::string output = run_and_capture(*tool, L"tasklist.exe /FO CSV /NH");
    // The tool writes in its console's code page; its hidden console has the OEM code page, and
    // so has the caller's console when there is one.
    UINT code_page = ::GetConsoleOutputCP();
    if (code_page == 0) code_page = ::GetOEMCP();
    return image_names(win::code_page_to_utf8(output, code_page));
}

}  // namespace korvane::platform
