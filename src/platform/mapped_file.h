// Files mapped into the address space: an existing file read in place, and a new file of a size
// fixed in advance written in place. Their pages are the file's own, never anonymous memory, so
// reading or writing a file of any size this way costs the process no heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane::platform {

class MappedFile {
  public:
    // Maps the whole regular file at `path` read-only, without following a link (a link, a
    // directory or anything else but a regular file is refused). An empty file maps to an empty
    // view. POSIX: open(O_RDONLY|O_NOFOLLOW|O_NONBLOCK), fstat (S_ISREG), mmap(PROT_READ,
    // MAP_PRIVATE); Windows: CreateFileW(GENERIC_READ, FILE_SHARE_READ|FILE_SHARE_DELETE,
    // FILE_FLAG_OPEN_REPARSE_POINT), GetFileInformationByHandle, CreateFileMappingW(PAGE_READONLY),
    // MapViewOfFile(FILE_MAP_READ). Throws KorvaneError naming the file.
    static MappedFile open_read_only(const std::string& path);

    // Creates the new file `path` (failing when anything, a link included, has the name) with
    // room for exactly `size` bytes taken on disk now, so that a full disk fails here rather
    // than in the middle of a write through the view, and maps it read-write. POSIX:
    // open(O_RDWR|O_CREAT|O_EXCL|O_NOFOLLOW), posix_fallocate (ftruncate where the file system
    // has no allocation), mmap(PROT_READ|PROT_WRITE, MAP_SHARED); Windows:
    // CreateFileW(CREATE_NEW, FILE_SHARE_READ), CreateFileMappingW(PAGE_READWRITE, size),
    // MapViewOfFile(FILE_MAP_WRITE). Throws KorvaneError naming the file.
    static MappedFile create_read_write(const std::string& path, std::uint64_t size);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    // Unmaps and closes; what was written stays in the file, flushed or not.
    ~MappedFile();

    const unsigned char* data() const { return data_; }
    // The writable view of a file made by create_read_write (nullptr for a read-only one).
    unsigned char* writable_data() { return writable_ ? data_ : nullptr; }
    std::size_t size() const { return size_; }
    const std::string& path() const { return path_; }

    // Writes the view's changed pages back and flushes the file to disk. POSIX: msync(MS_SYNC),
    // fsync; Windows: FlushViewOfFile, FlushFileBuffers. Throws KorvaneError naming the file.
    void flush();

  private:
    MappedFile() = default;
    // The object for `path` of `size` bytes before its view is made; throws KorvaneError when the
    // size does not fit the address space.
    static MappedFile unmapped(const std::string& path, std::uint64_t size, bool writable);
    void release() noexcept;

    std::string path_;
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    bool writable_ = false;
    long long handle_ = -1;   // the file: a descriptor on POSIX, a HANDLE on Windows
    long long mapping_ = -1;  // Windows: the file mapping object's HANDLE; unused on POSIX
};

}  // namespace korvane::platform
