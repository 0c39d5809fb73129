// Ed25519 signing and verification with raw 32-byte keys, on OpenSSL's libcrypto.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/openssl_handles.h"
#include "support/errors.h"

namespace korvane {

// A key that cannot be made or used, or a signature that cannot be made.
class SignatureError : public KorvaneError {
  public:
    using KorvaneError::KorvaneError;
};

inline constexpr std::size_t ed25519_key_size = 32;
inline constexpr std::size_t ed25519_signature_size = 64;

// The private key whose raw form (seed) is `raw`, which must be 32 bytes. Throws SignatureError.
EvpPkey ed25519_private_key(std::span<const unsigned char> raw);

// A new private key's raw form (seed): 32 bytes from the system's random source through
// OpenSSL's generator. Throws SignatureError when the generator fails.
std::array<unsigned char, ed25519_key_size> ed25519_new_seed();

// The public key whose raw form is `raw`, which must be 32 bytes. Throws SignatureError.
EvpPkey ed25519_public_key(std::span<const unsigned char> raw);

// The raw 32-byte public key of `key` (private or public). Throws SignatureError.
std::array<unsigned char, 32> ed25519_raw_public_key(EVP_PKEY* key);

// The 64-byte signature of `message`. Throws SignatureError.
std::vector<unsigned char> ed25519_sign(EVP_PKEY* private_key, std::string_view message);

// True when `signature` is a valid signature of `message` by `public_key`; false when it is not,
// a signature of the wrong length included. Throws SignatureError when the key cannot be used.
bool ed25519_verify(EVP_PKEY* public_key, std::span<const unsigned char> signature,
                    std::string_view message);

// OpenSSL's description of its last failure (emptying its error queue), after `what`.
std::string openssl_failure(const std::string& what);

}  // namespace korvane
