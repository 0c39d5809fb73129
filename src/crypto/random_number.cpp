// random_below through libcrypto's RAND_bytes, with rejection so that every value is as likely.
#include "crypto/random_number.h"

#include <openssl/rand.h>

#include <limits>

#include "support/errors.h"

namespace korvane {

std::uint32_t random_below(std::uint32_t bound) {
    const std::uint32_t limit = std::numeric_limits<std::uint32_t>::max() -
                                std::numeric_limits<std::uint32_t>::max() % bound;
    while (true) {
        std::uint32_t value = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
            throw KorvaneError("cannot draw random bytes");
        }
        if (value < limit) return value % bound;
    }
}

}  // namespace korvane
