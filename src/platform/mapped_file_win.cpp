// Windows only: files mapped with CreateFileMappingW and MapViewOfFile.
#include <fmt/format.h>

#include "platform/mapped_file.h"
#include "platform/wide_win.h"
#include "support/errors.h"

namespace korvane::platform {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw KorvaneError(fmt::format("{} '{}': {}", what, path, win::last_error_text()));
}

long long as_number(HANDLE handle) { return reinterpret_cast<long long>(handle); }
HANDLE as_handle(long long number) { return reinterpret_cast<HANDLE>(number); }

// Maps `file` whole (`size` bytes, more than none) with `protection` and `access`: the view
// into `data`, the mapping object's handle into `mapping`.
void map_view(const win::Handle& file, DWORD protection, DWORD access, std::uint64_t size,
              unsigned char*& data, long long& mapping, const std::string& path) {
    win::Handle section(::CreateFileMappingW(file.get(), nullptr, protection,
                                             static_cast<DWORD>(size >> 32),
                                             static_cast<DWORD>(size & 0xffffffffu), nullptr));
    if (!section.valid()) fail("cannot map", path);
    void* view = ::MapViewOfFile(section.get(), access, 0, 0, static_cast<SIZE_T>(size));
    if (view == nullptr) fail("cannot map a view of", path);
    data = static_cast<unsigned char*>(view);
    mapping = as_number(section.release());
}

}  // namespace

MappedFile MappedFile::open_read_only(const std::string& path) {
    win::Handle file(::CreateFileW(win::widen(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) fail("cannot open", path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) fail("cannot read the facts of", path);
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        throw KorvaneError(fmt::format("cannot map '{}': not a regular file", path));
    }
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    MappedFile mapped = unmapped(path, size, false);
    if (size > 0) {
        map_view(file, PAGE_READONLY, FILE_MAP_READ, size, mapped.data_, mapped.mapping_, path);
    }
    mapped.handle_ = as_number(file.release());
    return mapped;
}

MappedFile MappedFile::create_read_write(const std::string& path, std::uint64_t size) {
    MappedFile mapped = unmapped(path, size, true);
    win::Handle file(::CreateFileW(win::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                   nullptr));
    if (!file.valid()) fail("cannot create", path);
    // The mapping object of `size` bytes extends the file to that size, its clusters taken.
    if (size > 0) {
        map_view(file, PAGE_READWRITE, FILE_MAP_WRITE, size, mapped.data_, mapped.mapping_, path);
    }
    mapped.handle_ = as_number(file.release());
    return mapped;
}

void MappedFile::flush() {
    if (data_ != nullptr && writable_ && !::FlushViewOfFile(data_, 0)) {
        fail("cannot write back", path_);
    }
    if (writable_ && handle_ != -1 && !::FlushFileBuffers(as_handle(handle_))) {
        fail("cannot flush", path_);
    }
}

void MappedFile::release() noexcept {
    if (data_ != nullptr) ::UnmapViewOfFile(data_);
    if (mapping_ != -1) ::CloseHandle(as_handle(mapping_));
    if (handle_ != -1) ::CloseHandle(as_handle(handle_));
    data_ = nullptr;
    size_ = 0;
    mapping_ = -1;
    handle_ = -1;
}

}  // namespace korvane::platform
