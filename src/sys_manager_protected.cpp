// The protected values of updater.json: Fernet encryption and decryption with the deployment's
// key, and the setup commands that store the HTTP address and the FTP access.
#include <fmt/format.h>

#include <initializer_list>
#include <string_view>

#include "crypto/fernet.h"
#include "logger.h"
#include "sys_manager.h"

namespace korvane {
namespace {

// The section at `keys` below `config`, to be changed in place. Throws KorvaneError naming the
// section when a step is missing or not an object; nothing is created on the way.
Json& section(Json& config, std::initializer_list<const char*> keys) {
    // The pointer moves down one key at a time, and the reference returned points into `config`
    // itself. An assignment through it therefore changes the configuration that write_json_file
    // saves later.
    Json* current = &config;
    std::string name;
    for (const char* key : keys) {
        // The name grows with the walk, "update" and then "update.http_update", so an error names
        // the exact step that failed.
        name += name.empty() ? key : fmt::format(".{}", key);
        // This tests the value reached so far, before a key is looked up in it: for the key
        // "userdata" it tests what stands at "ftp".
        if (!current->is_object()) {
            throw KorvaneError(fmt::format("the configuration has no object above '{}'", name));
        }
        auto it = current->find(key);
        if (it == current->end()) {
            throw KorvaneError(fmt::format("the configuration has no section '{}'", name));
        }
        current = &*it;
    }
    // The loop tests a value only before going below it, so the last one reached still has to be
    // tested here.
    if (!current->is_object()) {
        throw KorvaneError(fmt::format("the configuration's '{}' is not a section", name));
    }
    return *current;
}

// Empty text counts as not given, so save_ftp_config keeps the stored value for it instead of
// overwriting it with nothing.
bool is_given(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

// The cipher is built anew from crypto_key() for each call. A failure exits with
// ExitKind::without_clean_up, as in the setup commands that call this, while decrypt_data uses the
// default kind of exit.
std::string ResourceManagement::encrypt_data(const std::string& data) {
    return exit_on_error(
        "Failed to encrypt data", [&] { return Fernet(crypto_key()).encrypt(data); },
        ExitKind::without_clean_up);
}

// A null pointer stands for a setting that is missing. That case and a value that is not text
// throw inside exit_on_error, so they are reported under the same message as a failed decryption.
std::string ResourceManagement::decrypt_data(const Json* encrypted_data) {
    return exit_on_error("Server authentication failed", [&] {
        if (!encrypted_data) {
            throw InvalidToken("decrypting a protected setting: no value is stored");
        }
        if (!encrypted_data->is_string()) {
            throw InvalidToken("decrypting a protected setting: the stored value is not text");
        }
        return Fernet(crypto_key()).decrypt(encrypted_data->get_ref<const std::string&>());
    });
}

// Ends the process itself: with code 1 when no address is given, with code 0 once the file is
// written.
void ResourceManagement::save_http_config(const std::string& url) {
    if (url.empty()) {
        updater_log().warning("Server address is not specified");
        end_process(1);
    }
    exit_on_error(
        "Failed to save HTTP URL",
        [&] {
            // The token is made and the section is found before anything is assigned, so a failure
            // in either leaves `config` unchanged.
            const std::string token = encrypt_data(url);
            Json& connection = section(config, {"update", "http_update", "data_connection"});
            connection["url"] = token;
            // The flag goes into the same write as the token, so the file does not hold the new
            // token beside an old flag value.
            connection["encryption"] = true;
            write_json_file(config_file(), config);
            updater_log().info("URL was successfully saved in the configuration");
        },
        ExitKind::without_clean_up);
    end_process(0);
}

// Follows the same course as save_http_config, except that a missing "proxy" section is created;
// "update.http_update" above it must already exist.
void ResourceManagement::save_proxy_config(const std::string& url) {
    if (url.empty()) {
        updater_log().warning("Proxy address is not specified");
        end_process(1);
    }
    exit_on_error(
        "Failed to save the proxy address",
        [&] {
            const std::string token = encrypt_data(url);
            Json& http_update = section(config, {"update", "http_update"});
            // Indexing with a missing key inserts a null member, so a missing proxy and one stored
            // as null both become an empty object on the next line.
            Json& proxy = http_update["proxy"];
            if (proxy.is_null()) proxy = Json::object();
            // A proxy of another type, such as plain text, is refused and not replaced.
            if (!proxy.is_object()) {
                throw KorvaneError(
                    "the configuration's 'update.http_update.proxy' is not a section");
            }
            proxy["url"] = token;
            proxy["encryption"] = true;
            write_json_file(config_file(), config);
            updater_log().info("Proxy address was successfully saved in the configuration");
        },
        ExitKind::without_clean_up);
    end_process(0);
}

// Each value is optional, and those not given stay as stored. Unlike the two commands above, this
// one does not call end_process after a successful write.
void ResourceManagement::save_ftp_config(const std::optional<std::string>& ftp_server,
                                         const std::optional<std::string>& ftp_user,
                                         const std::optional<std::string>& ftp_pass) {
    updater_log().debug("FTP setup mode started");
    // The configuration changes only in memory until the single write at the end, so a failed
    // encryption or a missing section leaves updater.json as it was.
    exit_on_error(
        "Failed to save FTP configuration",
        [&] {
            // The server name is stored as given; only the user name and the password are turned
            // into tokens.
            if (is_given(ftp_server)) section(config, {"ftp"})["ftp_server"] = *ftp_server;
            if (is_given(ftp_user)) {
                const std::string token = encrypt_data(*ftp_user);
                section(config, {"ftp", "userdata"})["ftp_username"] = token;
            }
            if (is_given(ftp_pass)) {
                const std::string token = encrypt_data(*ftp_pass);
                section(config, {"ftp", "userdata"})["ftp_password"] = token;
            }
            // When only the server is given the flag keeps its value, since neither of the
            // credentials it describes was rewritten.
            if (is_given(ftp_user) || is_given(ftp_pass)) {
                section(config, {"ftp", "userdata"})["encryption"] = true;
            }
            write_json_file(config_file(), config);
            updater_log().info("FTP configuration was successfully saved");
        },
        ExitKind::without_clean_up);
}

}  // namespace korvane
