// The publisher's keys: their sources and --keygen.
#include "korvane_keys.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "about.h"
#include "crypto/ed25519.h"
#include "crypto/trusted_keys.h"
#include "logger.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/private_file.h"
#include "support/errors.h"
#include "support/hex_text.h"

namespace korvane {
namespace {

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string key_text(const std::string& value, const std::string& option) {
    if (value.size() > 1 && value[0] == '@') {
        const std::string file = value.substr(1);
        try {
            return platform::read_regular_file(file, key_source_max_bytes);
        } catch (...) {
            throw_with_context(
                fmt::format("cannot read the key for {} from '{}'", option, absolute_path(file)));
        }
    }
    if (value == "-") {
        try {
            return platform::read_standard_input(key_source_max_bytes);
        } catch (...) {
            throw_with_context(
                fmt::format("cannot read the key for {} from standard input", option));
        }
    }
    if (value.rfind("env:", 0) == 0) {
        const std::string name = value.substr(4);
        const auto text = name.empty() ? std::nullopt : platform::get_environment_variable(name);
        if (!text) {
            throw KorvaneError(
                fmt::format("the environment variable '{}' named for {} is not set", name, option));
        }
        return *text;
    }
    updater_log().warning(fmt::format(
        "The private key given with {} on the command line is visible to every user of this "
        "machine and stays in the shell's history; give it as @FILE, - (standard input) or "
        "env:NAME",
        option));
    return value;
}

}  // namespace

std::string key_from_source(const std::string& value, const std::string& option) {
    const std::string text = trimmed(key_text(value, option));
    if (text.empty()) throw KorvaneError(fmt::format("the key for {} is empty", option));
    return text;
}

std::string read_publisher_keys(const std::string& mkey, std::vector<std::string>& record_keys) {
    // Refused before anything is read: standard input holds one key.
    const auto from_input =
        std::count(record_keys.begin(), record_keys.end(), "-") + (mkey == "-" ? 1 : 0);
    if (from_input > 1) {
        throw KorvaneError(
            "standard input gives one key only; give the others as @FILE or env:NAME");
    }
    std::string key = key_from_source(mkey, "--mkey");
    for (auto& value : record_keys) value = key_from_source(value, "--record-key");
    return key;
}

int generate_signing_key(const std::string& path) {
    try {
        auto seed = ed25519_new_seed();
        std::string text = to_hex(seed) + "\n";
        const EvpPkey key = ed25519_private_key(seed);
        OPENSSL_cleanse(seed.data(), seed.size());
        try {
            platform::create_private_file(path, text);
        } catch (...) {
            OPENSSL_cleanse(text.data(), text.size());
            throw;
        }
        OPENSSL_cleanse(text.data(), text.size());
        const auto public_key = ed25519_raw_public_key(key.get());
        const std::string public_hex = to_hex(public_key);
        const std::string id = key_id_of(public_key);
        updater_log().info(fmt::format(
            "A new private key is written to '{}', readable by its owner only: public key {}, key "
            "id {}",
            absolute_path(path), public_hex, id));
        platform::write_stdout(fmt::format("SIGNATURE_PUBLIC_KEY={}\nKEY_ID={}\n", public_hex, id));
        return 0;
    } catch (...) {
        updater_log().error(fmt::format("Failed to write a new private key to '{}'", path),
                            std::current_exception());
        return 1;
    }
}

}  // namespace korvane
