// The keys an installation trusts to sign releases: key ids, signatures by a threshold of a key
// set, and the walk along a chain of key-set records from the set trusted now.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "formats/release_record.h"
#include "support/errors.h"

namespace korvane {

// A record that must not be trusted: signatures that do not reach the threshold, a revoked or
// unknown signer, a key rotation out of order. The message says what was found and expected.
class RecordRefused : public KorvaneError {
  public:
    using KorvaneError::KorvaneError;
};

// The most key-set records one walk follows.
inline constexpr std::size_t key_chain_max_steps = 64;

// The first 8 bytes of the SHA-256 of the raw public key, as 16 lower-case hexadecimal digits.
std::string key_id_of(const PublicKey& key);

// A key set, the rotation step that made it (0 for the set built into the program) and every
// key id revoked on the way.
struct TrustedKeys {
    std::vector<PublicKey> keys;
    std::uint32_t threshold = 1;
    std::uint64_t step = 0;
    std::set<std::string> revoked;
};

// Checks that `signatures` over `statement` carry valid signatures by at least `trusted.threshold`
// keys of `trusted`. Signatures by keys outside the set are passed over; a signature by a revoked
// key, or one by a trusted key that does not verify, refuses the record. `what` names the record
// in the messages. Throws RecordRefused.
void verify_signed_statement(const TrustedKeys& trusted, std::string_view statement,
                             const std::vector<RecordSignature>& signatures,
                             const std::string& what);

// Follows `chain` from `trusted`: records up to trusted.step are history and passed over; each
// following one must take the next step and be signed by a threshold of the set before it. The
// chain's steps must follow one another without gaps or repeats, at most key_chain_max_steps of
// them. Returns the set at the end of the chain. Throws RecordRefused.
TrustedKeys walk_key_chain(const TrustedKeys& trusted, const std::vector<KeySetRecord>& chain);

}  // namespace korvane
