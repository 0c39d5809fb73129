// Feeds arbitrary bytes to the key rotation walk as a manifest's chain: the bytes are split into
// key-set records at empty lines, read, and walked from a set of one fixed key; the walk follows
// them or refuses with RecordRefused, within its step limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "crypto/trusted_keys.h"
#include "formats/release_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<korvane::KeySetRecord> chain;
    try {
        while (!text.empty()) {
            const std::size_t end = text.find("\n\n");
            const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
            chain.push_back(korvane::parse_key_set_record(text.substr(0, length)));
            text.remove_prefix(std::min(length + 1, text.size()));
        }
    } catch (const korvane::RecordFormatError&) {
        if (chain.empty()) return 0;
    }
    korvane::TrustedKeys trusted;
    trusted.keys.push_back(korvane::PublicKey{0x3d, 0x40, 0x17, 0xc3, 0xe8, 0x43, 0x89, 0x5a,
                                              0x92, 0xb7, 0x0a, 0xa7, 0x4d, 0x1b, 0x7e, 0xbc,
                                              0x9c, 0x98, 0x2c, 0xcf, 0x2e, 0xc4, 0x96, 0x8c,
                                              0xc0, 0xcd, 0x55, 0xf1, 0x2a, 0xf4, 0x66, 0x0c});
    try {
        const korvane::TrustedKeys followed = korvane::walk_key_chain(trusted, chain);
        if (followed.step > korvane::key_chain_max_steps) std::abort();
    } catch (const korvane::RecordRefused&) {
    } catch (const korvane::KorvaneError&) {
        // A key that is not a point of the curve cannot be made into a key.
    }
    return 0;
}
