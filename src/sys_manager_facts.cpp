// The facts of a file that a signature covers: fixed file version, size and SHA-256 digest.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "about.h"
#include "crypto/ed25519.h"
#include "crypto/hex_text.h"
#include "formats/pe_version.h"
#include "logger.h"
#include "support/paths.h"
#include "sys_manager.h"

namespace korvane {

std::string ResourceManagement::get_exe_version(const std::string& file_path) {
    try {
        const FixedFileInfo info = read_fixed_file_info(file_path);
        updater_log().debug(fmt::format("File metadata read from '{}': {}",
                                        absolute_path(file_path), describe_fixed_file_info(info)));
        return file_version_text(info);
    } catch (const UpdateCancelled&) {
        throw;
    } catch (...) {
        fatal_exit(fmt::format("Failed to check file version: '{}'", absolute_path(file_path)));
    }
}

long long ResourceManagement::get_size_file(const std::string& file_path) {
    try {
        const auto size = static_cast<long long>(fs::file_size(file_path));
        updater_log().debug(fmt::format("Downloaded file size '{}': {}", file_path, size));
        return size;
    } catch (const UpdateCancelled&) {
        throw;
    } catch (...) {
        fatal_exit(fmt::format("Failed to get file size: '{}'", absolute_path(file_path)));
    }
}

std::optional<std::string> ResourceManagement::file_sha256(const std::string& path,
                                                           std::size_t chunk_size,
                                                           const CancelEvent* cancel_event) {
    try {
        updater_log().debug(fmt::format("Calculating SHA-256 for file: '{}'", path));
        check_cancelled(cancel_event);
        if (fs::is_directory(path)) throw KorvaneError(fmt::format("'{}' is a directory", path));
        std::ifstream in(path, std::ios::binary);
        if (!in) throw KorvaneError(fmt::format("cannot open '{}' for reading", path));

        EvpMdCtx context(EVP_MD_CTX_new());
        if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
            throw KorvaneError(openssl_failure("cannot start a SHA-256 digest"));
        }
        // A piece size of 0 would never move forward; it means the usual 1 MiB.
        std::vector<char> piece(chunk_size == 0 ? std::size_t{1048576} : chunk_size);
        for (;;) {
            check_cancelled(cancel_event);
            in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
            const auto count = static_cast<std::size_t>(in.gcount());
            if (in.bad()) throw KorvaneError(fmt::format("cannot read '{}'", path));
            if (count > 0 && EVP_DigestUpdate(context.get(), piece.data(), count) != 1) {
                throw KorvaneError(openssl_failure("cannot update the SHA-256 digest"));
            }
            if (count < piece.size()) break;
        }
        check_cancelled(cancel_event);

        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
            throw KorvaneError(openssl_failure("cannot finish the SHA-256 digest"));
        }
        std::string file_hash = to_hex({digest, length});
        updater_log().debug(fmt::format("SHA-256 calculated successfully: {}", file_hash));
        return file_hash;
    } catch (const UpdateCancelled&) {
        throw;
    } catch (...) {
        updater_log().error(fmt::format("Failed to calculate SHA-256 for file: '{}'", path),
                            std::current_exception());
        return std::nullopt;
    }
}

}  // namespace korvane
