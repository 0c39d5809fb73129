// File operations that need more care than std::filesystem gives: durable writes and renames, and
// on Windows patience with files that another program holds for a moment (platform/held_files.h):
// every operation here that renames, replaces, deletes or opens a file tries again while the
// system refuses it with a sharing violation, a lock violation or access denied.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::platform {

// Writes `bytes` to a new temporary file beside `path`, flushes it to disk and renames it over
// `path`, so that a failure part-way never leaves a truncated file. The temporary file is made
// new: whatever has its name is removed first (a link as a link), and the creation fails rather
// than open anything that appears there in between. A link at `path` is replaced, never written
// through. POSIX: unlink, open(O_CREAT|O_EXCL|O_NOFOLLOW), write, fsync, rename; Windows:
// DeleteFileW, CreateFileW(CREATE_NEW), WriteFile, FlushFileBuffers, MoveFileExW. Throws
// KorvaneError.
void replace_file_contents(const std::string& path, std::string_view bytes);

// The same with the bytes handed over piece by piece by `produce`, which calls its argument for
// each piece in order: for contents too large to hold whole. Same primitives.
using ByteSink = std::function<void(std::string_view)>;
void replace_file_contents(const std::string& path,
                           const std::function<void(const ByteSink&)>& produce);

// replace_file_contents for a file that every user of the installation reads and only its writer
// changes, whatever the writer's umask and the mode of the file it replaces. POSIX: the new file
// is given mode 0644 with fchmod (which the umask does not narrow) before it is flushed and
// renamed into place; Windows: CreateFileW with no security attributes of its own, so that the
// file takes the access its folder hands down to new files (whoever may read the updater
// directory reads it), which MoveFileExW within that folder keeps. Throws KorvaneError.
void replace_file_for_all_readers(const std::string& path, std::string_view bytes);

// Reads the whole regular file at `path`, of at most `max_bytes`, without following a link:
// a link, a directory or anything else but a regular file at `path` is refused. POSIX:
// open(O_RDONLY|O_NOFOLLOW|O_NONBLOCK), fstat (S_ISREG), read; Windows:
// CreateFileW(FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS),
// GetFileInformationByHandle (refused with FILE_ATTRIBUTE_REPARSE_POINT or
// FILE_ATTRIBUTE_DIRECTORY), ReadFile. Throws KorvaneError naming the file and what is there.
std::string read_regular_file(const std::string& path, std::uint64_t max_bytes);

// Copies `source` to `target` through a temporary file beside `target` that is flushed to disk
// and then renamed over `target`: the target is either the old file or the whole new one.
// Keeps the source's modification time and permission bits. The data is copied inside the kernel
// where it can be and its write-back starts while the copy goes on, so the final flush waits
// little. POSIX: copy_file_range (read/write where it is refused), sync_file_range on Linux,
// fsync, rename; Windows: ReadFile/WriteFile, FlushFileBuffers, MoveFileExW. Throws KorvaneError.
void copy_file_durably(const std::string& source, const std::string& target);

// Puts the file `source` in the place of `target` so that it ends with exactly one name, the
// target's: `source` is renamed to a temporary name beside `target`, given the permission bits
// `target` had (the source's own when there was no target), flushed to disk and renamed over
// `target`. Nothing is copied and the source's name is gone afterwards. Where the two are on
// different file systems, the durable copy instead (the source then stays), with the target's
// permission bits. Returns true when the file was moved, false when it was copied.
// POSIX: rename, open(O_NOFOLLOW) + fchmod + fsync, rename, fsync of both directories; Windows:
// the durable copy (ReadFile/WriteFile, FlushFileBuffers, MoveFileExW). Throws KorvaneError; a
// failed move renames the file back to `source` where it can.
bool install_file_durably(const std::string& source, const std::string& target);

// install_file_durably with the permission bits taken from `permissions_of` instead of the
// target's: puts a file where it waits to be renamed over `permissions_of` (a staged
// executable beside the one it replaces). Same primitives as install_file_durably.
bool move_file_durably(const std::string& source, const std::string& target,
                       const std::string& permissions_of);

// Flushes the directory entry changes of `directory` to disk (renames, deletions). Best effort.
// POSIX: open(O_DIRECTORY) + fsync; Windows: nothing (MoveFileExW with MOVEFILE_WRITE_THROUGH
// already waits for the change to reach the disk).
void sync_directory(const std::string& directory);

// Renames `from` to `to` in one atomic step, replacing an existing `to` (never a directory), then
// flushes the change. POSIX: rename + fsync of the directory; Windows: MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH. Throws KorvaneError naming both paths.
void rename_replacing(const std::string& from, const std::string& to);

// rename_replacing without the flush: for a batch of renames whose directories the caller flushes
// once at the end (sync_directory). POSIX: rename; Windows: MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, as rename_replacing (Windows has no
// directory flush to defer). Throws KorvaneError naming both paths.
void rename_in_batch(const std::string& from, const std::string& to);

// Renames the folder `from`, with everything below it, to `to`, where nothing may be, in one
// atomic step, without the flush (the caller flushes both directories once, sync_directory).
// POSIX: renameat2 with RENAME_NOREPLACE on Linux, else rename; Windows: MoveFileExW with
// MOVEFILE_WRITE_THROUGH, which never replaces. Throws KorvaneError naming both paths.
void rename_folder_in_batch(const std::string& from, const std::string& to);

// link_or_copy without the flush of the new name's directory, for a batch the caller flushes once
// at the end. POSIX: link (else link_or_copy); Windows: link_or_copy (CreateHardLinkW).
void link_in_batch(const std::string& existing, const std::string& new_path);

// Waits until everything written to the file system that holds `directory` is on disk: the one
// flush after a batch of files closed with NewFile::Flush::later. POSIX: syncfs on Linux, sync
// elsewhere; Windows: nothing (every such file was flushed as it closed, FlushFileBuffers, since
// flushing a whole volume needs administrator rights). Throws KorvaneError where syncfs fails.
void flush_file_system_of(const std::string& directory);

// Makes `new_path` (which must not exist) a second name of the file `existing` or, where the file
// system has no hard links, a flushed copy of it (written beside and renamed into place, so a
// name that exists always holds the whole file). POSIX: link, else the durable copy; Windows:
// CreateHardLinkW, else CopyFileW + FlushFileBuffers. Throws KorvaneError naming both paths.
void link_or_copy(const std::string& existing, const std::string& new_path);

// Removes the file, link or empty directory at `path`, never following a link; false when
// nothing was there. POSIX: std::filesystem::remove; Windows: DeleteFileW, or RemoveDirectoryW
// for a directory or a directory link. Throws KorvaneError naming the path.
bool remove_file(const std::string& path);

// Removes `path` with everything below it; a link (on Windows any reparse point), at `path` or
// below it, goes as a link and is never entered. Nothing when `path` is missing. POSIX:
// std::filesystem::remove_all; Windows: FindFirstFileExW/FindNextFileW, DeleteFileW (a read-only
// mark cleared first with SetFileAttributesW), RemoveDirectoryW. Throws KorvaneError naming the
// path that could not be removed.
void remove_tree(const std::string& path);

// remove_tree for leftovers that may wait: nothing is tried again while another program holds a
// file, and nothing is thrown. Returns false when something stayed. POSIX: std::filesystem::
// remove_all; Windows: the calls of remove_tree, each tried once.
bool remove_tree_now(const std::string& path) noexcept;

// True when `path` itself is a symbolic link (on Windows: any reparse point), without following
// it. POSIX: lstat + S_ISLNK; Windows: GetFileAttributesW and FILE_ATTRIBUTE_REPARSE_POINT.
bool is_link(const std::string& path);

// Makes sure `path` is a real directory: a link found there (on Windows: a reparse point) is
// removed as a link, never followed, and the directory made; missing parents are made too.
// Returns true when a link was removed. Throws KorvaneError when something other than a directory
// or a link is in the way or the directory cannot be made. POSIX: lstat, unlink, mkdir; Windows:
// GetFileAttributesW, RemoveDirectoryW/DeleteFileW on the reparse point, CreateDirectoryW.
bool make_real_directory(const std::string& path);

// Leaves the directory `directory` (not a link) writable and readable by its owner alone, for the
// files being downloaded into it. Throws KorvaneError naming it when that cannot be done.
// POSIX: open(O_DIRECTORY|O_NOFOLLOW) + fchmod(0700); Windows: nothing, since DownloadFile shares
// no write access (CreateFileW with FILE_SHARE_READ alone).
void keep_to_owner(const std::string& directory);

// True when this process may create files in the directory `path`, found out by creating a file
// of a unique name there and removing it again; false when the directory is missing or refuses the
// file (no rights, a read-only medium). POSIX: open(O_CREAT|O_EXCL|O_NOFOLLOW) and unlink;
// Windows: CreateFileW(CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE) and CloseHandle.
bool directory_is_writable(const std::string& path);

// A new file written once and flushed to disk before it is closed. Opening fails when anything
// (a link included) already has the name. POSIX: open(O_CREAT|O_EXCL|O_NOFOLLOW), write, fsync;
// Windows: CreateFileW(CREATE_NEW), WriteFile, FlushFileBuffers.
class NewFile {
  public:
    explicit NewFile(const std::string& path);
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();
    // Appends `size` bytes. Throws KorvaneError (a full disk included) naming the file.
    void write(const char* data, size_t size);
    // When the bytes reach the disk: before finish returns, or with the batch the caller flushes
    // once (flush_file_system_of), write-back started as the file closes.
    enum class Flush { now, later };
    // Flushes to disk (or starts the write-back, for Flush::later) and closes. POSIX: fsync, or
    // sync_file_range(SYNC_FILE_RANGE_WRITE) on Linux; Windows: FlushFileBuffers either way.
    // Throws KorvaneError naming the file.
    void finish(Flush flush = Flush::now);

  private:
    std::string path_;
    long long handle_ = -1;
    std::uint64_t written_ = 0;
};

// What tells one state of a file from another without reading it: its size, the time of its last
// change and which file it is. A file written or replaced in between shows other facts (to the
// resolution of the file system's clock).
struct FileFacts {
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // in the system's own unit and epoch
    // The time of the last change to the file or its attributes, which no one can set back (a
    // file rewritten with its modification time put back still shows a new one).
    std::int64_t changed = 0;
    std::uint64_t volume = 0;
    std::uint64_t file_id = 0;
    bool operator==(const FileFacts&) const = default;
};

// A file opened once for reading, whose facts are read from the same open handle as its bytes.
// POSIX: open(O_RDONLY), fstat (st_size, st_mtim, st_ctim, st_dev, st_ino), read; Windows:
// CreateFileW(GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN),
// GetFileInformationByHandle (size, ftLastWriteTime, volume serial number, file index),
// GetFileInformationByHandleEx(FileBasicInfo) (ChangeTime), ReadFile.
class FileReader {
  public:
    // Opens `path`. Throws KorvaneError "cannot open '<path>' for reading: <system text>".
    explicit FileReader(const std::string& path);
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader();
    // The facts of the open file now. Throws KorvaneError naming the file.
    FileFacts facts() const;
    // Reads up to `size` bytes; returns how many, 0 at the end. Throws KorvaneError naming the
    // file.
    std::size_t read(char* data, std::size_t size);
    // Reads up to `size` bytes at `offset` from the start; returns how many, 0 past the end.
    // POSIX: pread; Windows: ReadFile with the offset in an OVERLAPPED. Throws KorvaneError naming
    // the file.
    std::size_t read_at(std::uint64_t offset, char* data, std::size_t size);
    // Asks the system to start writing the file's changed bytes in [offset, offset + length) to
    // disk, without waiting for them, so that a later flush of the file finds little left to do.
    // Best effort, never fails. POSIX: sync_file_range(SYNC_FILE_RANGE_WRITE) on Linux, nothing
    // where it is missing. Windows: nothing; Win32 has no call that starts the write-back of a
    // range without waiting for it (FlushFileBuffers waits for the whole file and needs a handle
    // with write access), and the installation flushes the file with FlushFileBuffers anyway.
    void start_write_back(std::uint64_t offset, std::uint64_t length) noexcept;
    const std::string& path() const { return path_; }

  private:
    friend class DownloadFile;
    FileReader(std::string path, long long handle) : path_(std::move(path)), handle_(handle) {}

    std::string path_;
    long long handle_ = -1;
};

// A file a download writes, opened without following a link at its name. A `fresh` file is new:
// whatever has the name first loses it (a link goes as a link, a file with other names keeps
// them), so that no existing file is ever opened for writing. A `continued` file is the partial
// file an earlier attempt left, opened for appending only when it is a regular file with exactly
// one name. No one else may write it while it is open: POSIX: a new file has the mode 0600 (and
// lies in a folder kept to its owner, keep_to_owner); Windows: it is opened with FILE_SHARE_READ
// alone. POSIX: unlink + open(O_RDWR|O_APPEND|O_CREAT|O_EXCL|O_NOFOLLOW, 0600), or
// open(O_RDWR|O_APPEND|O_NOFOLLOW) + fstat
// (S_ISREG, st_nlink == 1); write; close. Windows: DeleteFileW + CreateFileW(CREATE_NEW,
// FILE_FLAG_OPEN_REPARSE_POINT), or CreateFileW(FILE_APPEND_DATA, OPEN_EXISTING,
// FILE_FLAG_OPEN_REPARSE_POINT) + GetFileInformationByHandle (no reparse point, one link);
// WriteFile; CloseHandle.
class DownloadFile {
  public:
    enum class Mode { fresh, continued };
    // Throws KorvaneError naming the file when it cannot be made or continued.
    DownloadFile(const std::string& path, Mode mode);
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;
    ~DownloadFile();
    // Appends `size` bytes. Throws KorvaneError (a full disk included) naming the file.
    void write(const char* data, size_t size);
    // The facts of the open file now. Throws KorvaneError naming the file.
    FileFacts facts() const;
    // A reader of this very file, never reopened by name, that stays open after this one closes;
    // read it with read_at only (on POSIX it shares this handle's file position). POSIX: the
    // file is open for reading and appending (O_RDWR|O_APPEND), F_DUPFD_CLOEXEC; Windows:
    // ReOpenFile(GENERIC_READ, FILE_SHARE_READ|FILE_SHARE_WRITE). Throws KorvaneError naming the
    // file.
    std::unique_ptr<FileReader> reader() const;
    // Closes the file; nothing when it is closed. Throws KorvaneError naming the file.
    void close();
    bool is_open() const { return handle_ != -1; }

  private:
    std::string path_;
    long long handle_ = -1;
};

// Opens `path` for appending in binary mode, creating it when missing, without following a link
// at `path`: a link there makes the open fail. Returns nullptr on failure. POSIX:
// open(O_WRONLY|O_APPEND|O_CREAT|O_NOFOLLOW) + fdopen; Windows: CreateFileW(FILE_APPEND_DATA,
// OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT), refused when the attributes show a reparse point,
// then _open_osfhandle + _fdopen.
std::FILE* open_for_append_no_follow(const std::string& path);

}  // namespace korvane::platform
