// Ed25519 through EVP: one-shot DigestSign/DigestVerify, as the algorithm has no separate digest.
#include "crypto/ed25519.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace korvane {

// Turns raw bytes into Ed25519 keys, and signs and checks whole messages with them through
// libcrypto. Both public key makers go through raw_key, and the functions that take an EVP_PKEY
// pointer only borrow it. Keys and contexts sit in owning handles, so a throw part way releases
// them. When a failed libcrypto call leads to an exception, openssl_failure empties the thread's
// error queue into the message, oldest record first, as "what: first; second", or leaves `what`
// alone when the queue is empty.
std::string openssl_failure(const std::string& what) {
    std::string detail;
    while (unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        if (!detail.empty()) detail += "; ";
        detail += text;
    }
    return detail.empty() ? what : what + ": " + detail;
}

namespace {

// The length is checked here first, so that a key of, say, 31 bytes gets a message with both sizes
// instead of a general library error.
EvpPkey raw_key(std::span<const unsigned char> raw, bool is_private) {
    const char* kind = is_private ? "private" : "public";
    if (raw.size() != ed25519_key_size) {
        throw SignatureError(fmt::format("an Ed25519 {} key has {} bytes, not {}", kind, raw.size(),
                                         ed25519_key_size));
    }
    EvpPkey key(
        is_private
            ? EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size())
            : EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    if (!key)
        throw SignatureError(openssl_failure(fmt::format("cannot make the Ed25519 {} key", kind)));
    return key;
}

EvpMdCtx new_context() {
    EvpMdCtx context(EVP_MD_CTX_new());
    if (!context) throw SignatureError(openssl_failure("cannot allocate a signature context"));
    return context;
}

}  // namespace

EvpPkey ed25519_private_key(std::span<const unsigned char> raw) { return raw_key(raw, true); }

// RAND_priv_bytes draws from the generator OpenSSL keeps apart for private values. The result is a
// raw seed, which ed25519_private_key turns into a usable key.
std::array<unsigned char, ed25519_key_size> ed25519_new_seed() {
    std::array<unsigned char, ed25519_key_size> seed{};
    if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
        throw SignatureError(openssl_failure("cannot draw a new private key"));
    }
    return seed;
}

EvpPkey ed25519_public_key(std::span<const unsigned char> raw) { return raw_key(raw, false); }

std::array<unsigned char, 32> ed25519_raw_public_key(EVP_PKEY* key) {
    std::array<unsigned char, 32> raw{};
    // In and out: the room in `raw` before the call, the bytes written after it. A key of another
    // type may have a different length, which the comparison refuses.
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size()) {
        throw SignatureError(openssl_failure("cannot read the Ed25519 public key"));
    }
    return raw;
}

std::vector<unsigned char> ed25519_sign(EVP_PKEY* private_key, std::string_view message) {
    EvpMdCtx context = new_context();
    // The digest type stays null because Ed25519 does its own hashing; naming one here makes the
    // call fail.
    if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, private_key) != 1) {
        throw SignatureError(openssl_failure("cannot start an Ed25519 signature"));
    }
    std::vector<unsigned char> signature(ed25519_signature_size);
    // Holds the room for the signature going in and its true length coming out. Anything but 64 is
    // treated as a failure, so the vector never has unwritten bytes at its end.
    std::size_t length = signature.size();
    if (EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        length != ed25519_signature_size) {
        throw SignatureError(openssl_failure("cannot make the Ed25519 signature"));
    }
    return signature;
}

bool ed25519_verify(EVP_PKEY* public_key, std::span<const unsigned char> signature,
                    std::string_view message) {
    // Answered before the key is touched: a signature of 63 bytes gives false even with a key that
    // could not be used.
    if (signature.size() != ed25519_signature_size) return false;
    EvpMdCtx context = new_context();
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key) != 1) {
        throw SignatureError(openssl_failure("cannot start an Ed25519 verification"));
    }
    const int outcome =
        EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size());
    // A mismatch leaves a record in OpenSSL's error queue; it is an answer, not a failure.
    ERR_clear_error();
    // Only 1 means a match. Zero and negative outcomes both come out as false, so an error inside
    // the verification call itself is not told apart from a mismatch.
    return outcome == 1;
}

}  // namespace korvane
