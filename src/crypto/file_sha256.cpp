// File digests on libcrypto's EVP interface.
#include "crypto/file_sha256.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <filesystem>
#include <vector>

#include "crypto/ed25519.h"
#include "support/errors.h"
#include "support/hex_text.h"
#include "support/utf8_path.h"

namespace korvane {

// Computes SHA-256 digests as hexadecimal text, from memory, from data as it arrives and from
// files. The other functions run on Sha256Stream, which owns one libcrypto context: the
// constructor starts it, update feeds it, and finish closes it for good. ReceivedSha256 gets round
// that single use by making its stream on demand and dropping it after finish. For a path,
// sha256_of_file opens the file and passes the reader to its other overload, which either takes
// over a known digest or reads to the end.
void Sha256Stream::FreeContext::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
        throw KorvaneError(openssl_failure("cannot start a SHA-256 digest"));
    }
}

void Sha256Stream::update(const char* data, std::size_t size) {
    // An empty piece does not reach libcrypto, so a null `data` with size 0, as an empty
    // string_view may give, is harmless.
    if (size > 0 && EVP_DigestUpdate(context_.get(), data, size) != 1) {
        throw KorvaneError(openssl_failure("cannot update the SHA-256 digest"));
    }
}

std::string Sha256Stream::finish() {
    // The buffer fits the largest digest libcrypto has; `length` comes back as 32 for SHA-256, and
    // those 32 bytes become 64 digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) {
        throw KorvaneError(openssl_failure("cannot finish the SHA-256 digest"));
    }
    return to_hex({digest, length});
}

std::string sha256_of_bytes(std::string_view bytes) {
    Sha256Stream stream;
    stream.update(bytes.data(), bytes.size());
    return stream.finish();
}

void ReceivedSha256::update(const char* data, std::size_t size) {
    if (!stream_) stream_ = std::make_unique<Sha256Stream>();
    stream_->update(data, size);
    // Counted after the stream has taken the bytes, so a throw above leaves the count as it was.
    size_ += size;
}

std::string ReceivedSha256::finish() {
    // With nothing fed there is no stream yet; a new one gives the digest of empty input, which is
    // right for an empty file.
    if (!stream_) stream_ = std::make_unique<Sha256Stream>();
    std::string digest = stream_->finish();
    // The stream is spent, so the next update must make a new one. This also sets the count to 0:
    // read size() before calling finish.
    reset();
    return digest;
}

std::string sha256_of_file(const std::string& path, std::size_t piece_size,
                           const std::function<void()>& between_pieces, const FileDigest* known,
                           FileDigest* read_as) {
    const auto between = [&] {
        if (between_pieces) between_pieces();
    };
    // Runs before the file system is touched, so a callback that throws stops the work before
    // anything is opened. The other overload calls it again before the first piece, so it must
    // bear being run twice in a row.
    between();
    // A path that does not exist counts as no directory here and goes on to the FileReader.
    if (std::filesystem::is_directory(path_from_utf8(path))) {
        throw KorvaneError(fmt::format("'{}' is a directory", path));
    }
    platform::FileReader file(path);
    return sha256_of_file(file, piece_size, between_pieces, known, read_as);
}

std::string sha256_of_file(platform::FileReader& file, std::size_t piece_size,
                           const std::function<void()>& between_pieces, const FileDigest* known,
                           FileDigest* read_as) {
    const auto between = [&] {
        if (between_pieces) between_pieces();
    };
    // The same handle that would be read says whether the file is still the one digested while
    // it was written: nothing that changes it afterwards leaves all its facts as they were.
    const platform::FileFacts opened = file.facts();
    if (known && opened == known->facts) {
        between();
        if (read_as) *read_as = *known;
        return known->digest;
    }

    Sha256Stream digest;
    // A piece size of 0 would never move forward.
    std::vector<char> piece(piece_size == 0 ? sha256_piece_size : piece_size);
    // When reads come back full, a file of 2.5 MiB in pieces of 1 MiB takes four rounds: 1, 1 and
    // 0.5 MiB, then nothing. The callback runs once in each round and once after the loop, five
    // times in all.
    for (;;) {
        between();
        // A short read is not the end of the file; only a read of nothing is.
        const std::size_t count = file.read(piece.data(), piece.size());
        if (count == 0) break;
        digest.update(piece.data(), count);
    }
    between();
    std::string text = digest.finish();
    // These are the facts from before the first read. If the file changes while it is read, its
    // later facts differ from these and a later call reads it again instead of taking over this
    // digest.
    if (read_as) *read_as = FileDigest{opened, text};
    return text;
}

std::string sha256_from_start(platform::FileReader& file) {
    Sha256Stream digest;
    std::vector<char> piece(sha256_piece_size);
    // The offset grows by what was really read, so a short read leaves no gap: after 1000 bytes at
    // 0, the next read starts at 1000.
    for (std::uint64_t at = 0;;) {
        const std::size_t count = file.read_at(at, piece.data(), piece.size());
        if (count == 0) break;
        digest.update(piece.data(), count);
        at += count;
    }
    return digest.finish();
}

}  // namespace korvane
