// Windows only: ownership and write access through the security descriptor (GetNamedSecurityInfoW)
// against the process token, private folders through CreateDirectoryW.
#include <fmt/format.h>

#include "platform/ownership.h"
#include "platform/wide_win.h"
#include "support/errors.h"

// wide_win.h includes windows.h first; these need it.
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace korvane::platform {
namespace {

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
    return ::IsWellKnownSid(sid, type) != FALSE;
}

bool held_by_token(PSID sid) {
    BOOL member = FALSE;
    return ::CheckTokenMembership(nullptr, sid, &member) && member;
}

std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
    std::unique_ptr<void, win::LocalFreeDeleter> owned(text);
    return win::narrow(text);
}

constexpr ACCESS_MASK kWriting = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                 FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                 WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

}  // namespace

std::optional<std::string> not_private_to_this_user(const std::string& path) {
    const std::wstring wide = win::widen(path);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
        throw KorvaneError(
            fmt::format("cannot read the facts of '{}': {}", path, win::error_text(error)));
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return std::string("it is a link");

    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = ::GetNamedSecurityInfoW(
        wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &owner, nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        throw KorvaneError(
            fmt::format("cannot read who owns '{}': {}", path, win::error_text(status)));
    }
    std::unique_ptr<void, win::LocalFreeDeleter> owned(descriptor);
    const auto user_buffer = win::process_token_user();
    const PSID user = reinterpret_cast<const TOKEN_USER*>(user_buffer.data())->User.Sid;
    // A file an elevated administrator makes belongs to the Administrators group.
    const bool own = ::EqualSid(owner, user) ||
                     (is_well_known(owner, WinBuiltinAdministratorsSid) && held_by_token(owner));
    if (!own) {
        return fmt::format("it belongs to {}, not to this user ({})", sid_text(owner),
                           sid_text(user));
    }
    if (dacl == nullptr) return std::string("everyone may write it (it has no access list)");
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        if (!::GetAce(dacl, index, &entry)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
            continue;
        }
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if (!(allowed->Mask & kWriting) || ::EqualSid(sid, user) || ::EqualSid(sid, owner) ||
            is_well_known(sid, WinLocalSystemSid) ||
            is_well_known(sid, WinBuiltinAdministratorsSid)) {
            continue;
        }
        return fmt::format("{} may write it", sid_text(sid));
    }
    return std::nullopt;
}

void make_private_directory(const std::string& path) {
    const std::filesystem::path folder(win::widen(path));
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        throw KorvaneError(
            fmt::format("cannot create the directory '{}': {}", path, win::last_error_text()));
    }
}

}  // namespace korvane::platform
