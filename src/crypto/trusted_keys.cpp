// Key ids, threshold signatures and the key-rotation walk, over Ed25519 and SHA-256 of libcrypto.
#include "crypto/trusted_keys.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/sha.h>

#include <algorithm>

#include "crypto/ed25519.h"
#include "support/hex_text.h"

namespace korvane {

// Decides whether a statement is signed by trusted keys, and carries that trust forward through
// key rotations. A key is known by the first 8 bytes of its SHA-256 digest, written as 16
// hexadecimal digits, and signatures are matched to keys by that text. walk_key_chain calls
// verify_signed_statement for each step it adopts, against the set the previous step left in
// force. It works on a copy, so a refusal, thrown as RecordRefused, leaves the caller's set as it
// was.
std::string key_id_of(const PublicKey& key) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(key.data(), key.size(), digest);
    return to_hex(std::span<const unsigned char>(digest, 8));
}

namespace {

// Keeps the order of `keys`: verify_signed_statement uses a position in this list as the index of
// the key.
std::vector<std::string> key_ids(const std::vector<PublicKey>& keys) {
    std::vector<std::string> ids;
    for (const auto& key : keys) ids.push_back(key_id_of(key));
    return ids;
}

// Serves the refusal message alone. These are the ids the signatures claim, those of unknown keys
// included.
std::vector<std::string> signer_ids(const std::vector<RecordSignature>& signatures) {
    std::vector<std::string> ids;
    for (const auto& s : signatures) ids.push_back(s.key_id);
    return ids;
}

}  // namespace

void verify_signed_statement(const TrustedKeys& trusted, std::string_view statement,
                             const std::vector<RecordSignature>& signatures,
                             const std::string& what) {
    const std::vector<std::string> ids = key_ids(trusted.keys);
    std::uint32_t valid = 0;
    for (const auto& signature : signatures) {
        // Comes before the lookup, so a signature that names a revoked key refuses the statement
        // even when that key is no longer in the trusted list and the other signatures would be
        // enough.
        if (trusted.revoked.count(signature.key_id) != 0) {
            throw RecordRefused(
                fmt::format("{} is signed by revoked key {}", what, signature.key_id));
        }
        const auto at = std::find(ids.begin(), ids.end(), signature.key_id);
        // A signature by an unknown key neither helps nor harms, so a statement may also carry
        // signatures meant for holders of another key set.
        if (at == ids.end()) continue;
        const EvpPkey key = ed25519_public_key(trusted.keys[at - ids.begin()]);
        // A bad signature under a trusted key's id refuses the whole statement; it is not passed
        // over like one from an unknown key.
        if (!ed25519_verify(key.get(), signature.signature, statement)) {
            throw RecordRefused(
                fmt::format("{}: the signature of key {} does not verify", what, signature.key_id));
        }
        ++valid;
    }
    if (valid < trusted.threshold) {
        throw RecordRefused(fmt::format(
            "{} is signed by {} of the trusted keys (signed by {}), expected {} of {}", what, valid,
            fmt::join(signer_ids(signatures), ", "), trusted.threshold, fmt::join(ids, ", ")));
    }
}

TrustedKeys walk_key_chain(const TrustedKeys& trusted, const std::vector<KeySetRecord>& chain) {
    if (chain.size() > key_chain_max_steps) {
        throw RecordRefused(fmt::format("the key rotation has {} steps, more than the limit of {}",
                                        chain.size(), key_chain_max_steps));
    }
    // Covers the whole chain, including steps skipped later. Steps 4, 5, 7 are refused, as 6 was
    // expected after 5.
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (chain[i].step != chain[i - 1].step + 1) {
            throw RecordRefused(
                fmt::format("the key rotation goes from step {} to step {}, expected step {}",
                            chain[i - 1].step, chain[i].step, chain[i - 1].step + 1));
        }
    }
    TrustedKeys current = trusted;
    // The chain may start early but must not leave a gap. With step 3 trusted, a chain that begins
    // at 4 or lower goes on, while one that begins at 5 is refused.
    if (!chain.empty() && chain.front().step > current.step + 1) {
        throw RecordRefused(fmt::format(
            "the key rotation begins at step {}, expected step {} at most (this installation "
            "trusts the keys of step {})",
            chain.front().step, current.step + 1, current.step));
    }
    for (const KeySetRecord& record : chain) {
        // Steps already passed are skipped without checking their signatures. With step 3 trusted
        // and a chain of 2 to 5, step 4 is checked with the keys of 3, then step 5 with the keys
        // of 4. If nothing newer is left, the set returned equals `trusted`.
        if (record.step <= current.step) continue;
        const std::string what = fmt::format("key rotation step {}", record.step);
        verify_signed_statement(current, record.statement, record.signatures, what);
        // Revocations add up from step to step, so a later record cannot bring a revoked key back
        // by leaving it out of its list. The record's own revocations join after its signatures
        // were checked, so a key may sign the very step that revokes it.
        std::set<std::string> revoked = current.revoked;
        revoked.insert(record.revoked.begin(), record.revoked.end());
        for (const auto& key : record.keys) {
            if (revoked.count(key_id_of(key)) != 0) {
                throw RecordRefused(
                    fmt::format("{} trusts key {}, which is revoked", what, key_id_of(key)));
            }
        }
        // Keys and threshold replace the old ones instead of joining them: a key the record does
        // not list is no longer trusted from the next step on.
        current = TrustedKeys{record.keys, record.threshold, record.step, std::move(revoked)};
    }
    return current;
}

}  // namespace korvane
