// Reading and writing trust_state.json, and the keys built into the program.
#include "update_flow_trust_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "about.h"
#include "configs.h"
#include "crypto/hex_text.h"
#include "deployment.h"
#include "platform/files.h"
#include "support/paths.h"
#include "sys_manager_layout.h"
#include "sys_manager_state.h"

namespace korvane {
namespace {

constexpr int kTrustStateFormat = 1;
constexpr std::uint64_t kTrustStateMaxBytes = 64u << 10;

PublicKey public_key_from_hex(std::string_view hex) {
    const auto bytes = from_hex(hex);
    if (!bytes || bytes->size() != PublicKey{}.size()) {
        throw KorvaneError(fmt::format("'{}' is not a public key of 64 hexadecimal digits", hex));
    }
    PublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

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
    if (const auto it = json.find("sequence"); it != json.end() && !it->is_null()) {
        state.sequence = it->get<std::uint64_t>();
        state.record_sha256 = json.at("record_sha256").get<std::string>();
        if (!from_hex(state.record_sha256) || state.record_sha256.size() != 64) {
            throw KorvaneError("record_sha256 is not a SHA-256 digest");
        }
        if (const auto second = json.find("record_2_sha256"); second != json.end()) {
            state.record_2_sha256 = second->get<std::string>();
            if (!from_hex(state.record_2_sha256) || state.record_2_sha256.size() != 64) {
                throw KorvaneError("record_2_sha256 is not a SHA-256 digest");
            }
        }
    }
    const auto step = json.at("key_step").get<std::uint64_t>();
    if (step == 0) {
        state.keys = builtin_trusted_keys();
    } else {
        state.keys.step = step;
        for (const auto& key : json.at("keys")) {
            state.keys.keys.push_back(public_key_from_hex(key.get<std::string>()));
        }
        state.keys.threshold = json.at("threshold").get<std::uint32_t>();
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

}  // namespace

TrustedKeys builtin_trusted_keys() {
    TrustedKeys trusted;
    std::string_view list = deployment::trusted_public_keys_hex;
    while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        trusted.keys.push_back(public_key_from_hex(list.substr(0, comma)));
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
    trusted.threshold = deployment::trusted_threshold;
    return trusted;
}

std::string trust_state_file() { return UpdaterLayout::of_this_process().kept_trust_state(); }

TrustState read_installation_trust_state() {
    const std::string beside = UpdaterLayout::of_this_process().trust_state();
    TrustState state = read_trust_state(beside);
    const std::string kept = trust_state_file();
    if (kept == beside) return state;
    const TrustState other = read_trust_state(kept);
    if (other.sequence && (!state.sequence || *other.sequence > *state.sequence)) {
        state.sequence = other.sequence;
        state.record_sha256 = other.record_sha256;
        state.record_2_sha256 = other.record_2_sha256;
    }
    if (!state.rollout_group) state.rollout_group = other.rollout_group;
    if (state.rollout_offered.empty()) state.rollout_offered = other.rollout_offered;
    if (state.channel.empty()) state.channel = other.channel;
    std::set<std::string> revoked = state.keys.revoked;
    revoked.insert(other.keys.revoked.begin(), other.keys.revoked.end());
    if (other.keys.step > state.keys.step) state.keys = other.keys;
    state.keys.revoked = std::move(revoked);
    return state;
}

TrustState read_trust_state(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path_from_utf8(path), ec))) {
        TrustState fresh;
        fresh.keys = builtin_trusted_keys();
        return fresh;
    }
    try {
        const auto json = read_bounded_json_file(path, {kTrustStateMaxBytes, 8});
        if (!json) throw KorvaneError("the file is not JSON");
        return from_json(*json);
    } catch (...) {
        throw_with_context(fmt::format("cannot read the trust state '{}'", path));
    }
}

void write_trust_state(const std::string& path, const TrustState& state) {
    try {
        platform::replace_file_contents(path, to_json(state).dump(4));
    } catch (...) {
        throw_with_context(fmt::format("cannot write the trust state '{}'", path));
    }
}

}  // namespace korvane
