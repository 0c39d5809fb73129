// Windows only: the one place that includes windows.h for the platform layer, with UTF-8 and
// UTF-16 conversion, the system's error texts and an owned handle.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvane::platform::win {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// Text in the code page `code_page` (for example the console's) to UTF-8.
std::string code_page_to_utf8(std::string_view text, unsigned code_page);

// The system's text for the error code `error` (GetLastError), without the trailing line end.
std::string error_text(DWORD error);

// The system's text for the calling thread's last error.
inline std::string last_error_text() { return error_text(::GetLastError()); }

// The system directory (System32) without a trailing separator, in UTF-16.
std::wstring system_directory();

// An owned kernel handle, closed when the owner goes; both null and INVALID_HANDLE_VALUE mean none.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : handle_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    void reset() {
        if (valid()) ::CloseHandle(handle_);
        handle_ = nullptr;
    }

  private:
    HANDLE handle_ = nullptr;
};

// Frees memory the system handed out with LocalAlloc (SIDs as text, security descriptors), for
// std::unique_ptr.
struct LocalFreeDeleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

// The TOKEN_USER of this process's token (OpenProcessToken, GetTokenInformation), in a buffer
// that owns it. Throws KorvaneError.
std::vector<unsigned char> process_token_user();

}  // namespace korvane::platform::win
