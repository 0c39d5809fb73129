// The SHA-256 digest of a file being downloaded, computed by reading the file back from the file
// system on a thread of its own that trails the writer, and starting the write-back to disk of
// what it has read: when the last byte is written, the file is digested from what is stored and
// mostly on disk already.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "crypto/file_sha256.h"
#include "platform/files.h"

namespace korvane {

// Reads `file` from its first byte as the writer reports its progress, through a fixed buffer of
// sha256_piece_size bytes; the writer never waits for the reading. Any failure (a read error, a
// file shorter or longer than the writer said, a library failure) leaves no digest, never a
// wrong one: the verification then reads the file itself.
class ReadBackSha256 {
  public:
    // Starts the thread on `file`, a reader of the file being written (DownloadFile::reader), of
    // which `written` bytes are already in place (a continued file: they are read back too).
    // Throws when the thread cannot start.
    ReadBackSha256(std::unique_ptr<platform::FileReader> file, std::uint64_t written);
    // Stops the reading and waits for the thread. Never throws.
    ~ReadBackSha256();
    ReadBackSha256(const ReadBackSha256&) = delete;
    ReadBackSha256& operator=(const ReadBackSha256&) = delete;

    // The writer has `total` bytes in the file now. Waits only for a lock held for moments.
    void written(std::uint64_t total) noexcept;
    // The writer has closed the file at `total` bytes: waits for the reading to reach the end and
    // returns the digest with the facts the file has then, or no value after any failure.
    // `check_cancel`, when given, is called while waiting; what it throws stops the reading and
    // passes on.
    std::optional<FileDigest> finish(std::uint64_t total,
                                     const std::function<void()>& check_cancel = {});

  private:
    void run() noexcept;
    void read_back();

    std::unique_ptr<platform::FileReader> file_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t written_;
    std::uint64_t awaited_ = 0;  // the byte count the reader waits for
    bool closed_ = false;        // the writer is done: written_ is the whole file
    bool stopping_ = false;      // leave without a digest
    bool done_ = false;          // the thread has ended, with or without a result
    std::optional<FileDigest> result_;
    std::thread worker_;
};

}  // namespace korvane
