// An exclusive lock on a file that one process holds and can hand to a child it starts.
#pragma once

#include <optional>
#include <string>

namespace korvane::platform {

// An exclusive lock on the file at a path, held while the object lives (and, once handed over,
// while the child that received it lives).
//
// POSIX: open(O_RDWR|O_CREAT|O_NOFOLLOW|O_CLOEXEC) and flock(LOCK_EX|LOCK_NB); the lock belongs
// to the open file description, so a child that inherits the descriptor holds it until every
// process holding that descriptor has closed it or ended.
// Windows: CreateFileW(GENERIC_READ|GENERIC_WRITE, share FILE_SHARE_READ only, OPEN_ALWAYS,
// FILE_FLAG_OPEN_REPARSE_POINT): a second writer gets ERROR_SHARING_VIOLATION while any handle of
// that open file lives, an inherited one in a child included. (LockFileEx is not used: its locks
// belong to the process that took them and end with it, so they cannot be handed to a child.)
class FileLock {
  public:
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Takes the lock on `path` (created when missing) without waiting. None when another process
    // holds it; throws KorvaneError naming the file for any other failure (a link at `path`
    // included: the lock file is never followed through a link).
    static std::optional<FileLock> try_acquire(const std::string& path);

    // Takes over a lock handed down by the parent, named by `token` (see `token`): none unless
    // `token` names an open handle of the file at `path` whose lock this process now holds.
    // POSIX: the descriptor number, checked with fstat against lstat of `path` and flock.
    // Windows: the handle value, checked with GetFileInformationByHandle against the file.
    static std::optional<FileLock> adopt(const std::string& path, const std::string& token);

    // The text that names this lock's handle in a child that inherits it.
    std::string token() const;

    // The native handle to be inherited by a child (POSIX: the descriptor; Windows: the HANDLE
    // as an integer, for PROC_THREAD_ATTRIBUTE_HANDLE_LIST).
    long long native_handle() const { return handle_; }

    // Replaces the short note kept in the lock file, which tells others what the holder is doing.
    // Best effort. POSIX: pwrite + ftruncate; Windows: SetFilePointerEx + WriteFile +
    // SetEndOfFile.
    void write_note(const std::string& note);

  private:
    explicit FileLock(long long handle) : handle_(handle) {}
    long long handle_ = -1;
};

// The note kept in the lock file at `path` by its holder; empty when there is none or the file
// cannot be read. Reads without following a link.
std::string read_lock_note(const std::string& path);

}  // namespace korvane::platform
