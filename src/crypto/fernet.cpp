// Fernet tokens: version 0x80, big-endian timestamp, IV, AES-128-CBC ciphertext and an
// HMAC-SHA256 over everything before it, as URL-safe Base64.
#include "crypto/fernet.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>

#include "crypto/openssl_handles.h"
#include "support/utf8.h"

namespace korvane {
namespace {

// Turns UTF-8 text into authenticated tokens and back under one 32-byte key, which the constructor
// splits into a signing half and an encryption half. encrypt supplies the time and a random IV to
// encrypt_at, which lays out header and ciphertext in one buffer, signs them and encodes the
// whole. decrypt goes the other way and checks the HMAC before it deciphers anything. The key
// halves are the only state kept between calls, and they do not change after construction.
constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kTimestampSize = 8;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kHmacSize = 32;
constexpr std::size_t kHeaderSize = 1 + kTimestampSize + kIvSize;
// A character's position is its 6-bit value; sextet must stay the exact inverse.
constexpr const char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// The library's most recent error as text, for traces; never carries key or data.
std::string library_error() {
    // Takes the oldest queued entry; the rest are dropped so that they cannot turn up in a later,
    // unrelated message.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no detail from the library";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

EvpCipherCtx make_cipher_context() {
    EvpCipherCtx context(EVP_CIPHER_CTX_new());
    if (!context) throw KorvaneError("creating an AES cipher context failed: " + library_error());
    return context;
}

std::array<unsigned char, kHmacSize> hmac_sha256(const std::array<unsigned char, 16>& key,
                                                 const unsigned char* data, std::size_t size) {
    std::array<unsigned char, kHmacSize> mac{};
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, size, mac.data(),
              &length) ||
        length != kHmacSize) {
        throw KorvaneError("computing the HMAC-SHA256 of a token failed: " + library_error());
    }
    return mac;
}

// Gives -1 for anything outside the alphabet, "=" included, which is how padding in the middle of
// a text gets refused.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

// ---- Base64 -------------------------------------------------------------------------

std::string urlsafe_b64encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const unsigned char* data = bytes_of(bytes);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += kAlphabet[(group >> 6) & 63];
        out += kAlphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte left gives two characters and "==", two give three and "=": the single byte 0x41
    // splits into 16 and 16, so "QQ==".
    if (rest > 0) {
        std::uint32_t group = data[i] << 16;
        if (rest == 2) group |= data[i + 1] << 8;
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string urlsafe_b64decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        throw KorvaneError("decoding URL-safe Base64: the length is not a multiple of 4");
    }
    std::size_t padding = 0;
    // Stops at three, since a third "=" is enough to refuse the text: "====" fails below rather
    // than decode to nothing.
    while (padding < text.size() && padding < 3 && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    if (padding > 2) throw KorvaneError("decoding URL-safe Base64: too much padding");
    const std::string_view body = text.substr(0, text.size() - padding);
    std::string out;
    out.reserve(body.size() * 3 / 4);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (char c : body) {
        const int value = sextet(c);
        if (value < 0) {
            throw KorvaneError(
                "decoding URL-safe Base64: a character outside the alphabet or misplaced padding");
        }
        // Older bits fall off the top of the unsigned value; only the low bit_count bits, at most
        // 12, still matter.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out += static_cast<char>((bits >> bit_count) & 0xFF);
        }
    }
    // Two characters in the last group leave 4 unused bits, three leave 2. Demanding zeros gives
    // each byte string a single spelling: "QQ==" is read as 0x41, while "QR==", which differs only
    // in those bits, is refused.
    if (bit_count > 0 && (bits & ((1u << bit_count) - 1)) != 0) {
        throw KorvaneError("decoding URL-safe Base64: the unused bits are not zero");
    }
    return out;
}

// ---- tokens -------------------------------------------------------------------------

Fernet::Fernet(std::string_view key) {
    std::string raw;
    try {
        raw = urlsafe_b64decode(key);
    } catch (const KorvaneError&) {
        // The Base64 error stays attached as the nested exception, while callers need to catch
        // only the one type for a bad key.
        std::throw_with_nested(
            InvalidFernetKey("reading the Fernet key: it is not URL-safe Base64"));
    }
    if (raw.size() != signing_key_.size() + encryption_key_.size()) {
        OPENSSL_cleanse(raw.data(), raw.size());
        throw InvalidFernetKey("reading the Fernet key: it does not decode to exactly 32 bytes");
    }
    // The signing half comes first; swapping the halves would make existing tokens unreadable.
    std::copy_n(bytes_of(raw), signing_key_.size(), signing_key_.begin());
    std::copy_n(bytes_of(raw) + signing_key_.size(), encryption_key_.size(),
                encryption_key_.begin());
    // The decoded key is wiped here and on the wrong-size path above. OPENSSL_cleanse is used
    // because a plain memset of memory about to be freed may be optimised away.
    OPENSSL_cleanse(raw.data(), raw.size());
}

Fernet::~Fernet() {
    OPENSSL_cleanse(signing_key_.data(), signing_key_.size());
    OPENSSL_cleanse(encryption_key_.data(), encryption_key_.size());
}

std::string Fernet::encrypt(std::string_view plain) const {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // A negative count would turn into a huge timestamp in the unsigned cast below.
    if (seconds < 0) throw KorvaneError("making a token: the system clock is before 1970");
    Iv iv{};
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
        throw KorvaneError("making a token: no random bytes for the IV: " + library_error());
    }
    return encrypt_at(plain, static_cast<std::uint64_t>(seconds), iv);
}

// Nothing here is random: the same text, timestamp and IV under the same key give the same token,
// so the caller is responsible for a fresh IV.
std::string Fernet::encrypt_at(std::string_view plain, std::uint64_t timestamp,
                               const Iv& iv) const {
    if (!is_valid_utf8(plain)) throw KorvaneError("making a token: the value is not UTF-8 text");
    if (plain.size() > INT_MAX / 2) throw KorvaneError("making a token: the value is too long");

    // PKCS#7 adds 1 to 16 bytes, so a text that fills its last block gets a whole extra one: 16
    // bytes become 32, and the buffer is 25 + 32 + 32 = 89 bytes. An empty text needs 73.
    std::string token(kHeaderSize + (plain.size() / kBlockSize + 1) * kBlockSize + kHmacSize, '\0');
    unsigned char* out = bytes_of(token);
    out[0] = kVersion;
    for (std::size_t k = 0; k < kTimestampSize; ++k) {
        // Most significant byte first: k = 0 shifts by 56 bits, k = 7 by 0.
        out[1 + k] = static_cast<unsigned char>(timestamp >> (8 * (kTimestampSize - 1 - k)));
    }
    std::copy(iv.begin(), iv.end(), out + 1 + kTimestampSize);

    EvpCipherCtx context = make_cipher_context();
    int written = 0;
    int final_written = 0;
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(),
                           iv.data()) != 1 ||
        EVP_EncryptUpdate(context.get(), out + kHeaderSize, &written, bytes_of(plain),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out + kHeaderSize + written, &final_written) != 1) {
        throw KorvaneError("making a token: AES-128-CBC encryption failed: " + library_error());
    }
    const std::size_t signed_size =
        kHeaderSize + static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written);
    // The HMAC goes right after the ciphertext, so exactly 32 bytes must be left in the buffer.
    if (signed_size + kHmacSize != token.size()) {
        throw KorvaneError("making a token: AES-128-CBC gave an unexpected ciphertext length");
    }
    const auto mac = hmac_sha256(signing_key_, out, signed_size);
    std::copy(mac.begin(), mac.end(), out + signed_size);
    return urlsafe_b64encode(token);
}

// The length is proved before any offset is computed from it, and the HMAC before the ciphertext
// is deciphered. A library failure while computing the HMAC or creating the context is a plain
// KorvaneError, not an InvalidToken.
std::string Fernet::decrypt(std::string_view token) const {
    std::string data;
    try {
        data = urlsafe_b64decode(token);
    } catch (const KorvaneError&) {
        std::throw_with_nested(InvalidToken("reading a token: it is not URL-safe Base64"));
    }
    if (data.empty() || static_cast<unsigned char>(data[0]) != kVersion) {
        throw InvalidToken("reading a token: its version byte is not 0x80");
    }
    // The smallest token, of an empty text, has 25 + 16 + 32 = 73 bytes. The size test comes first
    // because the subtraction after it is unsigned and would wrap on shorter data.
    if (data.size() < kHeaderSize + kBlockSize + kHmacSize ||
        (data.size() - kHeaderSize - kHmacSize) % kBlockSize != 0) {
        throw InvalidToken("reading a token: its length does not fit the token format");
    }
    const std::size_t signed_size = data.size() - kHmacSize;
    const unsigned char* bytes = bytes_of(std::string_view(data));
    const auto mac = hmac_sha256(signing_key_, bytes, signed_size);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of an HMAC was right.
    if (CRYPTO_memcmp(mac.data(), bytes + signed_size, kHmacSize) != 0) {
        throw InvalidToken(
            "reading a token: its HMAC does not match (made under another key, or altered)");
    }

    const std::size_t cipher_size = signed_size - kHeaderSize;
    if (cipher_size > INT_MAX / 2) throw InvalidToken("reading a token: it is too long");
    std::string plain(cipher_size, '\0');
    EvpCipherCtx context = make_cipher_context();
    int written = 0;
    int final_written = 0;
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(),
                           bytes + 1 + kTimestampSize) != 1 ||
        EVP_DecryptUpdate(context.get(), bytes_of(plain), &written, bytes + kHeaderSize,
                          static_cast<int>(cipher_size)) != 1 ||
        EVP_DecryptFinal_ex(context.get(), bytes_of(plain) + written, &final_written) != 1) {
        // The exception carries no library detail, and errors left in the queue would surface in a
        // later message.
        ERR_clear_error();
        OPENSSL_cleanse(plain.data(), plain.size());
        throw InvalidToken("reading a token: its ciphertext does not decrypt to padded data");
    }
    plain.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written));
    if (!is_valid_utf8(plain)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw InvalidToken("reading a token: its plain bytes are not UTF-8 text");
    }
    return plain;
}

}  // namespace korvane
