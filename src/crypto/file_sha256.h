// The SHA-256 digest of a file, read piece by piece so that memory does not grow with the file,
// or taken over from an earlier digest when the file is still as it was digested.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"

// libcrypto's digest context (EVP_MD_CTX), named here so that its headers stay in the source.
struct evp_md_ctx_st;

namespace korvane {

// The piece read at a time unless a caller asks for another size: 1 MiB.
inline constexpr std::size_t sha256_piece_size = std::size_t{1} << 20;

// A SHA-256 digest fed piece by piece as the data goes by.
class Sha256Stream {
  public:
    // Throws KorvaneError when libcrypto cannot start a digest.
    Sha256Stream();
    // Throws KorvaneError for a library failure.
    void update(const char* data, std::size_t size);
    // The digest of everything fed so far as 64 lower-case hexadecimal digits; the stream is spent.
    // Throws KorvaneError for a library failure.
    std::string finish();

  private:
    struct FreeContext {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, FreeContext> context_;
};

// The digest of `bytes` as 64 lower-case hexadecimal digits. Throws KorvaneError for a library
// failure.
std::string sha256_of_bytes(std::string_view bytes);

// The SHA-256 digest of a download's bytes as they arrive from the server, with their count: what
// the file on disk must hold. It lives through the failed attempts whose bytes a later attempt
// continues, so that it covers the whole file.
class ReceivedSha256 {
  public:
    // Feeds `size` bytes as received. Throws KorvaneError for a library failure.
    void update(const char* data, std::size_t size);
    // The bytes fed since the start or the last reset.
    std::uint64_t size() const { return size_; }
    // The digest of those bytes as 64 lower-case hexadecimal digits, and a fresh start.
    // Throws KorvaneError for a library failure.
    std::string finish();
    // Forgets every byte fed: the file starts over.
    void reset() noexcept {
        stream_.reset();
        size_ = 0;
    }

  private:
    std::unique_ptr<Sha256Stream> stream_;  // made with the first byte
    std::uint64_t size_ = 0;
};

// The digest of a file and the facts the file had when it was digested.
struct FileDigest {
    platform::FileFacts facts;
    std::string digest;
    bool operator==(const FileDigest&) const = default;
};

// The digest of the file at `path` as 64 lower-case hexadecimal digits, read `piece_size` bytes
// at a time (0 means sha256_piece_size) through one open handle. When `known` is given and the
// facts of that handle equal its facts (same size, modification and change times, and file),
// the file is as it was written and `known->digest` is returned without reading it.
// `between_pieces`, when given, runs before the first piece, between pieces and after the last; it
// may throw to stop the reading. `read_as`, when given, receives the facts of the handle as it was
// opened with the digest returned, for a later call to take over. Throws KorvaneError for a
// directory, a file that cannot be opened or read, or a library failure.
std::string sha256_of_file(const std::string& path, std::size_t piece_size = sha256_piece_size,
                           const std::function<void()>& between_pieces = {},
                           const FileDigest* known = nullptr, FileDigest* read_as = nullptr);

// The same through `file`, opened by the caller and read from where it stands (its start when
// just opened), so that the caller can go on using the very bytes digested.
std::string sha256_of_file(platform::FileReader& file, std::size_t piece_size = sha256_piece_size,
                           const std::function<void()>& between_pieces = {},
                           const FileDigest* known = nullptr, FileDigest* read_as = nullptr);

// The digest of what `file` holds from its first byte, read with positioned reads, so that where
// the handle stands does not change. Throws KorvaneError when it cannot be read.
std::string sha256_from_start(platform::FileReader& file);

}  // namespace korvane
