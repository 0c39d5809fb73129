// Windows only: CreateProcessW with an environment block, a working directory, creation flags and,
// when asked, exactly three inherited standard handles.
#include "platform/spawn_win.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "support/errors.h"

namespace korvane::platform::win {
namespace {

// "NAME=value\0...\0\0" in UTF-16, sorted as the system keeps it (names without regard to case).
std::vector<wchar_t> environment_block(const std::map<std::string, std::string>& variables) {
    std::vector<std::wstring> entries;
    entries.reserve(variables.size());
    for (const auto& [name, value] : variables) entries.push_back(widen(name + "=" + value));
    // The -1 lengths make the comparison read each entry up to its terminator, and TRUE makes it
    // ignore case.
    std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    std::vector<wchar_t> block;
    for (const std::wstring& entry : entries) {
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back(L'\0');
    }
    // Two terminators must close even an empty block: this push supplies the first and the next
    // line the second. With entries, each one already ended in its own, so A=1 and B=2 give
    // "A=1\0B=2\0\0".
    if (block.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// The attribute list that limits inheritance to the given handles.
class HandleList {
  public:
    // The list refers to the caller's array instead of copying it, so the array must stay in place
    // until CreateProcessW has returned.
    explicit HandleList(HANDLE* handles, DWORD count) {
        // Called without a buffer, the function fails by design and only reports the size needed
        // for one attribute. That is why this result is ignored and the second call's is checked.
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        // list_ points into this storage, so it must not be resized once the list is set up.
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            throw KorvaneError("cannot prepare the handle list: " + last_error_text());
        }
        initialized_ = true;
        // The size is in bytes, not handles: three handles in a 64-bit build are 24.
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                         count * sizeof(HANDLE), nullptr, nullptr)) {
            throw KorvaneError("cannot prepare the handle list: " + last_error_text());
        }
    }
    ~HandleList() {
        if (initialized_) ::DeleteProcThreadAttributeList(list_);
    }
    // A copy would point into the other object's storage and delete the same list a second time.
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

  private:
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool initialized_ = false;
};

// Marks a handle inheritable while it lives and restores its former flag when it goes.
class InheritableForCall {
  public:
    explicit InheritableForCall(HANDLE handle) : handle_(handle) {
        DWORD flags = 0;
        // When the flag cannot be read, the handle counts as not inheritable, so the destructor
        // clears the flag.
        was_inheritable_ = ::GetHandleInformation(handle, &flags) && (flags & HANDLE_FLAG_INHERIT);
        if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            throw KorvaneError("cannot hand a handle to the new process: " + last_error_text());
        }
    }
    ~InheritableForCall() {
        if (!was_inheritable_) ::SetHandleInformation(handle_, HANDLE_FLAG_INHERIT, 0);
    }
    InheritableForCall(const InheritableForCall&) = delete;
    InheritableForCall& operator=(const InheritableForCall&) = delete;

  private:
    HANDLE handle_;
    bool was_inheritable_ = false;
};

}  // namespace

// Gathers the distinct handles to pass on, wraps them in an attribute list and then makes the one
// call. The list and the lent handle are locals that outlive that call, so both are undone on
// return and on a throw alike.
Started create_process(const CreateSetup& setup, const std::string& what) {
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    // environment_block yields UTF-16; without this flag the system would read the block as ANSI
    // text.
    DWORD flags = setup.creation_flags | CREATE_UNICODE_ENVIRONMENT;
    BOOL inherit = FALSE;
    std::unique_ptr<HandleList> handle_list;
    // Room for the three standard streams and the one extra handle.
    HANDLE inherited[4];
    DWORD inherited_count = 0;
    // One stream is enough to switch all three over; those left null are passed on as null.
    if (setup.standard_streams[0] || setup.standard_streams[1] || setup.standard_streams[2]) {
        startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = setup.standard_streams[0];
        startup.StartupInfo.hStdOutput = setup.standard_streams[1];
        startup.StartupInfo.hStdError = setup.standard_streams[2];
        for (HANDLE handle : setup.standard_streams) {
            // Nulls and repeats are left out, since a handle listed twice can make process
            // creation fail. With the null device on 0 and 2 and a pipe on 1, the list holds two
            // handles. The streams must already be inheritable when they come in, because only
            // setup.inherited is made so here.
            bool seen = handle == nullptr;
            for (DWORD i = 0; i < inherited_count; ++i) seen = seen || inherited[i] == handle;
            if (!seen) inherited[inherited_count++] = handle;
        }
    }
    // Inheritable only while the child is created, so that no other child started meanwhile or
    // later gets it by accident.
    std::optional<InheritableForCall> lent;
    if (setup.inherited) {
        lent.emplace(setup.inherited);
        bool seen = false;
        for (DWORD i = 0; i < inherited_count; ++i) seen = seen || inherited[i] == setup.inherited;
        if (!seen) inherited[inherited_count++] = setup.inherited;
    }
    // The attribute list takes effect only with the extended startup flag and with inheritance
    // switched on; it then narrows inheritance to the listed handles. With nothing to pass on,
    // inherit stays FALSE.
    if (inherited_count > 0) {
        handle_list = std::make_unique<HandleList>(inherited, inherited_count);
        startup.lpAttributeList = handle_list->get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
        inherit = TRUE;
    }
    // Declared outside the condition so that the data outlives the call. A map that is present but
    // empty gives the child an empty environment, while an absent one passes null and hands down
    // the caller's.
    std::vector<wchar_t> block;
    if (setup.environment) block = environment_block(*setup.environment);
    std::wstring command_line = setup.command_line;  // CreateProcessW may write into it
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(
            setup.application.c_str(), command_line.data(), nullptr, nullptr, inherit, flags,
            setup.environment ? block.data() : nullptr,
            setup.working_directory.empty() ? nullptr : setup.working_directory.c_str(),
            &startup.StartupInfo, &info)) {
        // Read before anything else, as later system calls may overwrite it.
        const DWORD error = ::GetLastError();
        if (error == ERROR_DIRECTORY && !setup.working_directory.empty()) {
            throw KorvaneError(
                fmt::format("Cannot start {}: cannot enter the working directory '{}': {}", what,
                            narrow(setup.working_directory), error_text(error)));
        }
        throw KorvaneError(fmt::format("Cannot start {}: {}", what, error_text(error)));
    }
    // Owned only so that it is closed on return; the caller gets just the process handle.
    Handle thread(info.hThread);
    Started started;
    started.process = Handle(info.hProcess);
    started.id = info.dwProcessId;
    return started;
}

// The sizing call counts the terminator and the second does not: C:\a.txt gives 9, then 8. A
// second result of 9 or more means that the path grew in between, for example through a changed
// current directory. Any failure returns the input unchanged instead of throwing.
std::wstring full_path(const std::wstring& path) {
    const DWORD length = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0) return path;
    std::wstring result(length, L'\0');
    const DWORD written = ::GetFullPathNameW(path.c_str(), length, result.data(), nullptr);
    if (written == 0 || written >= length) return path;
    result.resize(written);
    return result;
}

// Built from the system directory, so neither PATH nor COMSPEC has a say in which interpreter
// runs.
std::wstring command_interpreter() { return system_directory() + L"\\cmd.exe"; }

}  // namespace korvane::platform::win
