// Windows only: UTF-8 and UTF-16 conversion, the system's error texts and this process's user.
#include "platform/wide_win.h"

#include <fmt/format.h>

#include <climits>

#include "support/errors.h"

namespace korvane::platform::win {
namespace {

// The Windows conversion calls take lengths as int and read -1 as "up to the terminator", so a
// larger size must be refused before the cast could turn it negative.
int checked_length(size_t size) {
    if (size > static_cast<size_t>(INT_MAX)) throw KorvaneError("text too long to convert");
    return static_cast<int>(size);
}

std::wstring to_wide(std::string_view text, unsigned code_page) {
    // MultiByteToWideChar fails on a length of zero, so empty text is answered before the call.
    if (text.empty()) return {};
    const int length = checked_length(text.size());
    // With no output buffer the call only returns the number of UTF-16 units needed; the second
    // call fills a string of exactly that size. The length is passed explicitly, so no terminator
    // is counted.
    const int wide_length = ::MultiByteToWideChar(code_page, 0, text.data(), length, nullptr, 0);
    if (wide_length <= 0) return {};
    std::wstring wide(static_cast<size_t>(wide_length), L'\0');
    ::MultiByteToWideChar(code_page, 0, text.data(), length, wide.data(), wide_length);
    return wide;
}

}  // namespace

std::wstring widen(std::string_view text) { return to_wide(text, CP_UTF8); }

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int length = checked_length(text.size());
    const int narrow_length =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (narrow_length <= 0) return {};
    std::string result(static_cast<size_t>(narrow_length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, result.data(), narrow_length, nullptr,
                          nullptr);
    return result;
}

std::string code_page_to_utf8(std::string_view text, unsigned code_page) {
    // Windows converts only between a code page and UTF-16, hence the two steps.
    return narrow(to_wide(text, code_page));
}

std::string error_text(DWORD error) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
    // argument, which explains the cast. IGNORE_INSERTS leaves placeholders such as %1 alone, as
    // no arguments are passed.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer) {
        text = narrow(std::wstring_view(buffer, length));
        // For error 5 an English system gives "Access is denied." and a line end; the result is
        // "Access is denied (error 5)".
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                                 text.back() == '.')) {
            text.pop_back();
        }
    }
    if (buffer) ::LocalFree(buffer);
    if (text.empty()) return fmt::format("system error {}", error);
    return fmt::format("{} (error {})", text, error);
}

std::wstring system_directory() {
    wchar_t buffer[MAX_PATH + 1];
    const UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH + 1);
    // When the buffer is too small the call returns the size it needs, so a length above MAX_PATH
    // means nothing usable was written.
    if (length == 0 || length > MAX_PATH) return L"C:\\Windows\\System32";
    return std::wstring(buffer, length);
}

std::vector<unsigned char> process_token_user() {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
        throw KorvaneError(fmt::format("cannot open this process's token: {}", last_error_text()));
    }
    const Handle token(raw_token);
    // The first call has no buffer and is expected to fail; it only stores the needed size.
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        throw KorvaneError(fmt::format("cannot read this process's user: {}", last_error_text()));
    }
    // The TOKEN_USER at the start points to a SID inside this same buffer. Moving the vector keeps
    // that pointer good; a copy would still point into the original.
    return buffer;
}

}  // namespace korvane::platform::win
