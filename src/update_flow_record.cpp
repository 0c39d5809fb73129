// The release record's part of the update check: the key rotation followed, the record verified
// against the keys trusted now and against the manifest's entries, its sequence held against the
// trust state, which then records it.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "crypto/file_sha256.h"
#include "crypto/random_number.h"
#include "deployment.h"
#include "formats/delta_extensions.h"
#include "formats/release_facts.h"
#include "formats/release_rollout.h"
#include "korvane.h"
#include "logger.h"
#include "support/hex_text.h"
#include "support/unix_time.h"
#include "update_flow.h"
#include "update_flow_trust_state.h"

#ifdef KORVANE_TEST_HOOKS
#include "platform/environment.h"
#endif

namespace korvane {
namespace {

// Decides whether the release a manifest describes may be taken and rewrites the Updater to match.
// check_release_record drives it: it loads the trust state, parses the record, follows the key
// rotation, verifies the signatures, and checks expiry, channel, sequence and manifest entries
// before the trust state is written. The rollout comes after those checks because it may swap the
// record's facts for those of a previous release. Refusals travel as exceptions and end in
// fatal_exit, while an older sequence is returned as an outcome. A channel switch is only prepared
// during the check and stored later by record_channel_switch.
struct RecordPolicy {
    bool require = deployment::require_release_record;
    std::uint64_t minimum_sequence = deployment::minimum_sequence;
};

RecordPolicy record_policy() {
    RecordPolicy policy;
#ifdef KORVANE_TEST_HOOKS
    // Test builds only: KORVANE_TEST_RELEASE_POLICY="require=1,minimum_sequence=N" stands in for
    // the build settings, so that one test build serves every row. Release builds never read it.
    if (const auto text = platform::get_environment_variable("KORVANE_TEST_RELEASE_POLICY")) {
        // The text can switch the requirement on but not off; without "require=1" the build's
        // setting stays.
        if (text->find("require=1") != std::string::npos) policy.require = true;
        if (const auto at = text->find("minimum_sequence="); at != std::string::npos) {
            // 17 is the length of "minimum_sequence=". strtoull stops at the first character that
            // is not a digit, so a comma after the number does no harm, and text without digits
            // gives 0.
            policy.minimum_sequence = std::strtoull(text->c_str() + at + 17, nullptr, 10);
        }
    }
#endif
    return policy;
}

// Thrown by check_sequence for a genuine record older than the highest verified.
struct Behind {
    // Carried by a type of its own so that check_release_record can return it as an outcome, where
    // a RecordRefused ends in fatal_exit.
    SourceBehind sequences;
};

std::vector<KeySetRecord> parse_chain(const Json& member) {
    if (!member.is_array()) throw RecordFormatError("the key rotation is not a list of records");
    // The length is checked before the loop, so a list over the limit costs no parsing.
    if (member.size() > key_chain_max_steps) {
        throw RecordRefused(fmt::format("the key rotation has {} steps, more than the limit of {}",
                                        member.size(), key_chain_max_steps));
    }
    std::vector<KeySetRecord> chain;
    for (const Json& item : member) {
        if (!item.is_string()) throw RecordFormatError("a key rotation step is not text");
        try {
            chain.push_back(parse_key_set_record(item.get_ref<const std::string&>()));
        } catch (const RecordFormatError& error) {
            // The failing step is not in the chain yet, hence the + 1: with two steps parsed, the
            // message names record 3.
            throw RecordFormatError(
                fmt::format("key rotation record {}: {}", chain.size() + 1, error.what()));
        }
    }
    return chain;
}

// Refuses a verified record whose facts differ from the manifest's entries.
void match_manifest(const ReleaseRecord& record, const Updater& updater) {
    if (record.exe.name != updater.exe_name) {
        throw RecordRefused(fmt::format("the record is for '{}', expected '{}'", record.exe.name,
                                        updater.exe_name));
    }
    // An empty optional never equals a string, so a manifest without a version is refused too and
    // shows as "None".
    if (updater.new_version != record.exe.version) {
        throw RecordRefused(fmt::format("the manifest gives version {} for '{}', the record {}",
                                        updater.new_version.value_or("None"), updater.exe_name,
                                        record.exe.version));
    }
    const std::string expected_archive = archive_name_for(updater.exe_name);
    if (record.archive && record.archive->name != expected_archive) {
        throw RecordRefused(fmt::format("the record names archive '{}', expected '{}'",
                                        record.archive->name, expected_archive));
    }
    // This test and the next make the archive all or nothing: either both the record and the
    // manifest name one, or neither does.
    if (record.archive && !updater.zip_name) {
        throw RecordRefused(fmt::format(
            "the record names archive '{}', the manifest has no entry for it", expected_archive));
    }
    if (!record.archive && updater.zip_name) {
        throw RecordRefused(fmt::format(
            "the manifest names archive '{}', the record names no archive", *updater.zip_name));
    }
}

// `digest`: the SHA-256 of the record's facts as the first format states them, which both
// formats share; `digest_2` that of the second format's statement, empty for the first format.
void check_sequence(const ReleaseRecord& record, const std::string& digest,
                    const std::string& digest_2, const TrustState& state,
                    const RecordPolicy& policy) {
    // The build's minimum comes before any look at the state, so it also binds a fresh
    // installation and a channel switch, where no stored sequence is compared.
    if (record.sequence < policy.minimum_sequence) {
        throw RecordRefused(
            fmt::format("sequence {} is lower than {}, the lowest this build accepts",
                        record.sequence, policy.minimum_sequence));
    }
    if (!state.sequence) return;
    // With 7 stored, 6 throws Behind, 8 passes at the next line, and only another 7 goes on to
    // have its content compared.
    if (record.sequence < *state.sequence) throw Behind{{record.sequence, *state.sequence}};
    if (record.sequence != *state.sequence) return;
    // One sequence stands for one content. Without this test, two different signed records with
    // the same number could replace each other unnoticed.
    if (digest != state.record_sha256) {
        throw RecordRefused(fmt::format(
            "sequence {} was verified before with other content (statement SHA-256 {}, expected "
            "{})",
            record.sequence, digest, state.record_sha256));
    }
    // The second digest is compared only when both sides have one. A sequence first verified from
    // a format 1 record stores none, and the same release may later arrive in format 2.
    if (!digest_2.empty() && !state.record_2_sha256.empty() && digest_2 != state.record_2_sha256) {
        throw RecordRefused(fmt::format(
            "sequence {} was verified before with other content (format 2 statement SHA-256 {}, "
            "expected {})",
            record.sequence, digest_2, state.record_2_sha256));
    }
}

void record_trust_state(const std::string& path, const TrustState& state, const TrustState& next) {
    // An unchanged state is not written again. record_sha256 needs no test of its own, because
    // check_release_record changes it in `next` only together with the sequence.
    if (next.sequence == state.sequence && next.keys.step == state.keys.step &&
        next.record_2_sha256 == state.record_2_sha256 &&
        next.rollout_group == state.rollout_group &&
        next.rollout_offered == state.rollout_offered && next.channel == state.channel) {
        return;
    }
    try {
        write_trust_state(path, next);
    } catch (...) {
        // The answer stays right; only the memory of this record is lost.
        updater_log().warning("The trust state could not be written; this record is not kept",
                              std::current_exception());
    }
}

// A manifest without a record passes only on an installation that never verified one, on a
// build that does not require one, and without a key rotation; RecordRefused otherwise.
void refuse_missing_record(const TrustState& state, const RecordPolicy& policy, bool has_chain) {
    if (state.sequence) {
        throw RecordRefused(
            fmt::format("the manifest has no release record, expected one since this installation "
                        "has verified sequence {}",
                        *state.sequence));
    }
    if (policy.require) {
        throw RecordRefused("this build requires a release record, and the manifest has none");
    }
    if (has_chain) {
        throw RecordRefused("the manifest carries a key rotation without a release record");
    }
}

// The time a rollout is judged at: now, or in test builds KORVANE_TEST_CLOCK (seconds since 1970).
std::int64_t rollout_now() {
#ifdef KORVANE_TEST_HOOKS
    // Only the rollout share follows this clock; a record's expiry is judged by unix_seconds_now
    // directly.
    if (const auto text = platform::get_environment_variable("KORVANE_TEST_CLOCK")) {
        return std::strtoll(text->c_str(), nullptr, 10);
    }
#endif
    return unix_seconds_now();
}

// The record must be of the channel this installation follows. Leaving the channel whose build
// is installed for another is a switch, asked for in updater.json: the new channel's build is
// offered whatever its version or sequence, and the new channel recorded once it is installed.
bool channel_switch(const ReleaseRecord& record, const Updater& updater, const TrustState& state) {
    // An empty channel means the stable one, here and for the stored channel below, so going from
    // an empty name to the stable name is not a switch.
    const std::string wanted = updater.channel.empty() ? stable_channel : updater.channel;
    const std::string served = read_channel(record);
    if (served != wanted) {
        throw RecordRefused(
            fmt::format("the record is of channel '{}', and this installation follows channel '{}'",
                        served, wanted));
    }
    const std::string followed = state.channel.empty() ? stable_channel : state.channel;
    // Without a verified sequence there is no channel to leave, and the first check simply adopts
    // the wanted one. With sequence 12 verified on stable and another channel wanted, this is a
    // switch.
    return followed != wanted && state.sequence.has_value();
}

// The Updater's facts become those of the previous release the record names.
void offer_previous(Updater& updater, ReleaseRecord& record, const PreviousRelease& previous) {
    // The record keeps its own sequence, statement and signatures; only the files it points to
    // change. The archive is replaced or cleared as a whole, since the new release's archive must
    // not stay paired with the previous executable. The caller takes new_version from record.exe
    // afterwards.
    updater.exe_signature = previous.exe.signature;
    record.exe = previous.exe.facts;
    record.exe_path = previous.exe.path;
    if (previous.archive) {
        updater.zip_name = previous.archive->facts.name;
        updater.zip_signature = previous.archive->signature;
        record.archive = previous.archive->facts;
        record.archive_path = previous.archive->path;
    } else {
        updater.zip_name.reset();
        updater.zip_signature.reset();
        record.archive.reset();
        record.archive_path.reset();
    }
}

// Whether the record's rollout offers its release to this installation; when it does not, the
// previous release it names is offered instead (true) or nothing (false).
bool apply_rollout(Updater& updater, ReleaseRecord& record, const TrustState& state,
                   TrustState& next) {
    const auto rollout = read_rollout(record);
    // Read before it is known whether it will be needed, so that an error raised here shows on
    // every installation and not only on those held back.
    const auto previous =
        read_previous_release(record, updater.exe_name, archive_name_for(updater.exe_name));
    updater.rollout.reset();
    if (!rollout) return true;
    // The group is drawn once and then kept in the trust state. Because it stays the same, a
    // growing share only adds installations and does not reshuffle them.
    if (!next.rollout_group) next.rollout_group = random_below(rollout_groups);
    const double share = rollout_share(*rollout, rollout_now());
    const std::string percent = fmt::format("{:.1f} %", share * 100);
    const bool waived = updater.user_initiated && !rollout->user_checks_follow;
    // An installation once offered this very executable keeps the offer even if the share is
    // lowered later. Otherwise its group decides: a share of 0.25 admits the groups below a
    // quarter of rollout_groups, a share of 0 none, and a share of 1 all of them.
    const bool offered = waived || state.rollout_offered == record.exe.sha256 ||
                         *next.rollout_group < share * rollout_groups;
    updater.rollout = Updater::RolloutDecision{share, offered};
    if (offered) {
        // A waived offer is remembered as well, so later automatic checks go on offering the same
        // release.
        next.rollout_offered = record.exe.sha256;
        updater_log().info(
            fmt::format("Release {} is being rolled out to {} of installations; {}",
                        record.exe.version, percent,
                        waived ? "the check was asked for now, so the rollout does not hold it back"
                               : "this installation is offered it"));
        return true;
    }
    // Without a previous release the caller reports the check as withheld. With one the result is
    // true, although updater.rollout still says that the new release was not offered.
    if (!previous) {
        updater_log().info(fmt::format(
            "Release {} is being rolled out to {} of installations; this installation is not "
            "offered it yet, and the record names no previous release",
            record.exe.version, percent));
        return false;
    }
    updater_log().info(fmt::format(
        "Release {} is being rolled out to {} of installations; this installation is not offered "
        "it yet and is offered the previous release {}",
        record.exe.version, percent, previous->exe.facts.version));
    offer_previous(updater, record, *previous);
    return true;
}

}  // namespace

ReleaseRecord read_release_records(const Json* first, const Json* second) {
    // Returns a reference into the manifest's JSON, not a copy, so the manifest has to outlive its
    // use.
    const auto text = [](const Json& member, const char* which) -> const std::string& {
        if (!member.is_string()) {
            throw RecordFormatError(fmt::format("the record of format {} is not text", which));
        }
        return member.get_ref<const std::string&>();
    };
    // At least one of the two must be given: when `second` is null, `first` is dereferenced
    // without a test.
    if (!second) return parse_release_record(text(*first, "1"));
    ReleaseRecord record;
    try {
        record = parse_release_record_2(text(*second, "2"));
    } catch (const RecordFormatError& error) {
        throw RecordFormatError(fmt::format("the record of format 2: {}", error.what()));
    }
    if (first) {
        const ReleaseRecord older = parse_release_record(text(*first, "1"));
        // release_statement puts both records into the form the formats share, which makes them
        // comparable. The format 2 record is the one returned, and so the one whose signatures the
        // caller verifies.
        if (release_statement(older) != release_statement(record)) {
            throw RecordRefused(fmt::format(
                "the records of format 1 (sequence {}, '{}' {}) and 2 (sequence {}, '{}' {}) "
                "state different facts",
                older.sequence, older.exe.name, older.exe.version, record.sequence, record.exe.name,
                record.exe.version));
        }
    }
    return record;
}

std::vector<PublicKey> file_signature_keys(const TrustedKeys& trusted) {
    std::vector<PublicKey> keys;
    PublicKey builtin = ResourceManagement::signature_public_key();
    // Trusted keys come first in their own order, and the built-in key is added only if it is
    // neither revoked nor already listed. Keys A and B with B revoked, and a built-in C, give A
    // and C. The list is empty when all of them are revoked.
    for (const auto& key : trusted.keys) {
        if (trusted.revoked.count(key_id_of(key)) == 0) keys.push_back(key);
    }
    if (trusted.revoked.count(key_id_of(builtin)) == 0 &&
        std::find(keys.begin(), keys.end(), builtin) == keys.end()) {
        keys.push_back(builtin);
    }
    return keys;
}

// Needs updater.manifest to be set. A default outcome means there is an acceptable release or,
// where policy permits, no record; withheld and behind are the other two results. Cancellation is
// passed on to the caller, and other failures go to fatal_exit.
RecordOutcome check_release_record(Updater& updater) {
    try {
        const RecordPolicy policy = record_policy();
        const std::string path = trust_state_file();
        const TrustState state = read_installation_trust_state();
        const Json& manifest = *updater.manifest;
        const auto member = [&](const char* name) -> const Json* {
            const auto it = manifest.find(name);
            return it == manifest.end() ? nullptr : &*it;
        };
        const Json* first = member(release_record_member);
        const Json* second = member(release_record_2_member);
        const Json* chain_member = member(key_rotation_member);
        // The Updater may carry the results of an earlier check. They are cleared before any early
        // return, so that no stale rollout or channel switch survives.
        updater.rollout.reset();
        updater.channel_switch = false;
        updater.switched_trust_state.reset();
        if ((first || second || policy.require) && !installation_has_trust_state()) {
            warn_of_no_trust_state();
        }
        updater.delta_files.reset();
        if (!first && !second) {
            updater.release_record.reset();
            refuse_missing_record(state, policy, chain_member != nullptr);
            return {};
        }
        ReleaseRecord record = read_release_records(first, second);
        TrustedKeys trusted = state.keys;
        // The walk starts from the stored keys, and the record is then verified against the set it
        // ends with, so a record may be signed by keys introduced in the same manifest. `state`
        // keeps the old set for the comparisons below.
        if (chain_member) trusted = walk_key_chain(state.keys, parse_chain(*chain_member));
        verify_signed_statement(trusted, record.statement, record.signatures,
                                fmt::format("release record {}", record.sequence));
        // The expiry second itself is already too late: a record expiring at 1000 is accepted at
        // 999 and refused at 1000.
        if (record.expires && unix_seconds_now() >= *record.expires) {
            throw RecordRefused(fmt::format("it expired at {} (now {})",
                                            utc_time_text(*record.expires),
                                            utc_time_text(unix_seconds_now())));
        }
        const bool switching = channel_switch(record, updater, state);
        // This digest is taken over the facts both formats share, so a release seen first in
        // format 1 and later in format 2 under one sequence still matches. The second digest
        // covers the whole format 2 statement.
        const std::string digest = sha256_of_bytes(release_statement(record));
        const std::string digest_2 = record.format == 2 ? sha256_of_bytes(record.statement) : "";
        // On a switch the sequences verified belong to the channel left.
        TrustState floor = state;
        // With the sequence cleared, check_sequence returns right after the build's minimum, so a
        // lower number on the new channel is not taken for an older release.
        if (switching) floor.sequence.reset();
        check_sequence(record, digest, digest_2, floor, policy);
        match_manifest(record, updater);
        release_facts_of(record);  // a malformed fact refuses the record
        // The smaller ways lead to this record's build, not to a previous release it offers.
        formats::DeltaFiles delta_files = formats::read_delta_files(record.extensions);
        // Taken before apply_rollout, which may put the previous release's executable into the
        // record.
        const std::string delta_target = record.exe.sha256;

        if (trusted.step != state.keys.step) {
            updater_log().info(fmt::format("Key rotation followed to step {}", trusted.step));
        }
        updater_log().info(fmt::format("Release record {} verified: '{}' {}", record.sequence,
                                       record.exe.name, record.exe.version));
        TrustState next = state;
        next.keys = trusted;
        const auto recorded = [&](TrustState& into) {
            into.sequence = record.sequence;
            into.record_sha256 = digest;
            into.record_2_sha256 = digest_2;
        };
        // On a switch `next` keeps the sequence and digests of the channel being left, because its
        // build is still the installed one. The new channel's values go into `after` below.
        if (switching) {
            updater_log().info(fmt::format(
                "This installation leaves channel '{}' for channel '{}', as updater.json asks; "
                "its build is offered whatever its version",
                state.channel.empty() ? stable_channel : state.channel,
                updater.channel.empty() ? stable_channel : updater.channel));
        } else if (!state.sequence || record.sequence > *state.sequence) {
            recorded(next);
        } else if (!digest_2.empty()) {
            // Only an equal sequence gets here, since check_sequence has thrown on a lower one.
            // This fills in the format 2 digest when the sequence was first verified from a format
            // 1 record.
            next.record_2_sha256 = digest_2;
        }
        // The first verified record fixes the channel without a switch, as channel_switch is false
        // while no sequence is stored.
        if (!state.sequence) next.channel = updater.channel;
        // Has to run before the state is written, because it puts the rollout group and the
        // offered digest into `next`.
        const bool offered = apply_rollout(updater, record, state, next);
        record_trust_state(path, state, next);
        if (switching) {
            // Copied from `next`, so the rotated keys and the rollout decision are carried along.
            // It stays in memory until record_channel_switch; if the installation fails, the file
            // still names the old channel and the next check sees the switch again.
            TrustState after = next;
            recorded(after);
            after.channel = updater.channel;
            updater.switched_trust_state = after;
            updater.channel_switch = true;
        }
        // Read after apply_rollout, so that it is the previous release's version when that one is
        // offered.
        updater.new_version = record.exe.version;
        updater.accepted_signature_keys = file_signature_keys(trusted);
        // The digests differ once a previous release has been put in. The delta files then stay
        // unset, as they would build the wrong executable.
        if (record.exe.sha256 == delta_target) updater.delta_files = std::move(delta_files);
        updater.release_record = std::move(record);
        if (!offered) return {RecordOutcome::Kind::withheld};
        return {};
    } catch (const UpdateCancelled&) {
        // Must stand before the catch-all, which would turn a cancelled check into a fatal exit.
        throw;
    } catch (const Behind& behind) {
        // Drops a record left by an earlier check, so that none is taken for the result of this
        // one.
        updater.release_record.reset();
        return {RecordOutcome::Kind::behind, behind.sequences};
    } catch (const TrustStateUnreadable& unusable) {
        fatal_exit(unusable.what());
    } catch (const RecordRefused& refused) {
        fatal_exit(fmt::format("Release record refused: {}", refused.what()));
    } catch (const RecordFormatError& malformed) {
        fatal_exit(fmt::format("Release record refused: it is malformed: {}", malformed.what()));
    } catch (...) {
        fatal_exit("Failed to verify the release record");
    }
}

void record_channel_switch(const Updater& updater) {
    // Does nothing unless the last check prepared a switch. The prepared state replaces the whole
    // file, not just the channel. If the write fails, the stored channel stays the old one and the
    // next check treats the change as a switch again.
    if (!updater.switched_trust_state) return;
    try {
        write_trust_state(trust_state_file(), *updater.switched_trust_state);
        updater_log().info(fmt::format("This installation now follows channel '{}'",
                                       updater.channel.empty() ? stable_channel : updater.channel));
    } catch (...) {
        updater_log().warning("The trust state could not record the new channel",
                              std::current_exception());
    }
}

}  // namespace korvane
