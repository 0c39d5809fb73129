// Windows only: the environment through the UTF-16 environment calls.
#include <cwchar>
#include <memory>

#include "platform/environment.h"
#include "platform/wide_win.h"

// After windows.h, which these need.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

namespace korvane::platform {

// Reads and edits the process environment through the wide-character calls, converting names and
// values to and from narrow strings at the boundary. Memory that the system allocates is held by
// unique_ptr with the matching release call, so it is freed on every return path.
std::optional<std::string> get_environment_variable(const std::string& name) {
    const std::wstring wide_name = win::widen(name);
    // Names are compared without regard to case by the system itself.
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(NO_ERROR);
        // The result excludes the terminator when the value fits, but is the needed size including
        // it when it does not. A value of 300 characters first returns 301, the buffer grows to
        // 301, and the next call returns 300. Looping also covers a value that grows between two
        // calls.
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                       static_cast<DWORD>(value.size()));
        // Zero also means a variable that is set but empty, so the error code, cleared before the
        // call, tells the two apart.
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (length < value.size()) {
            value.resize(length);
            return win::narrow(value);
        }
        value.assign(length, L'\0');
    }
}

void unset_environment_variable(const std::string& name) {
    ::SetEnvironmentVariableW(win::widen(name).c_str(), nullptr);
}

std::map<std::string, std::string> environment_variables() {
    std::map<std::string, std::string> result;
    struct BlockFree {
        void operator()(wchar_t* block) const { ::FreeEnvironmentStringsW(block); }
    };
    std::unique_ptr<wchar_t, BlockFree> block(::GetEnvironmentStringsW());
    if (!block) return result;
    // The block is a run of zero-terminated strings closed by an empty one, which ends the loop.
    for (const wchar_t* entry = block.get(); *entry; entry += std::wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        // Names of the per-drive directories begin with "=" ("=C:=C:\dir").
        const size_t eq = text.find(L'=', 1);
        if (eq == std::wstring_view::npos) continue;
        result.emplace(win::narrow(text.substr(0, eq)), win::narrow(text.substr(eq + 1)));
    }
    return result;
}

std::optional<std::string> user_profile_folder() {
    if (auto profile = get_environment_variable("USERPROFILE")) return profile;
    // HOMEPATH has no drive of its own: "C:" and "\Users\me" join to "C:\Users\me". Without
    // HOMEDRIVE the path is returned as it stands.
    if (auto path = get_environment_variable("HOMEPATH")) {
        return get_environment_variable("HOMEDRIVE").value_or("") + *path;
    }
    return std::nullopt;
}

std::optional<std::string> user_state_folder() {
    struct TaskMemFree {
        void operator()(wchar_t* text) const { ::CoTaskMemFree(text); }
    };
    wchar_t* raw = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
    // Ownership is taken before the result is checked, because the caller must free the pointer
    // even when the call fails.
    std::unique_ptr<wchar_t, TaskMemFree> folder(raw);
    if (FAILED(result) || !folder) return std::nullopt;
    return win::narrow(folder.get()) + "\\Korvane";
}

}  // namespace korvane::platform
