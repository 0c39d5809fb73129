// The trust state: what an installation has learnt from the release records it verified (the
// highest sequence, the digest of that record's statement, the keys it trusts now), kept in
// trust_state.json beside the updater.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "crypto/trusted_keys.h"
#include "support/errors.h"

namespace korvane {

// A trust state that cannot be used: the message is the whole ERROR line, naming the file and
// what to do.
class TrustStateUnreadable : public KorvaneError {
  public:
    using KorvaneError::KorvaneError;
};

struct TrustState {
    std::optional<std::uint64_t> sequence;  // none until a release record was verified
    std::string record_sha256;              // SHA-256 of that record's statement (format 1)
    // SHA-256 of the format 2 statement of that sequence, when one was verified; empty otherwise.
    std::string record_2_sha256;
    TrustedKeys keys;  // step 0: the keys built into the program
    // This installation's place in staged rollouts, drawn once from 0 to rollout_groups - 1;
    // none until it is drawn. Nothing identifies the machine, and nothing of it is sent.
    std::optional<std::uint32_t> rollout_group;
    // The SHA-256 of the executable of the last release a rollout offered this installation:
    // once offered, a release is never withdrawn by the share.
    std::string rollout_offered;
    // The channel whose builds this installation follows, as of its last installation; empty
    // for the stable channel.
    std::string channel;
};

// The number of rollout groups: a share is compared with a group at this resolution.
inline constexpr std::uint32_t rollout_groups = 1000000;

// The keys built into the program, step 0, with builtin_revoked_key_ids revoked.
TrustedKeys builtin_trusted_keys();

// The key ids the publisher built into this program as revoked (KORVANE_REVOKED_KEY_IDS): merged
// into every trust state read, so that a lost or older trust state never trusts them again. Test
// builds (KORVANE_TEST_HOOKS) add those of KORVANE_TEST_REVOKED_KEY_IDS ("id,id").
std::set<std::string> builtin_revoked_key_ids();

// The trust state's file: trust_state.json in the updater directory (the working directory
// captured at start), or in the installation's per-user state folder when this user may not write
// the updater directory (working_files_directory).
std::string trust_state_file();

// The trust state this installation holds: the one in the updater directory, joined with the one
// in the per-user state folder where trust_state_file() is there (the higher sequence, the later
// key rotation step, every revoked key). A file in the state folder that is not this user's alone
// is refused (TrustStateUnreadable naming the folder). Throws as read_trust_state.
TrustState read_installation_trust_state();

// True when this installation holds a trust state: one of the files read_installation_trust_state
// reads, or its last good copy, is there.
bool installation_has_trust_state();

// WARNING "This installation starts with no trust state ..." naming trust_state_file(), for a
// check that meets a release record (or a build that requires one) without any trust state.
void warn_of_no_trust_state();

// The state kept in `path`, or in its last good copy (UpdaterLayout::last_good_of) with a WARNING
// naming both when `path` cannot be read or is gone; a fresh state (no sequence, the built-in
// keys) when neither is there. Either way with builtin_revoked_key_ids revoked. Throws
// TrustStateUnreadable naming the file and the remedy when neither can be read.
TrustState read_trust_state(const std::string& path);

// Writes `state` to `path` atomically and durably, readable by every user of the installation
// and writable by its writer (platform::replace_file_for_all_readers), then the same bytes to its
// last good copy. Throws KorvaneError.
void write_trust_state(const std::string& path, const TrustState& state);

}  // namespace korvane
