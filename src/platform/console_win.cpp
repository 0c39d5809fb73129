// Windows only: standard streams as the handles the parent gave. The program has no console of
// its own (it is built for the window subsystem), so a parent that wants the check answer hands
// it a pipe or a file, and writes go straight to that handle.
#include <algorithm>

#include "platform/console.h"
#include "platform/wide_win.h"

namespace korvane::platform {
namespace {

struct GivenStreams {
    bool prepared = false;
    bool out = false;
    bool err = false;
};

GivenStreams& given() {
    static GivenStreams streams;
    return streams;
}

bool usable(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    ::SetLastError(NO_ERROR);
    return ::GetFileType(handle) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

bool stream_given(DWORD which) { return usable(::GetStdHandle(which)); }

bool write_all(DWORD which, std::string_view text) {
    HANDLE handle = ::GetStdHandle(which);
    if (!usable(handle)) return false;
    while (!text.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 20));
        DWORD written = 0;
        if (!::WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) {
            return false;
        }
        text.remove_prefix(written);
    }
    return true;
}

}  // namespace

void prepare_standard_streams() {
    GivenStreams& streams = given();
    streams.out = stream_given(STD_OUTPUT_HANDLE);
    streams.err = stream_given(STD_ERROR_HANDLE);
    streams.prepared = true;
    // A missing handle is no descriptor slot that a later file could take: nothing to occupy.
}

// A closed pipe makes WriteFile fail with ERROR_NO_DATA or ERROR_BROKEN_PIPE; nothing to change.
void ignore_broken_pipe() {}

bool has_stdout() {
    if (given().prepared) return given().out;
    return stream_given(STD_OUTPUT_HANDLE);
}

bool write_stdout(std::string_view text) {
    if (!has_stdout()) return false;
    return write_all(STD_OUTPUT_HANDLE, text);
}

void write_stderr(std::string_view text) {
    if (given().prepared ? !given().err : !stream_given(STD_ERROR_HANDLE)) return;
    write_all(STD_ERROR_HANDLE, text);
}

}  // namespace korvane::platform
