// Windows only: durable writes with CreateFileW, WriteFile, FlushFileBuffers and
// MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH); every rename, delete and open
// tried again while another program holds the file (platform/held_files.h).
#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include "platform/files.h"
#include "platform/held_files.h"
#include "platform/wide_win.h"
#include "support/errors.h"
#include "support/transient_copy.h"

namespace korvane::platform {
namespace {

// What another program's hold on a file looks like: a sharing violation (opened without sharing),
// a lock violation (a locked range), or access denied (a rename onto a file that is open, a
// delete of a file that is being deleted).
bool is_held_error(unsigned long error) {
    // Access denied is also how a plain lack of rights shows up; the two look alike here, so that
    // refusal goes through the same retries before it is reported.
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_ACCESS_DENIED;
}

std::string held_error_text(unsigned long error) {
    return win::error_text(static_cast<DWORD>(error));
}

// The default pairing for the retries below: which errors count as a hold, and how to put one into
// words. link_or_copy narrows the set and remove_tree_below widens it for directories.
constexpr HeldFileErrors kHeldFile{is_held_error, held_error_text};

// `path` made absolute for the log, as the system resolves it.
std::string full_name(const std::wstring& path) {
    // With a size of 0 the call returns the length needed, counting the closing null; the second
    // call returns the length without it. For C:\a.txt that is 9, then 8, and the resize to 8
    // drops the null from the string.
    const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    // The result is only used in messages, so a failure falls back to the path as given and does
    // not stop the file operation.
    if (size == 0) return win::narrow(path);
    std::wstring full(size, L'\0');
    const DWORD written = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    // A result as large as the buffer means it no longer fits, for instance because the current
    // directory changed between the two calls; the buffer then holds no usable name.
    if (written == 0 || written >= size) return win::narrow(path);
    full.resize(written);
    return win::narrow(full);
}

// Runs `call` (a Win32 call reporting failure through GetLastError) until it succeeds or fails
// for good; returns its success and leaves the last error in GetLastError for the caller's report.
bool call_while_held(const std::string& step, const std::function<bool()>& call,
                     const HeldFileErrors& errors = kHeldFile,
                     const HeldFilePatience& patience = held_file_patience()) {
    // The lambda reads GetLastError straight after the call and uses 0 for success, so a `call`
    // that returns false must leave a nonzero error. The final code is set again afterwards
    // because work done between attempts may have overwritten it.
    const unsigned long error = retry_while_held(
        step, [&]() -> unsigned long { return call() ? 0 : ::GetLastError(); }, errors, patience);
    ::SetLastError(static_cast<DWORD>(error));
    return error == 0;
}

// CreateFileW, tried again while the file is held.
HANDLE open_while_held(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                       DWORD flags) {
    // The handle itself carries the outcome, so the result of call_while_held is not needed: a
    // failed last attempt leaves INVALID_HANDLE_VALUE here and its reason in GetLastError.
    HANDLE handle = INVALID_HANDLE_VALUE;
    call_while_held(fmt::format("open '{}'", full_name(path)), [&] {
        handle = ::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
        return handle != INVALID_HANDLE_VALUE;
    });
    return handle;
}

// MoveFileExW replacing the target, tried again while either file is held.
bool move_replacing(const std::wstring& from, const std::wstring& to) {
    // MOVEFILE_COPY_ALLOWED is left out, so a move to another volume fails instead of turning into
    // a copy that readers could see half done. Source and target must therefore be on one volume.
    return call_while_held(fmt::format("rename '{}' to '{}'", full_name(from), full_name(to)), [&] {
        return ::MoveFileExW(from.c_str(), to.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    });
}

// The second code means that a folder on the way is absent; either way there is nothing at the
// path.
bool missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// The name is made from the target's own path and the process id. It has to stay on the target's
// volume, or the closing rename would fail.
std::wstring temporary_name_beside(const std::wstring& path) {
    return win::widen(
        transient_copy_of(win::narrow(path), static_cast<long long>(::GetCurrentProcessId())));
}

win::Handle create_new_file(const std::wstring& path, const std::string& shown) {
    // Share mode 0 keeps everyone else out of the file until it is closed, and CREATE_ALWAYS
    // empties a leftover of the same name.
    win::Handle file(open_while_held(path, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL));
    if (!file.valid()) {
        throw KorvaneError(
            fmt::format("cannot create file '{}': {}", shown, win::last_error_text()));
    }
    return file;
}

void write_all(HANDLE file, const char* data, size_t size, const std::string& shown) {
    while (size > 0) {
        // WriteFile takes a 32-bit count, so the data goes out in pieces of at most 1,048,576
        // bytes. 2,500,000 bytes become two full pieces and one of 402,848; a size of 0 writes
        // nothing.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 20));
        DWORD written = 0;
        if (!::WriteFile(file, data, chunk, &written, nullptr)) {
            throw KorvaneError(
                fmt::format("cannot write file '{}': {}", shown, win::last_error_text()));
        }
        // Moves on by what was really written, not by `chunk`, so that a short write is continued
        // from the right byte.
        data += written;
        size -= written;
    }
}

// A read-only target would refuse the rename; POSIX renames over it, and so does this.
void clear_read_only(const std::wstring& path) {
    // A target that does not exist yet is normal and is passed over; any other trouble with it
    // surfaces in the rename that follows.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
}

// The order matters: flush, close, rename. Flushing first means the target's name never points at
// contents that are not on disk yet, and until the rename succeeds the target keeps its old
// contents. The handle is used up, so callers must not write through it afterwards.
void finish_and_rename(win::Handle& file, const std::wstring& temp, const std::wstring& target,
                       const std::string& shown_temp, const std::string& shown_target) {
    if (!::FlushFileBuffers(file.get())) {
        throw KorvaneError(
            fmt::format("cannot flush file '{}': {}", shown_temp, win::last_error_text()));
    }
    // The temporary is opened without delete sharing, so it could not be renamed while this handle
    // is open. release() gives up ownership first, so the Handle does not close the same value a
    // second time.
    if (!::CloseHandle(file.release())) {
        throw KorvaneError(
            fmt::format("cannot close file '{}': {}", shown_temp, win::last_error_text()));
    }
    clear_read_only(target);
    if (!move_replacing(temp, target)) {
        throw KorvaneError(fmt::format("cannot rename '{}' to '{}': {}", shown_temp, shown_target,
                                       win::last_error_text()));
    }
}

}  // namespace

// A directory can only be opened with FILE_FLAG_BACKUP_SEMANTICS, and flushing needs write access
// to it.
void sync_directory(const std::string& directory) {
    // Directory entries are written through by MOVEFILE_WRITE_THROUGH already; this flushes the
    // rest where the file system allows it.
    win::Handle handle(::CreateFileW(win::widen(directory).c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    // Best effort: neither a failed open nor a failed flush is reported to the caller.
    if (handle.valid()) ::FlushFileBuffers(handle.get());
}

// Hands all the bytes over as one piece. The lambda holds only a view of them, which is enough
// because `produce` has run by the time the other overload returns.
void replace_file_contents(const std::string& path, std::string_view bytes) {
    replace_file_contents(path, [bytes](const ByteSink& sink) { sink(bytes); });
}

// Writes a new file beside the target and renames it over the target at the end. `produce` may
// call the sink many times and the pieces are joined in that order; if it throws, the target is
// left untouched and the temporary is deleted.
void replace_file_contents(const std::string& path,
                           const std::function<void(const ByteSink&)>& produce) {
    const std::wstring target = win::widen(path);
    const std::wstring temp = temporary_name_beside(target);
    const std::string shown_temp = win::narrow(temp);
    // A leftover of an earlier run of this process id, or a planted link, goes first (a link as a
    // link); CREATE_NEW then fails rather than open anything that appears there in between.
    ::DeleteFileW(temp.c_str());
    // A single attempt, not open_while_held: if this name cannot be created, the error is reported
    // at once.
    win::Handle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        throw KorvaneError(
            fmt::format("cannot create file '{}': {}", shown_temp, win::last_error_text()));
    }
    try {
        // The sink refers to local variables of this function, so `produce` must not keep it for
        // use after it returns.
        produce([&](std::string_view piece) {
            write_all(file.get(), piece.data(), piece.size(), shown_temp);
        });
        finish_and_rename(file, temp, target, shown_temp, path);
    } catch (...) {
        // The handle must be closed before the delete, since it was opened without delete sharing.
        // The result of DeleteFileW is ignored so that the caller sees the first error and not one
        // from the clean-up.
        file.reset();
        ::DeleteFileW(temp.c_str());
        throw;
    }
}

void replace_file_for_all_readers(const std::string& path, std::string_view bytes) {
    // The file is made with no security attributes of its own (CreateFileW, nullptr) in the
    // folder it replaces a file of: it takes the access the folder hands down, whoever writes it.
    replace_file_contents(path, bytes);
}

// Opens first and checks afterwards, all on the one handle, so the file that was checked is the
// file that is read even if the name is given to another in between.
std::string read_regular_file(const std::string& path, std::uint64_t max_bytes) {
    // The two flags let a link and a directory open as themselves, so the checks below can name
    // them in the error instead of following the link or failing with a vague refusal.
    win::Handle file(::CreateFileW(
        win::widen(path).c_str(), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) {
        throw KorvaneError(fmt::format("cannot open '{}': {}", path, win::last_error_text()));
    }
    BY_HANDLE_FILE_INFORMATION facts{};
    if (!::GetFileInformationByHandle(file.get(), &facts)) {
        throw KorvaneError(
            fmt::format("cannot read facts of '{}': {}", path, win::last_error_text()));
    }
    // Tested before the directory mark because a junction carries both marks and should be
    // reported as a link.
    if (facts.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        throw KorvaneError(fmt::format("'{}' is a link", path));
    }
    if (facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        throw KorvaneError(fmt::format("'{}' is a directory", path));
    }
    // The size comes in two 32-bit halves, and the high one is widened before the shift: high 1
    // and low 0 give 4,294,967,296.
    const std::uint64_t size =
        (static_cast<std::uint64_t>(facts.nFileSizeHigh) << 32) | facts.nFileSizeLow;
    if (size > max_bytes) {
        throw KorvaneError(
            fmt::format("'{}' holds {} bytes, more than the {} expected", path, size, max_bytes));
    }
    // The string starts empty rather than at the size found above, because the file is shared for
    // writing and may grow or shrink while it is read.
    std::string bytes;
    std::string buffer(1 << 14, '\0');
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                        nullptr)) {
            throw KorvaneError(fmt::format("cannot read '{}': {}", path, win::last_error_text()));
        }
        if (got == 0) return bytes;
        bytes.append(buffer.data(), got);
        // Repeats the limit for a file that grew after the first check: with a limit of 100, a
        // file of 80 bytes that has since reached 101 is refused here. Exactly `max_bytes` is
        // allowed, and at most one 16 KiB buffer is held beyond it.
        if (bytes.size() > max_bytes) {
            throw KorvaneError(
                fmt::format("'{}' holds more than the {} bytes expected", path, max_bytes));
        }
    }
}

// Copies into a temporary beside the target, then flushes and renames it, so the target shows
// either its old contents or the whole copy. The source is left as it is.
void copy_file_durably(const std::string& source, const std::string& target) {
    const std::wstring wide_source = win::widen(source);
    // Sharing for reading only keeps writers out for the length of the copy, so it cannot mix old
    // and new contents. A writer that already has the source open causes a sharing violation,
    // which is waited for.
    win::Handle in(open_while_held(wide_source, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                   FILE_FLAG_SEQUENTIAL_SCAN));
    if (!in.valid()) {
        throw KorvaneError(
            fmt::format("cannot open file '{}': {}", source, win::last_error_text()));
    }
    // Taken before the first read, so the last access time carried over is the one from before
    // this copy.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(in.get(), &info)) {
        throw KorvaneError(
            fmt::format("cannot read facts of '{}': {}", source, win::last_error_text()));
    }
    const std::wstring wide_target = win::widen(target);
    const std::wstring temp = temporary_name_beside(wide_target);
    const std::string shown_temp = win::narrow(temp);
    win::Handle out = create_new_file(temp, shown_temp);
    try {
        static constexpr DWORD kBuffer = 1 << 16;
        std::string buffer(kBuffer, '\0');
        for (;;) {
            DWORD got = 0;
            if (!::ReadFile(in.get(), buffer.data(), kBuffer, &got, nullptr)) {
                throw KorvaneError(
                    fmt::format("cannot read file '{}': {}", source, win::last_error_text()));
            }
            // A successful read of 0 bytes is the end of the file.
            if (got == 0) break;
            write_all(out.get(), buffer.data(), got, shown_temp);
        }
        ::SetFileTime(out.get(), nullptr, &info.ftLastAccessTime, &info.ftLastWriteTime);
        // The times are set after the last write, which would otherwise change the modified time
        // again, and before this call, which closes the handle. The null argument leaves the copy
        // its own creation time.
        finish_and_rename(out, temp, wide_target, shown_temp, target);
        // The source's read-only mark, as the permission bits are kept on POSIX.
        if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
            // The mark is set only once the file has its final name: a read-only temporary could
            // not be deleted by the handler below. It is added to the attributes the target has,
            // and a failure to set it does not fail the copy.
            const DWORD attributes = ::GetFileAttributesW(wide_target.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES) {
                ::SetFileAttributesW(wide_target.c_str(), attributes | FILE_ATTRIBUTE_READONLY);
            }
        }
    } catch (...) {
        // Reached for a failed read, write, flush or rename. The handle is closed first, as the
        // temporary cannot be deleted while it is open.
        out.reset();
        ::DeleteFileW(temp.c_str());
        throw;
    }
}

// Unlike the copying functions, this adds no flush of the contents: it moves whatever `from`
// already holds. Both names must be on one volume.
void rename_replacing(const std::string& from, const std::string& to) {
    const std::wstring target = win::widen(to);
    clear_read_only(target);
    if (!move_replacing(win::widen(from), target)) {
        throw KorvaneError(
            fmt::format("cannot rename '{}' to '{}': {}", from, to, win::last_error_text()));
    }
}

// Each rename in a batch is written through by itself, exactly like a single one.
void rename_in_batch(const std::string& from, const std::string& to) { rename_replacing(from, to); }

void rename_folder_in_batch(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails if `to` already exists, so folders are not
    // merged or replaced. There is one attempt and no waiting for a hold.
    if (!::MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
        throw KorvaneError(fmt::format("cannot move the folder '{}' to '{}': {}", from, to,
                                       win::last_error_text()));
    }
}

void link_in_batch(const std::string& existing, const std::string& new_path) {
    link_or_copy(existing, new_path);
}

// Renames from rename_in_batch and rename_folder_in_batch are written through as they happen, so
// they leave nothing for this call to do.
void flush_file_system_of(const std::string&) {}

void link_or_copy(const std::string& existing, const std::string& new_path) {
    const std::wstring source = win::widen(existing);
    const std::wstring target = win::widen(new_path);
    // Only the violations wait here: access denied is also what a file system without hard
    // links answers, and the copy below waits for a held source itself.
    static constexpr HeldFileErrors kViolations{[](unsigned long error) {
                                                    return error == ERROR_SHARING_VIOLATION ||
                                                           error == ERROR_LOCK_VIOLATION;
                                                },
                                                held_error_text};
    if (call_while_held(
            fmt::format("link '{}' to '{}'", full_name(source), full_name(target)),
            [&] { return ::CreateHardLinkW(target.c_str(), source.c_str(), nullptr) != 0; },
            kViolations)) {
        return;
    }
    // Saved at once, because later system calls may overwrite the last error.
    const DWORD error = ::GetLastError();
    // File systems without hard links (FAT, some network shares) get a copy instead; anything
    // else (the name taken, the source missing) is an error.
    if (error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION &&
        error != ERROR_NOT_SAME_DEVICE && error != ERROR_TOO_MANY_LINKS &&
        error != ERROR_ACCESS_DENIED) {
        throw KorvaneError(fmt::format("cannot link '{}' to '{}': {}", existing, new_path,
                                       win::error_text(error)));
    }
    // A hard link refuses a name that is taken, but copy_file_durably would rename over it. This
    // check keeps the refusal for the copy too, for instance when access denied was the reason for
    // getting here.
    if (::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
        throw KorvaneError(
            fmt::format("cannot link '{}' to '{}': the name is taken", existing, new_path));
    }
    copy_file_durably(existing, new_path);
}

// Finds out by creating a file, since attributes alone do not tell what the access rules of the
// folder allow.
bool directory_is_writable(const std::string& path) {
    // Shared by all calls in the process and atomic, so threads asking at the same time get
    // different numbers. The first probe of process 4120 is named .korvane-probe-4120-0, the next
    // ends in -1.
    static std::atomic<unsigned> probes{0};
    for (int tries = 0; tries < 8; ++tries) {
        const std::wstring probe = win::widen(path) + L"\\.korvane-probe-" +
                                   std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(probes++);
        // The system removes the file when the handle closes, even if this process dies first.
        win::Handle file(::CreateFileW(
            probe.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        // Returning closes the handle, and that also deletes the probe.
        if (file.valid()) return true;
        const DWORD error = ::GetLastError();
        // Only a taken name is worth another number; any other error is the answer that the folder
        // cannot be written.
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
    }
    // Eight taken names in a row count as not writable.
    return false;
}

// Returns true if this call removed something and false if nothing was there; everything else
// throws. A directory must be empty, as RemoveDirectoryW refuses one with entries.
bool remove_file(const std::string& path) {
    const std::wstring wide = win::widen(path);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (missing(error)) return false;
        throw KorvaneError(fmt::format("cannot remove '{}': {}", path, win::error_text(error)));
    }
    // The attributes are those of the path itself, not of what a link points to. A directory link
    // carries the directory mark and needs RemoveDirectoryW, which takes away the link and leaves
    // its target alone.
    const bool directory = attributes & FILE_ATTRIBUTE_DIRECTORY;
    if (!call_while_held(fmt::format("remove '{}'", full_name(wide)), [&] {
            return (directory ? ::RemoveDirectoryW(wide.c_str()) : ::DeleteFileW(wide.c_str())) !=
                   0;
        })) {
        const DWORD error = ::GetLastError();
        // Something else removed it between the look above and this call, so it is reported like a
        // path that was never there.
        if (missing(error)) return false;
        throw KorvaneError(fmt::format("cannot remove '{}': {}", path, win::error_text(error)));
    }
    return true;
}

namespace {

// A search handle must be closed with FindClose, not CloseHandle. As a unique_ptr deleter this
// also happens when a removal deeper in the tree throws.
struct SearchClose {
    void operator()(HANDLE search) const { ::FindClose(search); }
};

// Works from the bottom up, because a directory can only be removed once it is empty. The same
// patience is handed down to the removal of each entry, and a path that is already gone counts as
// done.
void remove_tree_below(const std::wstring& path, const HeldFilePatience& patience) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (missing(error)) return;
        throw KorvaneError(
            fmt::format("cannot remove '{}': {}", win::narrow(path), win::error_text(error)));
    }
    const bool directory = attributes & FILE_ATTRIBUTE_DIRECTORY;
    // A link to a directory is not entered: only the link is removed below, and the files behind
    // it stay.
    if (directory && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW found{};
        HANDLE search = ::FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
        if (search == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            // Having no entries or having just vanished is no error here; the removal further down
            // deals with both.
            if (!missing(error) && error != ERROR_NO_MORE_FILES) {
                throw KorvaneError(
                    fmt::format("cannot list '{}': {}", win::narrow(path), win::error_text(error)));
            }
        } else {
            // Lives only to the end of this block, so the search is closed before the directory is
            // removed. An open search would itself be a hold on the directory.
            std::unique_ptr<void, SearchClose> closing(search);
            do {
                const std::wstring name = found.cFileName;
                // Following these two would recurse into the same directory without end, or climb
                // out into the parent.
                if (name != L"." && name != L"..") {
                    remove_tree_below(path + L"\\" + name, patience);
                }
            } while (::FindNextFileW(search, &found));
            // FindNextFileW returns false both at the end and on a failure, and only the last
            // error tells them apart. Without this test a broken listing would pass for a complete
            // one.
            if (::GetLastError() != ERROR_NO_MORE_FILES) {
                throw KorvaneError(
                    fmt::format("cannot list '{}': {}", win::narrow(path), win::last_error_text()));
            }
        }
    } else if (!directory && (attributes & FILE_ATTRIBUTE_READONLY)) {
        ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    // A directory whose files were deleted while another program still had one open keeps the
    // name until that program lets go: it is not empty yet, which is a hold too.
    static constexpr HeldFileErrors kHeldOrPending{
        [](unsigned long error) { return is_held_error(error) || error == ERROR_DIR_NOT_EMPTY; },
        held_error_text};
    // The read-only mark has been cleared by now, since DeleteFileW refuses a file that carries
    // it. Directories use the wider set of errors that also waits for entries still being deleted.
    if (!call_while_held(
            fmt::format("remove '{}'", full_name(path)),
            [&] {
                return (directory ? ::RemoveDirectoryW(path.c_str())
                                  : ::DeleteFileW(path.c_str())) != 0;
            },
            directory ? kHeldOrPending : kHeldFile, patience)) {
        const DWORD error = ::GetLastError();
        if (missing(error)) return;
        throw KorvaneError(
            fmt::format("cannot remove '{}': {}", win::narrow(path), win::error_text(error)));
    }
}

}  // namespace

// Stops with an exception at the first entry that cannot be removed; what was deleted before that
// stays deleted.
void remove_tree(const std::string& path) {
    remove_tree_below(win::widen(path), held_file_patience());
}

bool remove_tree_now(const std::string& path) noexcept {
    try {
        // A patience of 0 milliseconds asks for no waiting on held files. A result of false may
        // leave the tree partly removed.
        remove_tree_below(win::widen(path), HeldFilePatience{std::chrono::milliseconds(0)});
        return true;
    } catch (...) {
        return false;
    }
}

bool is_link(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(win::widen(path).c_str());
    // Any reparse point counts, a junction as well as a symbolic link, even when its target is
    // missing. A path that cannot be looked up gives false.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

void keep_to_owner(const std::string&) {
    // Nothing: a download is opened without write sharing (DownloadFile), so no one else writes
    // it while it arrives, and the folder keeps the access the installation gave it.
}

// Returns true only if a link had to be removed to make room. False covers both a directory that
// was already there and one newly made; an ordinary file in the way throws and is kept.
bool make_real_directory(const std::string& path) {
    const std::wstring wide = win::widen(path);
    bool removed = false;
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        const bool directory = attributes & FILE_ATTRIBUTE_DIRECTORY;
        if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            if (directory) return false;
            throw KorvaneError(fmt::format("'{}' is in the way of a directory", path));
        }
        // The reparse point itself goes (a junction or a directory link is removed as a
        // directory entry, never emptied through).
        if (!call_while_held(fmt::format("remove the link '{}'", full_name(wide)), [&] {
                return (directory ? ::RemoveDirectoryW(wide.c_str())
                                  : ::DeleteFileW(wide.c_str())) != 0;
            })) {
            throw KorvaneError(
                fmt::format("cannot remove the link '{}': {}", path, win::last_error_text()));
        }
        removed = true;
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(wide), ec);
    // create_directories reports no error for a directory that already exists, even one reached
    // through a link, so the result is looked at again to make sure a real directory now has the
    // name.
    const DWORD made = ::GetFileAttributesW(wide.c_str());
    if (ec || made == INVALID_FILE_ATTRIBUTES || !(made & FILE_ATTRIBUTE_DIRECTORY) ||
        (made & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // `ec` can be clear while the attributes are wrong; the fixed text stands in for the
        // message it does not have.
        throw KorvaneError(fmt::format("cannot create the directory '{}': {}", path,
                                       ec ? ec.message() : std::string("not a directory")));
    }
    return removed;
}

NewFile::NewFile(const std::string& path) : path_(path) {
    // CREATE_NEW fails on any existing name, a link included, and never follows one.
    HANDLE file = open_while_held(win::widen(path), GENERIC_WRITE, 0, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) {
        throw KorvaneError(
            fmt::format("cannot create file '{}': {}", path, win::last_error_text()));
    }
    // The handle is kept as a number. INVALID_HANDLE_VALUE would become -1, which is the value the
    // destructor takes to mean that there is nothing to close.
    handle_ = static_cast<long long>(reinterpret_cast<intptr_t>(file));
}

// Without finish() the file is closed unflushed and stays under its name with whatever was
// written; it is not deleted here.
NewFile::~NewFile() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle_)));
}

void NewFile::write(const char* data, size_t size) {
    write_all(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle_)), data, size, path_);
    // Counted only after the whole piece is out, so if write_all throws halfway the part already
    // written is not included.
    written_ += size;
}

// The argument is not used: the file is flushed whichever value is passed. No write may follow, as
// the handle is gone afterwards.
void NewFile::finish(Flush) {
    win::Handle file(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle_)));
    // Ownership moves to the local Handle first, so if the flush throws the file is closed once,
    // there, and not again by the destructor.
    handle_ = -1;
    if (!::FlushFileBuffers(file.get())) {
        throw KorvaneError(
            fmt::format("cannot write file '{}': {}", path_, win::last_error_text()));
    }
    if (!::CloseHandle(file.release())) {
        throw KorvaneError(
            fmt::format("cannot write file '{}': {}", path_, win::last_error_text()));
    }
}

// Reports every failure as nullptr instead of throwing. FILE_APPEND_DATA without the general write
// right makes the system put each write at the current end, also when others append to the same
// file.
std::FILE* open_for_append_no_follow(const std::string& path) {
    HANDLE file =
        ::CreateFileW(win::widen(path).c_str(), FILE_APPEND_DATA,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION facts{};
    // A link was opened as itself, so it can be recognised on the handle and refused, as is a
    // directory.
    if (!::GetFileInformationByHandle(file, &facts) ||
        (facts.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        ::CloseHandle(file);
        return nullptr;
    }
    // Success hands the handle over to the descriptor, and _fdopen hands that to the stream, so
    // the caller's fclose closes all three. Each failure path therefore closes only the outermost
    // owner reached so far.
    const int descriptor =
        ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_BINARY | _O_WRONLY);
    if (descriptor == -1) {
        ::CloseHandle(file);
        return nullptr;
    }
    std::FILE* stream = ::_fdopen(descriptor, "ab");
    if (!stream) ::_close(descriptor);
    return stream;
}

}  // namespace korvane::platform

// ---- reading a file with the facts of the same handle ----------------------------------------

namespace korvane::platform {

FileReader::FileReader(const std::string& path) : path_(path) {
    // Others may read along but not write while this reader is open. If a writer already has the
    // file, the open is tried again as for any other hold.
    HANDLE file = open_while_held(win::widen(path), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN);
    if (file == INVALID_HANDLE_VALUE) {
        throw KorvaneError(
            fmt::format("cannot open '{}' for reading: {}", path, win::last_error_text()));
    }
    handle_ = static_cast<long long>(reinterpret_cast<intptr_t>(file));
}

FileReader::~FileReader() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle_)));
}

namespace {

HANDLE as_handle(long long handle) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
}

// BY_HANDLE_FILE_INFORMATION does not carry this time, hence the second query. It also moves when
// only attributes or the name change, which the modified time does not show.
std::int64_t change_time(HANDLE file, const std::string& path) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof(basic))) {
        throw KorvaneError(
            fmt::format("cannot read facts of '{}': {}", path, win::last_error_text()));
    }
    return static_cast<std::int64_t>(basic.ChangeTime.QuadPart);
}

// Volume and file id together identify the file whatever its name, and the times are raw counts of
// 100 nanoseconds. All of it comes from the open handle, so `path` only serves the error text.
FileFacts facts_of(HANDLE file, const std::string& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) {
        throw KorvaneError(
            fmt::format("cannot read facts of '{}': {}", path, win::last_error_text()));
    }
    FileFacts facts;
    facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // Each high half is widened to 64 bits before the shift, as shifting a 32-bit value by 32 is
    // undefined. High 1 and low 5 give 4,294,967,301.
    facts.modified = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
        info.ftLastWriteTime.dwLowDateTime);
    facts.volume = info.dwVolumeSerialNumber;
    facts.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    facts.changed = change_time(file, path);
    return facts;
}

}  // namespace

FileFacts FileReader::facts() const { return facts_of(as_handle(handle_), path_); }

void FileReader::start_write_back(std::uint64_t, std::uint64_t) noexcept {
    // Nothing to start: see the header.
}

// Reads from the current position and may return less than asked, so callers must loop until it
// returns 0 at the end. One call takes at most 1 GiB, which keeps the count within a DWORD.
std::size_t FileReader::read(char* data, std::size_t size) {
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle_)), data, wanted, &got,
                    nullptr)) {
        throw KorvaneError(fmt::format("cannot read '{}': {}", path_, win::last_error_text()));
    }
    return got;
}

std::size_t FileReader::read_at(std::uint64_t offset, char* data, std::size_t size) {
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    OVERLAPPED at{};
    // The offset is passed as two 32-bit halves: 5,368,709,120 (5 GiB) becomes high 1 and low
    // 1,073,741,824.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    // The handle is synchronous, so this read also moves the file position: a later read() goes on
    // from the end of this range, not from where it was before.
    if (!::ReadFile(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle_)), data, wanted, &got,
                    &at)) {
        // With an OVERLAPPED offset, reading at or past the end fails with this code instead of
        // succeeding with 0 bytes; it is turned into the 0 that read() gives.
        if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
        throw KorvaneError(fmt::format("cannot read '{}': {}", path_, win::last_error_text()));
    }
    return got;
}

}  // namespace korvane::platform

// ---- installing a file ------------------------------------------------------------------------

namespace korvane::platform {

// The source is only read and stays in place. Failure comes as an exception from the copy, so the
// false does not signal one.
bool install_file_durably(const std::string& source, const std::string& target) {
    copy_file_durably(source, target);
    return false;
}

// Copies and leaves the source where it is, which also works when the target is on another volume.
// The third argument is not used.
bool move_file_durably(const std::string& source, const std::string& target, const std::string&) {
    // The copy takes the security of the folder it lands in; there are no permission bits.
    copy_file_durably(source, target);
    return false;
}

DownloadFile::DownloadFile(const std::string& path, Mode mode) : path_(path) {
    const std::wstring wide = win::widen(path);
    HANDLE file = INVALID_HANDLE_VALUE;
    if (mode == Mode::fresh) {
        // Only the name goes (a reparse point as itself); CREATE_NEW then never meets an old file.
        call_while_held(fmt::format("remove '{}'", full_name(wide)),
                        [&] { return ::DeleteFileW(wide.c_str()) || missing(::GetLastError()); });
        // The result of the delete is not checked: if the old name is still there, CREATE_NEW
        // fails and that is the error reported. Sharing for reading lets others look at the file
        // while keeping other writers out.
        file = open_while_held(wide, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
        if (file == INVALID_HANDLE_VALUE) {
            throw KorvaneError(
                fmt::format("cannot create file '{}': {}", path, win::last_error_text()));
        }
        handle_ = static_cast<long long>(reinterpret_cast<intptr_t>(file));
        return;
    }
    // Append access puts new bytes after those already there, and FILE_READ_ATTRIBUTES is needed
    // for the query below. OPEN_EXISTING makes a missing file an error instead of starting an
    // empty one.
    file = open_while_held(wide, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) {
        throw KorvaneError(
            fmt::format("cannot continue file '{}': {}", path, win::last_error_text()));
    }
    // Closes the handle if the check below throws, because the destructor does not run for an
    // object whose constructor failed.
    win::Handle owned(file);
    BY_HANDLE_FILE_INFORMATION info{};
    // A file with a second hard link is refused because appending would change it under the other
    // name too.
    if (!::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
        info.nNumberOfLinks != 1) {
        throw KorvaneError(
            fmt::format("cannot continue file '{}': it is not a file with one name", path));
    }
    handle_ = static_cast<long long>(reinterpret_cast<intptr_t>(owned.release()));
}

DownloadFile::~DownloadFile() {
    if (handle_ != -1) ::CloseHandle(as_handle(handle_));
}

void DownloadFile::write(const char* data, size_t size) {
    write_all(as_handle(handle_), data, size, path_);
}

FileFacts DownloadFile::facts() const { return facts_of(as_handle(handle_), path_); }

// Reopens through the handle and not the path, so it is the same file even if the name has
// changed. The reader has its own position, so reading does not disturb the writer, and it closes
// its own handle.
std::unique_ptr<FileReader> DownloadFile::reader() const {
    // A handle of its own on the same file: the writer's share mode lets it read, and it lets the
    // writer go on writing.
    HANDLE file = ::ReOpenFile(as_handle(handle_), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               FILE_FLAG_SEQUENTIAL_SCAN);
    if (file == INVALID_HANDLE_VALUE) {
        throw KorvaneError(fmt::format("cannot read back '{}': {}", path_, win::last_error_text()));
    }
    return std::unique_ptr<FileReader>(
        new FileReader(path_, static_cast<long long>(reinterpret_cast<intptr_t>(file))));
}

// May be called more than once. Unlike NewFile::finish it does not flush, so the bytes may not be
// on disk yet when it returns.
void DownloadFile::close() {
    if (handle_ == -1) return;
    HANDLE file = as_handle(handle_);
    // Cleared before the close, so that when a failed close throws, the destructor does not close
    // the same handle again.
    handle_ = -1;
    if (!::CloseHandle(file)) {
        throw KorvaneError(
            fmt::format("cannot write file '{}': {}", path_, win::last_error_text()));
    }
}

}  // namespace korvane::platform
