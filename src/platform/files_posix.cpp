// POSIX only: durable writes with open, write, fsync and rename.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/file_descriptor_posix.h"
#include "platform/files.h"
#include "support/errors.h"
#include "support/transient_copy.h"

namespace korvane::platform {
namespace {

using posix::FileDescriptor;
using posix::system_text;

// The process id goes into the name but no counter or thread id does, so a leftover may already
// hold it; callers here that need a fresh name unlink it first.
std::string temporary_name_beside(const std::string& path) {
    return transient_copy_of(path, static_cast<long long>(::getpid()));
}

// Loops because write may take fewer bytes than asked: if 4 of 10 are accepted, the pointer moves
// on by 4 and the next round asks for 6. A size of zero makes no system call. When this throws,
// part of the data may already be in the file.
void write_all(int fd, const char* data, size_t size, const std::string& path) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            // A signal came before any byte was taken, so the same pointer and size are tried
            // again.
            if (errno == EINTR) continue;
            throw KorvaneError(fmt::format("cannot write file '{}': {}", path, system_text()));
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

// Asks the kernel to start writing `length` bytes at `offset` of `fd` to disk without waiting
// for them, so that the flush at the end of a large copy finds little left to do. Linux only;
// elsewhere the final fsync does all the work.
void start_write_back(int fd, off_t offset, off_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
    ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)offset;
    (void)length;
#endif
}

// Copies what is left of `in` to `out`: inside the kernel (copy_file_range) where the system and
// the file systems allow it, else through a buffer. Write-back of every piece starts as soon as
// the piece is written.
void copy_contents(int in, int out, const std::string& source, const std::string& temp) {
    // 8 MiB at a time rather than the whole file in one call, so that write-back can begin while
    // the rest is still being copied.
    constexpr size_t kPiece = size_t{8} << 20;
    // Counts from the start of `out`, which must therefore be empty and at position zero. Both
    // loops add to it, as write-back needs absolute offsets even after a switch to the buffer.
    off_t written = 0;
#ifdef __linux__
    for (;;) {
        // With null offsets the kernel uses and advances the file positions of both descriptors.
        // That is why the buffered loop below can take over after a break without seeking.
        const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, kPiece, 0);
        if (copied < 0) {
            if (errno == EINTR) continue;
            // Not offered here (an old kernel, file systems that refuse it): the plain way,
            // from where the kernel stopped.
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
            throw KorvaneError(
                fmt::format("cannot copy '{}' to '{}': {}", source, temp, system_text()));
        }
        if (copied == 0) return;
        start_write_back(out, written, copied);
        written += copied;
    }
#endif
    std::vector<char> buffer(size_t{1} << 20);
    // A read may fill less than the 1 MiB buffer, so just the `got` bytes are written on. Zero
    // means the end of the input, which is also how an empty source finishes.
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw KorvaneError(fmt::format("cannot read file '{}': {}", source, system_text()));
        }
        if (got == 0) return;
        write_all(out, buffer.data(), static_cast<size_t>(got), temp);
        start_write_back(out, written, got);
        written += got;
    }
}

// The order matters. Flushing before the rename keeps `target` from naming a file whose bytes are
// not yet on disk, and the rename swaps the old file for the new in one step. The directory is
// flushed last, since the new name is recorded there. Until the rename succeeds `target` is
// untouched, and callers still have `temp` to clean up or move back.
void finish_and_rename(FileDescriptor& fd, const std::string& temp, const std::string& target) {
    if (::fsync(fd.get()) != 0) {
        throw KorvaneError(fmt::format("cannot flush file '{}': {}", temp, system_text()));
    }
    // Some file systems report a failed write no earlier than close, so this is checked while the
    // old target is still in place.
    if (fd.close() != 0) {
        throw KorvaneError(fmt::format("cannot close file '{}': {}", temp, system_text()));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        throw KorvaneError(
            fmt::format("cannot rename '{}' to '{}': {}", temp, target, system_text()));
    }
    // A bare name such as "a.txt" has an empty parent, which stands for the current directory.
    auto parent = std::filesystem::path(target).parent_path().string();
    sync_directory(parent.empty() ? "." : parent);
}

}  // namespace

// Best effort: a failure to open or flush the directory is not reported, so a caller cannot tell
// from this call whether a new name has reached the disk.
void sync_directory(const std::string& directory) {
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

void replace_file_contents(const std::string& path, std::string_view bytes) {
    // The lambda holds a view, not a copy. That is enough because it runs before this call
    // returns.
    replace_file_contents(path, [bytes](const ByteSink& sink) { sink(bytes); });
}

namespace {

// replace_file_contents with the mode `forced` set on the new file whatever the umask, or the
// replaced file's mode (0644 less the umask for a new one) when none.
void replace_with_mode(const std::string& path, const std::function<void(const ByteSink&)>& produce,
                       std::optional<mode_t> forced) {
    const std::string temp = temporary_name_beside(path);
    mode_t mode = 0644;
    struct stat existing {};
    // lstat looks at the name itself. A link at `path` is not followed: its target's mode is not
    // taken, and the final rename puts a regular file where the link was.
    if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        mode = existing.st_mode & 07777;
    }
    ::unlink(temp.c_str());  // a leftover of an earlier run of this process id, or a planted link
    // O_EXCL makes the open fail if anything has taken the name since the unlink, so the bytes go
    // into a file created here.
    FileDescriptor fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        throw KorvaneError(fmt::format("cannot create file '{}': {}", temp, system_text()));
    }
    try {
        // The mode given to open is cut by the umask: 0644 under a umask of 077 would come out as
        // 0600. fchmod is not subject to it.
        if (forced && ::fchmod(fd.get(), *forced) != 0) {
            throw KorvaneError(
                fmt::format("cannot set the mode of file '{}': {}", temp, system_text()));
        }
        // Each piece is written out before the sink returns, so `produce` may reuse its buffer
        // between calls. If it throws, the temporary file is removed and `path` keeps its old
        // contents.
        produce(
            [&](std::string_view piece) { write_all(fd.get(), piece.data(), piece.size(), temp); });
        finish_and_rename(fd, temp, path);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

}  // namespace

void replace_file_contents(const std::string& path,
                           const std::function<void(const ByteSink&)>& produce) {
    replace_with_mode(path, produce, std::nullopt);
}

void replace_file_for_all_readers(const std::string& path, std::string_view bytes) {
    // The forced mode wins over both the umask and the replaced file: one that was 0600 becomes
    // 0644.
    replace_with_mode(
        path, [bytes](const ByteSink& sink) { sink(bytes); }, mode_t{0644});
}

// Opens first and then asks the descriptor for its facts, so that the checks and the reads concern
// the same file even if the name is given to another meanwhile.
std::string read_regular_file(const std::string& path, std::uint64_t max_bytes) {
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer; the type check below
    // then refuses the pipe. O_NOFOLLOW concerns the last part of the path, so links among its
    // parent directories are still followed.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        // Saved because the lstat below may overwrite errno before the message is built.
        const int error = errno;
        struct stat facts {};
        // ELOOP can also mean too many links on the way to the file, so lstat confirms that the
        // last name is a link before saying so.
        if (error == ELOOP && ::lstat(path.c_str(), &facts) == 0 && S_ISLNK(facts.st_mode)) {
            throw KorvaneError(fmt::format("'{}' is a link", path));
        }
        throw KorvaneError(fmt::format("cannot open '{}': {}", path, system_text(error)));
    }
    struct stat facts {};
    if (::fstat(fd.get(), &facts) != 0) {
        throw KorvaneError(fmt::format("cannot read facts of '{}': {}", path, system_text()));
    }
    if (S_ISDIR(facts.st_mode)) throw KorvaneError(fmt::format("'{}' is a directory", path));
    if (!S_ISREG(facts.st_mode)) {
        throw KorvaneError(fmt::format("'{}' is not a regular file", path));
    }
    // Refuses by the recorded size before reading anything. The limit itself is allowed: with
    // `max_bytes` at 10, a file of 10 bytes passes and one of 11 does not.
    if (static_cast<std::uint64_t>(facts.st_size) > max_bytes) {
        throw KorvaneError(fmt::format("'{}' holds {} bytes, more than the {} expected", path,
                                       facts.st_size, max_bytes));
    }
    std::string bytes;
    char buffer[1 << 14];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw KorvaneError(fmt::format("cannot read '{}': {}", path, system_text()));
        }
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<size_t>(got));
        // The file may grow after fstat, so the limit is checked again on what was really read. At
        // most one buffer, 16384 bytes, is held beyond it.
        if (bytes.size() > max_bytes) {
            throw KorvaneError(
                fmt::format("'{}' holds more than the {} bytes expected", path, max_bytes));
        }
    }
}

namespace {

// The durable copy, giving the new file `mode` when set and the source's permission bits when
// not.
void copy_durably(const std::string& source, const std::string& target,
                  std::optional<mode_t> mode) {
    // A link is followed here, so the copy gets the contents of the file it leads to.
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        throw KorvaneError(fmt::format("cannot open file '{}': {}", source, system_text()));
    }
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) {
        throw KorvaneError(fmt::format("cannot read facts of '{}': {}", source, system_text()));
    }
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
    // becomes 0644.
    const mode_t bits = mode.value_or(info.st_mode & 07777);
    const std::string temp = temporary_name_beside(target);
    FileDescriptor out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, bits));
    if (out.get() < 0) {
        throw KorvaneError(fmt::format("cannot create file '{}': {}", temp, system_text()));
    }
    try {
        copy_contents(in.get(), out.get(), source, temp);
        ::fchmod(out.get(), bits);
        // The times come from the fstat made before copying. They are applied after the contents,
        // as writing would set a new modification time, and before the flush.
        struct timespec times[2] = {info.st_atim, info.st_mtim};
        ::futimens(out.get(), times);
        finish_and_rename(out, temp, target);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

FileFacts facts_of(int fd, const std::string& path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        throw KorvaneError(fmt::format("cannot read facts of '{}': {}", path, system_text()));
    }
    FileFacts facts;
    facts.size = static_cast<std::uint64_t>(info.st_size);
    // Seconds are widened to 64 bits before multiplying, so the product does not overflow a
    // narrower time type. 2 seconds and 5 nanoseconds give 2000000005.
    facts.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                     static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    // The change time moves when contents or attributes change and cannot be set through futimens,
    // so it can reveal a change even where the modification time was put back.
    facts.changed = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 +
                    static_cast<std::int64_t>(info.st_ctim.tv_nsec);
    // An inode number is unique just within its device, so `volume` and `file_id` identify a file
    // together.
    facts.volume = static_cast<std::uint64_t>(info.st_dev);
    facts.file_id = static_cast<std::uint64_t>(info.st_ino);
    return facts;
}

std::string parent_or_dot(const std::string& path) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

}  // namespace

void copy_file_durably(const std::string& source, const std::string& target) {
    copy_durably(source, target, std::nullopt);
}

FileReader::FileReader(const std::string& path) : path_(path) {
    handle_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle_ < 0) {
        throw KorvaneError(fmt::format("cannot open '{}' for reading: {}", path, system_text()));
    }
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(static_cast<int>(handle_), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

FileReader::~FileReader() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Describes the open file, not whatever the path names by now.
FileFacts FileReader::facts() const { return facts_of(static_cast<int>(handle_), path_); }

// May return less than `size` before the end of the file, so a caller wanting a full buffer must
// loop. Zero for a non-zero `size` means the end.
std::size_t FileReader::read(char* data, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(handle_), data, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) {
            throw KorvaneError(fmt::format("cannot read '{}': {}", path_, system_text()));
        }
    }
}

// pread leaves the file position alone, so calls can be mixed with read(). Near the end the result
// is short: 20 bytes asked at offset 90 of a 100-byte file give 10.
std::size_t FileReader::read_at(std::uint64_t offset, char* data, std::size_t size) {
    for (;;) {
        const ssize_t got =
            ::pread(static_cast<int>(handle_), data, size, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) {
            throw KorvaneError(fmt::format("cannot read '{}': {}", path_, system_text()));
        }
    }
}

void FileReader::start_write_back(std::uint64_t offset, std::uint64_t length) noexcept {
    // The qualified name reaches the free function; unqualified, the call would find this member.
    platform::start_write_back(static_cast<int>(handle_), static_cast<off_t>(offset),
                               static_cast<off_t>(length));
}

bool install_file_durably(const std::string& source, const std::string& target) {
    // Naming the target as the source of permissions lets an installed file keep the bits of the
    // one it replaces.
    return move_file_durably(source, target, target);
}

// Returns true when `source` itself was moved and false when it was copied, in which case `source`
// still exists and is left to the caller.
bool move_file_durably(const std::string& source, const std::string& target,
                       const std::string& permissions_of) {
    // The target's permission bits stay with the name; a link or nothing there gives none.
    std::optional<mode_t> mode;
    struct stat existing {};
    if (::lstat(permissions_of.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        mode = existing.st_mode & 07777;
    }
    const std::string temp = temporary_name_beside(target);
    ::unlink(temp.c_str());  // a leftover of this process's earlier attempt
    // Going first to a name beside the target shows whether both are on one file system, and
    // leaves the target alone until the bits are set and the data is flushed.
    if (::rename(source.c_str(), temp.c_str()) != 0) {
        if (errno != EXDEV) {
            throw KorvaneError(
                fmt::format("cannot move '{}' to '{}': {}", source, temp, system_text()));
        }
        // A rename cannot cross file systems. The copy makes its own temporary file, and with no
        // `mode` it takes the source's bits.
        copy_durably(source, target, mode);
        return false;
    }
    try {
        // Reading access is enough for fchmod and fsync. If the moved source is a link, O_NOFOLLOW
        // fails the open and the link goes back under its old name.
        FileDescriptor fd(::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) {
            throw KorvaneError(fmt::format("cannot open file '{}': {}", temp, system_text()));
        }
        if (mode && ::fchmod(fd.get(), *mode) != 0) {
            throw KorvaneError(
                fmt::format("cannot set the permission bits of '{}': {}", temp, system_text()));
        }
        finish_and_rename(fd, temp, target);
    } catch (...) {
        // Back under its own name, for another attempt.
        ::rename(temp.c_str(), source.c_str());
        throw;
    }
    // The old name vanished from another directory, perhaps, than the one finish_and_rename
    // flushed, so that one is flushed too.
    sync_directory(parent_or_dot(source));
    return true;
}

// Answers by really creating a file and removing it again. The answer holds for that moment.
bool directory_is_writable(const std::string& path) {
    // Shared by all threads, so that simultaneous probes of one directory use different names;
    // each try takes a new number.
    static std::atomic<unsigned> probes{0};
    for (int tries = 0; tries < 8; ++tries) {
        const std::string probe =
            fmt::format("{}/.korvane-probe-{}-{}", path, static_cast<long>(::getpid()), probes++);
        const int fd =
            ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(probe.c_str());
            return true;
        }
        // A leftover of the same name from an earlier process: another name.
        if (errno != EEXIST && errno != EINTR) return false;
    }
    return false;
}

// Makes the new name durable, not the contents of `from`; a caller that needs those on disk must
// flush them beforehand.
void rename_replacing(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw KorvaneError(fmt::format("cannot rename '{}' to '{}': {}", from, to, system_text()));
    }
    auto parent = std::filesystem::path(to).parent_path().string();
    sync_directory(parent.empty() ? "." : parent);
}

// Leaves out the directory flush, so a run of renames can share one later call of
// flush_file_system_of.
void rename_in_batch(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw KorvaneError(fmt::format("cannot rename '{}' to '{}': {}", from, to, system_text()));
    }
}

void rename_folder_in_batch(const std::string& from, const std::string& to) {
#ifdef __linux__
    // RENAME_NOREPLACE fails if `to` exists, where a plain rename would silently replace an empty
    // directory.
    const int moved = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#else
    // Without a rename that refuses to replace, the caller's look at `to` stands.
    const int moved = ::rename(from.c_str(), to.c_str());
#endif
    if (moved != 0) {
        throw KorvaneError(
            fmt::format("cannot move the folder '{}' to '{}': {}", from, to, system_text()));
    }
}

void link_in_batch(const std::string& existing, const std::string& new_path) {
    // A link that succeeds is not flushed here. On failure link_or_copy tries once more and
    // decides between copying and throwing.
    if (::link(existing.c_str(), new_path.c_str()) == 0) return;
    link_or_copy(existing, new_path);
}

// Covers the whole file system holding `directory`, both names and contents, so a single call can
// end a batch. Unlike sync_directory it throws on failure.
void flush_file_system_of(const std::string& directory) {
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        throw KorvaneError(fmt::format("cannot open '{}': {}", directory, system_text()));
    }
#ifdef __linux__
    if (::syncfs(dir.get()) != 0) {
        throw KorvaneError(
            fmt::format("cannot flush the file system of '{}': {}", directory, system_text()));
    }
#else
    ::sync();
#endif
}

// After a successful link both names share one file, so writing in place through either shows
// under both; after a copy they are separate.
void link_or_copy(const std::string& existing, const std::string& new_path) {
    if (::link(existing.c_str(), new_path.c_str()) == 0) {
        auto parent = std::filesystem::path(new_path).parent_path().string();
        sync_directory(parent.empty() ? "." : parent);
        return;
    }
    const int error = errno;
    // In these cases a link is impossible but a copy may work: links refused or unsupported,
    // another file system, or the limit of links reached. Anything else throws, including EEXIST
    // for a name already taken.
    if (error != EPERM && error != EXDEV && error != EOPNOTSUPP && error != EMLINK) {
        throw KorvaneError(
            fmt::format("cannot link '{}' to '{}': {}", existing, new_path, std::strerror(error)));
    }
    copy_file_durably(existing, new_path);
}

bool remove_file(const std::string& path) {
    std::error_code ec;
    // A missing path is not an error but gives false. A link is removed itself, not what it leads
    // to.
    const bool removed = std::filesystem::remove(path, ec);
    if (ec) throw KorvaneError(fmt::format("cannot remove '{}': {}", path, ec.message()));
    return removed;
}

void remove_tree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) throw KorvaneError(fmt::format("cannot remove '{}': {}", path, ec.message()));
}

// For callers that cannot take an exception. True also when there was nothing to remove.
bool remove_tree_now(const std::string& path) noexcept {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return !ec;
}

bool is_link(const std::string& path) {
    struct stat facts {};
    // True for a link that leads nowhere as well; false when lstat fails, as for a missing path.
    return ::lstat(path.c_str(), &facts) == 0 && S_ISLNK(facts.st_mode);
}

// The result tells whether a link was removed, not whether a directory was made: it is false both
// for one already there and for a new one in an empty place.
bool make_real_directory(const std::string& path) {
    struct stat facts {};
    bool removed = false;
    if (::lstat(path.c_str(), &facts) == 0) {
        if (S_ISDIR(facts.st_mode)) return false;
        if (!S_ISLNK(facts.st_mode)) {
            throw KorvaneError(fmt::format("'{}' is in the way of a directory", path));
        }
        if (::unlink(path.c_str()) != 0) {
            throw KorvaneError(fmt::format("cannot remove the link '{}': {}", path, system_text()));
        }
        removed = true;
    }
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // create_directories accepts a link to a directory as an existing one, so lstat looks again to
    // make sure that a real directory stands here.
    if (ec || ::lstat(path.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) {
        throw KorvaneError(fmt::format("cannot create the directory '{}': {}", path,
                                       ec ? ec.message() : std::string("not a directory")));
    }
    return removed;
}

void keep_to_owner(const std::string& directory) {
    // The mode is changed through the descriptor, so it applies to the directory that was opened
    // and found not to be a link.
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 || ::fchmod(fd.get(), 0700) != 0) {
        throw KorvaneError(fmt::format("cannot make the directory '{}' private to its owner: {}",
                                       directory, system_text()));
    }
}

NewFile::NewFile(const std::string& path) : path_(path) {
    // O_EXCL makes an existing file an error rather than something to overwrite.
    handle_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (handle_ < 0) {
        throw KorvaneError(fmt::format("cannot create file '{}': {}", path, system_text()));
    }
}

NewFile::~NewFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void NewFile::write(const char* data, size_t size) {
    write_all(static_cast<int>(handle_), data, size, path_);
    // The total decides in finish() whether early write-back is worthwhile.
    written_ += size;
}

void NewFile::finish(Flush flush) {
    const int fd = static_cast<int>(handle_);
    // Cleared before anything can throw, so the destructor does not close the same number again,
    // which might by then belong to another file.
    handle_ = -1;
    bool flushed = true;
    if (flush == Flush::now) {
        flushed = ::fsync(fd) == 0;
    } else {
        // Small files are left to the one flush at the end, which writes them out together.
        if (written_ >= (std::uint64_t{1} << 20)) start_write_back(fd, 0, 0);
    }
    // Taken now because close may overwrite errno.
    const std::string flush_error = flushed ? std::string() : system_text();
    // close stands first in the condition so that it runs even after a failed flush. If both fail,
    // the flush error is the one reported.
    if (::close(fd) != 0 || !flushed) {
        throw KorvaneError(fmt::format("cannot write file '{}': {}", path_,
                                       flushed ? system_text() : flush_error));
    }
}

DownloadFile::DownloadFile(const std::string& path, Mode mode) : path_(path) {
    if (mode == Mode::fresh) {
        // Only the name goes: a file that has other names keeps its bytes.
        ::unlink(path.c_str());
        // Readable and appending, so that a reader of it (reader()) can share the open file; no
        // one but this user may read or write it while it arrives.
        handle_ = ::open(path.c_str(),
                         O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (handle_ < 0) {
            throw KorvaneError(fmt::format("cannot create file '{}': {}", path, system_text()));
        }
        return;
    }
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        throw KorvaneError(fmt::format("cannot continue file '{}': {}", path, system_text()));
    }
    struct stat info {};
    // A second name would share the bytes, and appending here would change the file under that
    // name too.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
        throw KorvaneError(
            fmt::format("cannot continue file '{}': it is not a file with one name", path));
    }
    // Ownership passes after the checks, so that a refused file is closed by `fd`.
    handle_ = fd.release();
}

DownloadFile::~DownloadFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void DownloadFile::write(const char* data, size_t size) {
    write_all(static_cast<int>(handle_), data, size, path_);
}

FileFacts DownloadFile::facts() const { return facts_of(static_cast<int>(handle_), path_); }

// The duplicate has its own lifetime but shares the file position with this object. A write
// therefore moves the place where the reader's read() goes on, while read_at() is unaffected.
std::unique_ptr<FileReader> DownloadFile::reader() const {
    const int copy = ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        throw KorvaneError(fmt::format("cannot read back '{}': {}", path_, system_text()));
    }
    return std::unique_ptr<FileReader>(new FileReader(path_, copy));
}

// May be called again without effect. The destructor ignores a failing close, so a caller that
// must know about it has to call this first. Nothing is flushed to disk here.
void DownloadFile::close() {
    if (handle_ < 0) return;
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    if (::close(fd) != 0) {
        throw KorvaneError(fmt::format("cannot write file '{}': {}", path_, system_text()));
    }
}

// Reports failure as a null pointer rather than by throwing. On success the stream owns the
// descriptor, and fclose closes both.
std::FILE* open_for_append_no_follow(const std::string& path) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "ab");
    // fdopen takes ownership just when it succeeds, so the descriptor is closed here otherwise.
    if (!file) ::close(fd);
    return file;
}

}  // namespace korvane::platform
