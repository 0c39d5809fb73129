// Windows only: the exclusive file lock as a file opened for writing with write sharing refused,
// kept alive in a child through an inherited handle.
#include <fmt/format.h>

#include "platform/file_lock.h"
#include "platform/wide_win.h"
#include "support/errors.h"

namespace korvane::platform {
namespace {

HANDLE as_handle(long long value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }

bool same_file(HANDLE handle, const std::string& path) {
    BY_HANDLE_FILE_INFORMATION held{};
    if (!::GetFileInformationByHandle(handle, &held)) return false;
    HANDLE probe = ::CreateFileW(win::widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION named{};
    const bool read = ::GetFileInformationByHandle(probe, &named);
    ::CloseHandle(probe);
    return read && held.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
           held.nFileIndexHigh == named.nFileIndexHigh &&
           held.nFileIndexLow == named.nFileIndexLow &&
           !(named.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

// -1 marks an object that owns nothing, so the moved-from lock closes nothing when it is
// destroyed.
FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    // Without this test a self-move would close the handle and lose the lock.
    if (this != &other) {
        if (handle_ != -1) ::CloseHandle(as_handle(handle_));
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (handle_ != -1) ::CloseHandle(as_handle(handle_));
}

std::optional<FileLock> FileLock::try_acquire(const std::string& path) {
    // Write sharing refused: while any handle of this open file lives, in this process or in a
    // child that inherited it, no other writer can open the file.
    HANDLE handle = ::CreateFileW(win::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return std::nullopt;
        throw KorvaneError(
            fmt::format("cannot open the lock file '{}': {}", path, win::error_text(error)));
    }
    FileLock lock(static_cast<long long>(reinterpret_cast<intptr_t>(handle)));
    BY_HANDLE_FILE_INFORMATION facts{};
    if (!::GetFileInformationByHandle(handle, &facts) ||
        (facts.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        throw KorvaneError(fmt::format("the lock file '{}' is a link", path));
    }
    return lock;
}

std::optional<FileLock> FileLock::adopt(const std::string& path, const std::string& token) {
    // Digits alone keep out "-1", the token of an empty lock. At most 18 digits means at most
    // 999999999999999999, which fits a long long, so std::stoll cannot overflow.
    if (token.empty() || token.size() > 18 ||
        token.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const long long value = std::stoll(token);
    HANDLE handle = as_handle(value);
    DWORD flags = 0;
    // An inherited handle keeps its number in the child, but the number alone could name some
    // other object, hence the comparison with the file at the path. A refused handle is left open,
    // as it may belong to other code.
    if (!::GetHandleInformation(handle, &flags) || !same_file(handle, path)) return std::nullopt;
    // The copy's own children must not hold the lock unless it is handed on explicitly.
    ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    return FileLock(value);
}

std::string FileLock::token() const { return std::to_string(handle_); }

void FileLock::write_note(const std::string& note) {
    HANDLE handle = as_handle(handle_);
    LARGE_INTEGER start{};
    DWORD written = 0;
    // Writes from the start and then cuts the file there, so a shorter note leaves no tail of a
    // longer one.
    if (::SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) &&
        ::WriteFile(handle, note.data(), static_cast<DWORD>(note.size()), &written, nullptr)) {
        ::SetEndOfFile(handle);
    }
}

std::string read_lock_note(const std::string& path) {
    HANDLE handle =
        ::CreateFileW(win::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return {};
    char buffer[64];
    DWORD got = 0;
    const bool read = ::ReadFile(handle, buffer, sizeof buffer, &got, nullptr);
    ::CloseHandle(handle);
    return read ? std::string(buffer, got) : std::string();
}

}  // namespace korvane::platform
