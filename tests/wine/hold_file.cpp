// Test helper: holds a file open the way a virus scanner or a backup tool does for a moment, so
// that the updater meets a file it cannot rename, replace, delete or open yet.
//
//   hold_file PATH none|read MILLISECONDS READY
//
// Opens PATH for reading, sharing nothing (none) or only reading (read), creates the file READY
// once the file is held, keeps it open for MILLISECONDS and ends with exit code 0. A file that
// cannot be opened: a message on standard error and exit code 1; bad arguments: exit code 2.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 5 || (std::wcscmp(argv[2], L"none") != 0 && std::wcscmp(argv[2], L"read") != 0)) {
        fwprintf(stderr, L"usage: hold_file PATH none|read MILLISECONDS READY\n");
        return 2;
    }
    const DWORD share = std::wcscmp(argv[2], L"read") == 0 ? FILE_SHARE_READ : 0;
    const DWORD milliseconds = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
    HANDLE held = ::CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        fwprintf(stderr, L"cannot open %ls: error %lu\n", argv[1], ::GetLastError());
        return 1;
    }
    HANDLE ready = ::CreateFileW(argv[4], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready != INVALID_HANDLE_VALUE) ::CloseHandle(ready);
    ::Sleep(milliseconds);
    ::CloseHandle(held);
    return 0;
}
