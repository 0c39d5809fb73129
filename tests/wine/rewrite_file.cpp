// Test helper: rewrites a file in place the way a program that wants to go unnoticed does, so
// that the updater meets a file whose bytes changed while its name, size and time did not.
//
//   rewrite_file SOURCE TARGET
//
// Opens TARGET as it is (sharing all access, as a Windows program may), writes SOURCE's bytes
// over it from its start, ends it there and puts its last-write time back, then ends with exit
// code 0. A file that cannot be read, opened or written: a message on standard error and exit
// code 1; bad arguments: exit code 2.
#include <windows.h>

#include <cstdio>
#include <vector>

namespace {

struct Handle {
    HANDLE value;
    ~Handle() {
        if (value != INVALID_HANDLE_VALUE) ::CloseHandle(value);
    }
};

int fail(const wchar_t* what, const wchar_t* path) {
    fwprintf(stderr, L"cannot %ls %ls: error %lu\n", what, path, ::GetLastError());
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        fwprintf(stderr, L"usage: rewrite_file SOURCE TARGET\n");
        return 2;
    }
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    Handle source{::CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (source.value == INVALID_HANDLE_VALUE) return fail(L"open", argv[1]);
    std::vector<char> bytes;
    char buffer[1 << 16];
    DWORD got = 0;
    while (::ReadFile(source.value, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    Handle target{::CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (target.value == INVALID_HANDLE_VALUE) return fail(L"open", argv[2]);
    FILETIME created, accessed, written;
    if (!::GetFileTime(target.value, &created, &accessed, &written)) {
        return fail(L"read the times of", argv[2]);
    }
    DWORD put = 0;
    if (!bytes.empty() && (!::WriteFile(target.value, bytes.data(),
                                        static_cast<DWORD>(bytes.size()), &put, nullptr) ||
                           put != bytes.size())) {
        return fail(L"write", argv[2]);
    }
    if (!::SetEndOfFile(target.value) ||
        !::SetFileTime(target.value, &created, &accessed, &written)) {
        return fail(L"end", argv[2]);
    }
    return 0;
}
