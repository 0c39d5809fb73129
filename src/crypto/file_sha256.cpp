// File digests on libcrypto's EVP interface.
#include "crypto/file_sha256.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "crypto/ed25519.h"
#include "crypto/hex_text.h"
#include "crypto/openssl_handles.h"
#include "support/errors.h"
#include "support/utf8_path.h"

namespace korvane {

std::string sha256_of_file(const std::string& path, std::size_t piece_size,
                           const std::function<void()>& between_pieces) {
    const auto between = [&] {
        if (between_pieces) between_pieces();
    };
    between();
    if (std::filesystem::is_directory(path_from_utf8(path))) {
        throw KorvaneError(fmt::format("'{}' is a directory", path));
    }
    std::ifstream in(path_from_utf8(path), std::ios::binary);
    if (!in) throw KorvaneError(fmt::format("cannot open '{}' for reading", path));

    EvpMdCtx context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw KorvaneError(openssl_failure("cannot start a SHA-256 digest"));
    }
    // A piece size of 0 would never move forward.
    std::vector<char> piece(piece_size == 0 ? sha256_piece_size : piece_size);
    for (;;) {
        between();
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto count = static_cast<std::size_t>(in.gcount());
        if (in.bad()) throw KorvaneError(fmt::format("cannot read '{}'", path));
        if (count > 0 && EVP_DigestUpdate(context.get(), piece.data(), count) != 1) {
            throw KorvaneError(openssl_failure("cannot update the SHA-256 digest"));
        }
        if (count < piece.size()) break;
    }
    between();

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        throw KorvaneError(openssl_failure("cannot finish the SHA-256 digest"));
    }
    return to_hex({digest, length});
}

}  // namespace korvane
