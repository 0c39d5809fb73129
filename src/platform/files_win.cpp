// Windows only: durable writes with CreateFileW, WriteFile, FlushFileBuffers and
// MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
#include <fmt/format.h>

#include <algorithm>

#include "platform/files.h"
#include "platform/wide_win.h"
#include "support/errors.h"

namespace korvane::platform {
namespace {

std::wstring temporary_name_beside(const std::wstring& path) {
    return path + L".korvane-" + std::to_wstring(::GetCurrentProcessId()) + L".tmp";
}

win::Handle create_new_file(const std::wstring& path, const std::string& shown) {
    win::Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        throw KorvaneError(
            fmt::format("cannot create file '{}': {}", shown, win::last_error_text()));
    }
    return file;
}

void write_all(HANDLE file, const char* data, size_t size, const std::string& shown) {
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 20));
        DWORD written = 0;
        if (!::WriteFile(file, data, chunk, &written, nullptr)) {
            throw KorvaneError(
                fmt::format("cannot write file '{}': {}", shown, win::last_error_text()));
        }
        data += written;
        size -= written;
    }
}

// A read-only target would refuse the rename; POSIX renames over it, and so does this.
void clear_read_only(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
}

void finish_and_rename(win::Handle& file, const std::wstring& temp, const std::wstring& target,
                       const std::string& shown_temp, const std::string& shown_target) {
    if (!::FlushFileBuffers(file.get())) {
        throw KorvaneError(
            fmt::format("cannot flush file '{}': {}", shown_temp, win::last_error_text()));
    }
    if (!::CloseHandle(file.release())) {
        throw KorvaneError(
            fmt::format("cannot close file '{}': {}", shown_temp, win::last_error_text()));
    }
    clear_read_only(target);
    if (!::MoveFileExW(temp.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw KorvaneError(fmt::format("cannot rename '{}' to '{}': {}", shown_temp, shown_target,
                                       win::last_error_text()));
    }
}

}  // namespace

void sync_directory(const std::string& directory) {
    // Directory entries are written through by MOVEFILE_WRITE_THROUGH already; this flushes the
    // rest where the file system allows it.
    win::Handle handle(::CreateFileW(win::widen(directory).c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (handle.valid()) ::FlushFileBuffers(handle.get());
}

void replace_file_contents(const std::string& path, std::string_view bytes) {
    const std::wstring target = win::widen(path);
    const std::wstring temp = temporary_name_beside(target);
    const std::string shown_temp = win::narrow(temp);
    win::Handle file = create_new_file(temp, shown_temp);
    try {
        write_all(file.get(), bytes.data(), bytes.size(), shown_temp);
        finish_and_rename(file, temp, target, shown_temp, path);
    } catch (...) {
        file.reset();
        ::DeleteFileW(temp.c_str());
        throw;
    }
}

void copy_file_durably(const std::string& source, const std::string& target) {
    const std::wstring wide_source = win::widen(source);
    win::Handle in(::CreateFileW(wide_source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in.valid()) {
        throw KorvaneError(
            fmt::format("cannot open file '{}': {}", source, win::last_error_text()));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(in.get(), &info)) {
        throw KorvaneError(
            fmt::format("cannot read facts of '{}': {}", source, win::last_error_text()));
    }
    const std::wstring wide_target = win::widen(target);
    const std::wstring temp = temporary_name_beside(wide_target);
    const std::string shown_temp = win::narrow(temp);
    win::Handle out = create_new_file(temp, shown_temp);
    try {
        static constexpr DWORD kBuffer = 1 << 16;
        std::string buffer(kBuffer, '\0');
        for (;;) {
            DWORD got = 0;
            if (!::ReadFile(in.get(), buffer.data(), kBuffer, &got, nullptr)) {
                throw KorvaneError(
                    fmt::format("cannot read file '{}': {}", source, win::last_error_text()));
            }
            if (got == 0) break;
            write_all(out.get(), buffer.data(), got, shown_temp);
        }
        ::SetFileTime(out.get(), nullptr, &info.ftLastAccessTime, &info.ftLastWriteTime);
        finish_and_rename(out, temp, wide_target, shown_temp, target);
        // The source's read-only mark, as the permission bits are kept on POSIX.
        if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
            const DWORD attributes = ::GetFileAttributesW(wide_target.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES) {
                ::SetFileAttributesW(wide_target.c_str(), attributes | FILE_ATTRIBUTE_READONLY);
            }
        }
    } catch (...) {
        out.reset();
        ::DeleteFileW(temp.c_str());
        throw;
    }
}

std::FILE* open_c_file(const std::string& path, const char* mode) {
    return ::_wfopen(win::widen(path).c_str(), win::widen(mode).c_str());
}

bool is_link(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(win::widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace korvane::platform
