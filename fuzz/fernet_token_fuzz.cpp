// Fernet tokens from outside: the first byte chooses what the rest is.
//   even: a token to decrypt; it must decrypt or throw InvalidToken, nothing else.
//   odd:  plain bytes to encrypt with a timestamp and IV taken from the input; text that is
//         UTF-8 must come back unchanged from its token, anything else must be refused.
// Tokens with a broken HMAC stop at the first check, so the odd half carries the fuzzer past it
// into the decryption and padding code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/fernet.h"
#include "support/utf8.h"

namespace {

// 32 bytes of 0x01..0x20 as URL-safe Base64.
constexpr const char* key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const korvane::Fernet fernet(key);
    const bool encrypt_first = (data[0] & 1) != 0;
    ++data;
    --size;
    if (!encrypt_first) {
        try {
            const std::string plain =
                fernet.decrypt(std::string(reinterpret_cast<const char*>(data), size));
            if (!korvane::is_valid_utf8(plain)) std::abort();
        } catch (const korvane::InvalidToken&) {
        }
        return 0;
    }
    if (size < 24) return 0;
    std::uint64_t timestamp = 0;
    std::memcpy(&timestamp, data, sizeof timestamp);
    korvane::Fernet::Iv iv{};
    std::memcpy(iv.data(), data + 8, iv.size());
    const std::string plain(reinterpret_cast<const char*>(data + 24), size - 24);
    std::string token;
    try {
        token = fernet.encrypt_at(plain, timestamp, iv);
    } catch (const korvane::KorvaneError&) {
        if (korvane::is_valid_utf8(plain)) std::abort();
        return 0;
    }
    if (!korvane::is_valid_utf8(plain) || fernet.decrypt(token) != plain) std::abort();
    return 0;
}
