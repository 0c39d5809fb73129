// Feeds arbitrary text to the strict URL-safe Base64 decoder: it either rejects the text with
// KorvaneError or decodes it to bytes that encode back to exactly the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/fernet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string bytes;
    try {
        bytes = korvane::urlsafe_b64decode(text);
    } catch (const korvane::KorvaneError&) {
        return 0;
    }
    if (korvane::urlsafe_b64encode(bytes) != text) std::abort();
    return 0;
}
