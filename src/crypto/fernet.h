// Fernet tokens on libcrypto: AES-128-CBC with PKCS#7 padding, authenticated by HMAC-SHA256,
// written as URL-safe Base64. The protected values of updater.json are stored in this form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/errors.h"

namespace korvane {

// A key that is not URL-safe Base64 of exactly 32 bytes.
class InvalidFernetKey : public KorvaneError {
  public:
    using KorvaneError::KorvaneError;
};

// A token that fails a check: not Base64, wrong version byte, an HMAC that does not match,
// a ciphertext or padding that does not decrypt, or plain bytes that are not UTF-8.
class InvalidToken : public KorvaneError {
  public:
    using KorvaneError::KorvaneError;
};

class Fernet {
  public:
    using Iv = std::array<unsigned char, 16>;

    // `key`: 32 bytes as URL-safe Base64 (44 characters with the final "="). Throws
    // InvalidFernetKey otherwise.
    explicit Fernet(std::string_view key);
    ~Fernet();
    Fernet(const Fernet&) = delete;
    Fernet& operator=(const Fernet&) = delete;

    // A token of the UTF-8 text `plain` with the present time and a fresh random IV. Throws
    // KorvaneError when the text is not UTF-8 or the library fails.
    std::string encrypt(std::string_view plain) const;

    // A token of `plain` with the given timestamp (seconds since the Unix epoch) and IV.
    std::string encrypt_at(std::string_view plain, std::uint64_t timestamp, const Iv& iv) const;

    // The plain text of `token`. The timestamp is not examined: tokens never expire. Throws
    // InvalidToken when the token fails any check.
    std::string decrypt(std::string_view token) const;

  private:
    std::array<unsigned char, 16> signing_key_{};
    std::array<unsigned char, 16> encryption_key_{};
};

// URL-safe Base64 ("-" and "_") padded with "=" to a multiple of 4 characters.
std::string urlsafe_b64encode(std::string_view bytes);

// Strict decoding of urlsafe_b64encode's form: only the URL-safe alphabet, length a multiple of
// 4, at most two "=" and only at the end, unused bits zero. Throws KorvaneError otherwise.
std::string urlsafe_b64decode(std::string_view text);

}  // namespace korvane
