// Reading and writing trust_state.json, and the keys built into the program.
#include "update_flow_trust_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "about.h"
#include "about_state.h"
#include "configs.h"
#include "deployment.h"
#include "logger.h"
#include "platform/files.h"
#include "support/hex_text.h"
#include "support/paths.h"
#include "sys_manager_layout.h"
#include "sys_manager_state.h"

#ifdef KORVANE_TEST_HOOKS
#include "platform/environment.h"
#endif

namespace korvane {
namespace {

// Loads, checks, merges and stores what this installation trusts: its key set, revocations,
// highest verified sequence, rollout standing and channel. Each state file has a last good copy,
// written after it and read when the file is absent or unusable. Only when both are absent does
// read_trust_state start from the built-in keys; if one exists and neither can be used, it throws
// TrustStateUnreadable. read_installation_trust_state merges the layout's two locations so that
// neither the sequence, the key step nor the revocations go backwards. to_json and from_json have
// to agree on which members may be left out.
constexpr int kTrustStateFormat = 1;
constexpr std::uint64_t kTrustStateMaxBytes = 64u << 10;

PublicKey public_key_from_hex(std::string_view hex) {
    const auto bytes = from_hex(hex);
    // The size test also protects the copy below, which writes into a key of fixed size.
    if (!bytes || bytes->size() != PublicKey{}.size()) {
        throw KorvaneError(fmt::format("'{}' is not a public key of 64 hexadecimal digits", hex));
    }
    PublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// Upper case is refused because ids are compared as plain text, where two spellings would count as
// two different ids.
bool is_key_id(const std::string& text) {
    return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

TrustState from_json(const Json& json) {
    if (!json.is_object() || json.value("format", 0) != kTrustStateFormat) {
        throw KorvaneError("not a trust state of format 1");
    }
    TrustState state;
    // A missing or null sequence means that no record was verified yet, and the digests are then
    // not looked at.
    if (const auto it = json.find("sequence"); it != json.end() && !it->is_null()) {
        state.sequence = it->get<std::uint64_t>();
        state.record_sha256 = json.at("record_sha256").get<std::string>();
        if (!from_hex(state.record_sha256) || state.record_sha256.size() != 64) {
            throw KorvaneError("record_sha256 is not a SHA-256 digest");
        }
        // May be missing, as after a format 1 record, but an empty text is refused. to_json
        // therefore leaves the member out when there is no digest.
        if (const auto second = json.find("record_2_sha256"); second != json.end()) {
            state.record_2_sha256 = second->get<std::string>();
            if (!from_hex(state.record_2_sha256) || state.record_2_sha256.size() != 64) {
                throw KorvaneError("record_2_sha256 is not a SHA-256 digest");
            }
        }
    }
    const auto step = json.at("key_step").get<std::uint64_t>();
    // Step 0 stands for the built-in keys, which are not stored in the file, so an updater with a
    // different built-in set brings its own.
    if (step == 0) {
        state.keys = builtin_trusted_keys();
    } else {
        state.keys.step = step;
        for (const auto& key : json.at("keys")) {
            state.keys.keys.push_back(public_key_from_hex(key.get<std::string>()));
        }
        state.keys.threshold = json.at("threshold").get<std::uint32_t>();
        // The threshold must lie between 1 and the number of keys. With 3 keys, a threshold of 4
        // could never be met and 0 would ask for no signature at all.
        if (state.keys.keys.empty() || state.keys.keys.size() > key_set_max_keys ||
            state.keys.threshold < 1 || state.keys.threshold > state.keys.keys.size()) {
            throw KorvaneError("the key set or its threshold is out of bounds");
        }
    }
    if (const auto group = json.find("rollout_group"); group != json.end()) {
        state.rollout_group = group->get<std::uint32_t>();
        if (*state.rollout_group >= rollout_groups)
            throw KorvaneError("rollout_group is too large");
    }
    state.rollout_offered = json.value("rollout_offered", "");
    if (!state.rollout_offered.empty() &&
        (state.rollout_offered.size() != 64 || !from_hex(state.rollout_offered))) {
        throw KorvaneError("rollout_offered is not a SHA-256 digest");
    }
    state.channel = json.value("channel", "");
    // Comes after the key set is chosen, because assigning the built-in keys replaces the whole
    // set, revocations included. The stored ids are added to those.
    for (const auto& id : json.at("revoked")) {
        const std::string text = id.get<std::string>();
        if (!is_key_id(text)) throw KorvaneError(fmt::format("'{}' is not a key id", text));
        state.keys.revoked.insert(text);
    }
    return state;
}

Json to_json(const TrustState& state) {
    Json json = {{"format", kTrustStateFormat}};
    if (state.sequence) {
        json["sequence"] = *state.sequence;
        json["record_sha256"] = state.record_sha256;
        if (!state.record_2_sha256.empty()) json["record_2_sha256"] = state.record_2_sha256;
    } else {
        json["sequence"] = nullptr;
    }
    json["key_step"] = state.keys.step;
    if (state.keys.step != 0) {
        Json keys = Json::array();
        for (const auto& key : state.keys.keys) keys.push_back(to_hex(key));
        json["keys"] = keys;
        json["threshold"] = state.keys.threshold;
    }
    json["revoked"] =
        Json(std::vector<std::string>(state.keys.revoked.begin(), state.keys.revoked.end()));
    if (state.rollout_group) json["rollout_group"] = *state.rollout_group;
    if (!state.rollout_offered.empty()) json["rollout_offered"] = state.rollout_offered;
    if (!state.channel.empty()) json["channel"] = state.channel;
    return json;
}

bool is_there(const std::string& path) {
    std::error_code ec;
    // Links are not followed, so a dangling link counts as present. It is then reported as
    // unreadable and not mistaken for a first start.
    return std::filesystem::exists(std::filesystem::symlink_status(path_from_utf8(path), ec));
}

// Adds the comma-separated key ids of `list` to `ids`; a malformed id is left out.
void add_key_ids(std::string_view list, std::set<std::string>& ids) {
    while (!list.empty()) {
        // Without a comma the rest of the list is the last item. "aa,bb" gives "aa" and drops
        // three characters, then gives "bb" and drops two, which ends the loop.
        const std::size_t comma = std::min(list.find(','), list.size());
        const std::string id(list.substr(0, comma));
        if (is_key_id(id)) ids.insert(id);
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
}

TrustState read_trust_state_file(const std::string& path) {
    const auto json = read_bounded_json_file(path, {kTrustStateMaxBytes, 8});
    if (!json) throw KorvaneError("the file is not JSON");
    return from_json(*json);
}

TrustState with_builtin_revocations(TrustState state) {
    // A stored state may be older than the updater reading it, so the built-in revocations are
    // added at each read and a file cannot take them back.
    const auto builtin = builtin_revoked_key_ids();
    state.keys.revoked.insert(builtin.begin(), builtin.end());
    return state;
}

std::string remedy(const std::string& path) {
    return fmt::format(
        "no update is checked until it can: make '{}' readable by this user, or put back a copy "
        "of it from a backup; removing it starts this installation's trust over from the keys "
        "built into this updater and forgets the revocations and the sequence it has seen since",
        path);
}

}  // namespace

TrustedKeys builtin_trusted_keys() {
    TrustedKeys trusted;
    std::string_view list = deployment::trusted_public_keys_hex;
    while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        // A malformed key throws, so the set never comes out smaller than the list, whereas
        // add_key_ids leaves a malformed id out.
        trusted.keys.push_back(public_key_from_hex(list.substr(0, comma)));
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
    trusted.threshold = deployment::trusted_threshold;
    trusted.revoked = builtin_revoked_key_ids();
    return trusted;
}

std::set<std::string> builtin_revoked_key_ids() {
    std::set<std::string> ids;
    add_key_ids(deployment::revoked_key_ids, ids);
#ifdef KORVANE_TEST_HOOKS
    // Test builds only: one test build stands in for builds with revocations built in.
    if (const auto text = platform::get_environment_variable("KORVANE_TEST_REVOKED_KEY_IDS")) {
        add_key_ids(*text, ids);
    }
#endif
    return ids;
}

std::string trust_state_file() { return UpdaterLayout::of_this_process().kept_trust_state(); }

TrustState read_installation_trust_state() {
    const std::string beside = UpdaterLayout::of_this_process().trust_state();
    TrustState state = read_trust_state(beside);
    const std::string kept = trust_state_file();
    // When both locations are the same file there is nothing to merge.
    if (kept == beside) return state;
    try {
        const std::string folder = directory_part(kept);
        check_own_state_file(folder, kept);
        // The last good copy is checked as well, before either is read, because read_trust_state
        // may fall back to it.
        check_own_state_file(folder, UpdaterLayout::last_good_of(kept));
    } catch (const StateFolderRefused& refused) {
        throw TrustStateUnreadable(
            fmt::format("The trust state '{}' is not used: {}", kept, refused.what()));
    }
    const TrustState other = read_trust_state(kept);
    // The sequence and its digests move together, since a digest describes only the record of its
    // own sequence. With 5 here and 8 in the kept state, all three values come from the kept one.
    if (other.sequence && (!state.sequence || *other.sequence > *state.sequence)) {
        state.sequence = other.sequence;
        state.record_sha256 = other.record_sha256;
        state.record_2_sha256 = other.record_2_sha256;
    }
    if (!state.rollout_group) state.rollout_group = other.rollout_group;
    if (state.rollout_offered.empty()) state.rollout_offered = other.rollout_offered;
    if (state.channel.empty()) state.channel = other.channel;
    // The union is built before the keys are assigned, because taking over other.keys would
    // overwrite the revocations known only to this side.
    std::set<std::string> revoked = state.keys.revoked;
    revoked.insert(other.keys.revoked.begin(), other.keys.revoked.end());
    if (other.keys.step > state.keys.step) state.keys = other.keys;
    state.keys.revoked = std::move(revoked);
    return state;
}

bool installation_has_trust_state() {
    const UpdaterLayout layout = UpdaterLayout::of_this_process();
    for (const std::string& path : {layout.trust_state(), trust_state_file()}) {
        // Last good copies count too, as read_trust_state can restore the state from one alone.
        if (is_there(path) || is_there(UpdaterLayout::last_good_of(path))) return true;
    }
    return false;
}

void warn_of_no_trust_state() {
    updater_log().warning(fmt::format(
        "This installation starts with no trust state: '{}' is not there, so the release record "
        "is held only against the keys, revocations and lowest sequence built into this updater",
        trust_state_file()));
}

TrustState read_trust_state(const std::string& path) {
    const std::string copy = UpdaterLayout::last_good_of(path);
    std::optional<std::string> unreadable;
    if (is_there(path)) {
        try {
            return with_builtin_revocations(read_trust_state_file(path));
        } catch (const std::exception& failure) {
            // The reason is stored and not thrown, so that the copy can be tried first. An empty
            // `unreadable` below means that the file was not there.
            unreadable = failure.what();
        }
    }
    if (!is_there(copy)) {
        // A fresh start is allowed only when neither file exists. Falling back to it for a damaged
        // file would forget revocations and the highest sequence.
        if (!unreadable) {
            TrustState fresh;
            fresh.keys = builtin_trusted_keys();
            return fresh;
        }
        throw TrustStateUnreadable(fmt::format(
            "The trust state '{}' cannot be read ({}), and it has no last good copy; {}", path,
            *unreadable, remedy(path)));
    }
    try {
        TrustState state = with_builtin_revocations(read_trust_state_file(copy));
        updater_log().warning(
            fmt::format("The trust state '{}' {}; its last good copy '{}' is used instead", path,
                        unreadable ? fmt::format("cannot be read ({})", *unreadable)
                                   : std::string("is not there"),
                        copy));
        return state;
    } catch (const std::exception& failure) {
        throw TrustStateUnreadable(fmt::format(
            "The trust state '{}' cannot be read ({}), nor its last good copy '{}' ({}); {}", path,
            unreadable.value_or("it is not there"), copy, failure.what(), remedy(path)));
    }
}

void write_trust_state(const std::string& path, const TrustState& state) {
    // Serialised once, so both files get the same text. The main file goes first: if that write
    // fails, the last good copy still holds the earlier state.
    const std::string text = to_json(state).dump(4);
    try {
        platform::replace_file_for_all_readers(path, text);
    } catch (...) {
        throw_with_context(fmt::format("cannot write the trust state '{}'", path));
    }
    // Only a state that was written whole becomes the last good copy.
    const std::string copy = UpdaterLayout::last_good_of(path);
    try {
        platform::replace_file_for_all_readers(copy, text);
    } catch (...) {
        throw_with_context(fmt::format("cannot write the trust state's last good copy '{}'", copy));
    }
}

}  // namespace korvane
