// updater.json: its defaults, reading it (creating the defaults when asked), writing JSON files,
// and the configuration dump.
#include "configs.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "logger.h"
#include "platform/files.h"
#include "support/paths.h"
#include "support/process_exit.h"

namespace korvane {
namespace {

// The same eight asterisks for every secret, so the dump does not show its length.
constexpr const char* kMask = "********";

// Keeps the content of an invalid file under a name of its own before the defaults replace it.
std::string preserve_invalid_file(const std::string& json_file) {
    std::error_code ec;
    // An empty result means that nothing was there to keep, and create_defaults then leaves out
    // its warning about the previous content.
    if (!fs::exists(path_from_utf8(json_file), ec)) return {};
    auto stamp = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::string base = fmt::format("{}.invalid-{}", json_file, static_cast<long long>(stamp));
    std::string target = base;
    // The stamp counts whole seconds, so a second copy within the same second takes the suffix
    // "-1", the next "-2", until a free name is found.
    for (int n = 1; fs::exists(path_from_utf8(target), ec); ++n)
        target = fmt::format("{}-{}", base, n);
    // With copy_options::none an existing target is an error, so an earlier kept copy is not
    // overwritten even if it appears after the check above.
    fs::copy_file(path_from_utf8(json_file), path_from_utf8(target), fs::copy_options::none);
    return target;
}

[[noreturn]] void create_defaults(const std::string& json_file) {
    // The copy has to come before write_json_file, which replaces the only other place where the
    // old content exists.
    const std::string kept = exit_on_error(
        fmt::format("Failed to keep the invalid content of '{}'; it is left unchanged", json_file),
        [&] { return preserve_invalid_file(json_file); }, ExitKind::without_clean_up);
    write_json_file(json_file, config_data(), true);
    if (!kept.empty()) {
        updater_log().warning(
            fmt::format("The previous content of '{}' was not valid JSON and was kept in '{}'",
                        json_file, kept));
    }
    // The defaults hold example values for the server and the executable, so the run ends with
    // status 1 here instead of going on with them.
    end_process(1);
}

// The URL with its user information (what stands before "@" in the authority) masked.
std::string mask_url_userinfo(const std::string& url) {
    const std::size_t scheme_end = url.find("://");
    const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const std::size_t authority_end = url.find_first_of("/?#", authority);
    // Searching backwards from the end of the authority takes its last "@", so a password that
    // itself holds "@" is masked whole, while an "@" later in the path is ignored.
    const std::size_t at =
        url.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end);
    // The backward search can run past the start of the authority, so an "@" found before it does
    // not count as user information.
    if (at == std::string::npos || at < authority) return url;
    return url.substr(0, authority) + kMask + url.substr(at);
}

// Masks every secret of a configuration: the FTP password, the value that switches signature
// verification off, and the user information of a URL or of the FTP server setting.
void mask_passwords(Json& value, bool inside_userdata) {
    // Walks the value recursively and changes it in place, so callers pass a copy. The flag holds
    // just for the direct members of an object stored under "userdata": an "ftp_password"
    // elsewhere, or deeper inside it, is not masked by that rule.
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if ((inside_userdata && key == "ftp_password") ||
                key == "signature_check_disable_key") {
                // Replaced whatever its type or content, so even an empty value shows as the mask.
                member = kMask;
            } else if ((key == "url" || key == "ftp_server") && member.is_string()) {
                member = mask_url_userinfo(member.get<std::string>());
            } else {
                // A "url" or "ftp_server" that is not text also comes here, so secrets nested in
                // it are still reached.
                mask_passwords(member, key == "userdata");
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) mask_passwords(element, false);
    }
}

}  // namespace

// Parsed anew on each call, so a caller may change its copy freely. The defaults must keep passing
// validate_config_shape: each section an object and "exe_name" a text that is not empty.
Json config_data() {
    return Json::parse(R"({
        "ftp": {
            "ftp_server": "ftp.example.com",
            "userdata": {
                "encryption": false,
                "ftp_username": "username",
                "ftp_password": "password"
            }
        },
        "update": {
            "ftp_path": "updater",
            "exe_name": "app.exe",
            "attempt_count": 10,
            "attempt_timeout": 10,
            "signature_check_disable_key": "",
            "http_update": {
                "enabled": false,
                "ftp_mirror_update": false,
                "data_connection": {
                    "encryption": false,
                    "url": "http://updates.example.com/updater/"
                }
            }
        },
        "actions": {
            "at_startup": {
                "enabled": false,
                "file_name": "stop.bat",
                "timeout": 15
            },
            "at_completion": {
                "enabled": false,
                "file_name": "start.bat"
            }
        },
        "logs": {
            "level": "info",
            "path": "logs",
            "clear_days": 2
        }
    })");
}

void write_json_file(const std::string& file_name, const Json& config, bool create) {
    exit_on_error(
        fmt::format("Failed to write data to '{}'.", file_name),
        [&] {
            // Written before any message, so the log reports the file only once the replacement
            // has succeeded. The file gets the real values; the masked form goes to the log alone.
            platform::replace_file_contents(file_name, render_json_file(config));
            if (create) {
                updater_log().warning(fmt::format(
                    "File '{}' was not found. A new configuration file will be created; restart "
                    "the application",
                    file_name));
            }
            updater_log().info(fmt::format("Data written to '{}'", file_name));
            updater_log().debug(config_dump(config));
        },
        ExitKind::without_clean_up);
}

std::optional<Json> read_config_file(const std::string& json_file, bool create) {
    std::optional<Json> value = read_json_file(json_file);
    // With `create` set, a missing value does not come back to the caller, since create_defaults
    // ends the process. Without it the caller receives an empty optional and must handle it.
    if (!value && create) create_defaults(json_file);
    return value;
}

std::string config_dump(const Json& config) {
    // Masking works on a copy, so the configuration in use keeps its passwords.
    Json masked = config;
    mask_passwords(masked, false);
    // The indent of -1 keeps the dump on one line. The replace handler puts U+FFFD in place of
    // invalid UTF-8, where the default handler would throw and make logging fail.
    return masked.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        // Continuation bytes have the form 10xxxxxx and are skipped, so each character counts
        // once, by its first byte: "é" is C3 A9, of which only C3 counts, giving 1. Nothing is
        // validated here.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

void validate_config_shape(const Json& config) {
    if (!config.is_object()) throw KorvaneError("its top-level value is not an object");
    struct Section {
        std::initializer_list<const char*> path;
        const char* name;
    };
    // Parents stand before their children, so the error names the outermost wrong section: when
    // "update" is a text, the message is about "update" and not "update.http_update".
    const Section sections[] = {
        {{"ftp"}, "ftp"},
        {{"ftp", "userdata"}, "ftp.userdata"},
        {{"update"}, "update"},
        {{"update", "http_update"}, "update.http_update"},
        {{"update", "http_update", "data_connection"}, "update.http_update.data_connection"},
        {{"actions"}, "actions"},
        {{"actions", "at_startup"}, "actions.at_startup"},
        {{"actions", "at_completion"}, "actions.at_completion"},
    };
    for (const auto& section : sections) {
        const Json* value = find_member(config, section.path);
        // An absent section passes; only one that is present with another type is refused.
        if (value && !value->is_object()) {
            throw KorvaneError(fmt::format("section '{}' is not an object", section.name));
        }
    }
    const Json* exe_name = find_member(config, {"update", "exe_name"});
    if (!exe_name) throw KorvaneError("'update.exe_name' is missing");
    if (!exe_name->is_string()) throw KorvaneError("'update.exe_name' is not text");
    // The type check above must come first, because get_ref throws the JSON library's own error
    // for a value that is not text.
    if (exe_name->get_ref<const std::string&>().empty()) {
        throw KorvaneError("'update.exe_name' is empty");
    }
}

}  // namespace korvane
