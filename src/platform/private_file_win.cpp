// Windows only: owner-only files with CreateFileW(CREATE_NEW) under a protected DACL that grants
// the process token's user alone, and standard input with ReadFile.
#include "platform/private_file.h"
#include "platform/wide_win.h"

// The security descriptor's text form; it needs windows.h first.
#include <fmt/format.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "support/errors.h"

namespace korvane::platform {
namespace {

// The SID of the user the process runs as, in its string form ("S-1-5-21-...").
std::wstring current_user_sid() {
    const std::vector<unsigned char> buffer = win::process_token_user();
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    wchar_t* raw_text = nullptr;
    if (!::ConvertSidToStringSidW(user->User.Sid, &raw_text)) {
        throw KorvaneError(
            fmt::format("cannot write this process's user: {}", win::last_error_text()));
    }
    const std::unique_ptr<wchar_t, win::LocalFreeDeleter> text(raw_text);
    return std::wstring(text.get());
}

}  // namespace

void create_private_file(const std::string& path, std::string_view bytes) {
    // P: nothing inherited from the folder; one entry: full access for this user.
    const std::wstring sddl = L"D:P(A;;FA;;;" + current_user_sid() + L")";
    PSECURITY_DESCRIPTOR raw_descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &raw_descriptor, nullptr)) {
        throw KorvaneError(fmt::format("cannot make an owner-only access list for '{}': {}", path,
                                       win::last_error_text()));
    }
    const std::unique_ptr<void, win::LocalFreeDeleter> descriptor(raw_descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    const std::wstring wide = win::widen(path);
    win::Handle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
            throw KorvaneError(fmt::format("'{}' already exists", path));
        }
        throw KorvaneError(
            fmt::format("cannot create file '{}': {}", path, win::error_text(error)));
    }
    bool written = true;
    while (written && !bytes.empty()) {
        DWORD done = 0;
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        written = ::WriteFile(file.get(), bytes.data(), piece, &done, nullptr) != 0;
        bytes.remove_prefix(done);
    }
    if (!written || !::FlushFileBuffers(file.get()) || !::CloseHandle(file.release())) {
        const std::string text = win::last_error_text();
        file.reset();
        ::DeleteFileW(wide.c_str());
        throw KorvaneError(fmt::format("cannot write file '{}': {}", path, text));
    }
}

std::string read_standard_input(std::uint64_t max_bytes) {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) {
        throw KorvaneError("cannot read standard input: the process has none");
    }
    std::string text;
    char piece[4096];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(input, piece, sizeof piece, &got, nullptr)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_BROKEN_PIPE) return text;  // the writer closed its end
            throw KorvaneError(
                fmt::format("cannot read standard input: {}", win::error_text(error)));
        }
        if (got == 0) return text;
        text.append(piece, got);
        if (text.size() > max_bytes) {
            throw KorvaneError(fmt::format("standard input holds more than {} bytes", max_bytes));
        }
    }
}

}  // namespace korvane::platform
