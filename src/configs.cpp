// Reads and writes updater.json and manifest.json, and converts setting values.
#include "configs.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "logger.h"
#include "platform/files.h"
#include "support/paths.h"
#include "support/utf8.h"

namespace korvane {
namespace {

constexpr const char* kMask = "********";

// Keeps the content of an invalid file under a name of its own before the defaults replace it.
std::string preserve_invalid_file(const std::string& json_file) {
    std::error_code ec;
    if (!fs::exists(path_from_utf8(json_file), ec)) return {};
    auto stamp = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::string base = fmt::format("{}.invalid-{}", json_file, static_cast<long long>(stamp));
    std::string target = base;
    for (int n = 1; fs::exists(path_from_utf8(target), ec); ++n)
        target = fmt::format("{}-{}", base, n);
    fs::copy_file(path_from_utf8(json_file), path_from_utf8(target), fs::copy_options::none);
    return target;
}

[[noreturn]] void create_defaults(const std::string& json_file) {
    std::string kept;
    try {
        kept = preserve_invalid_file(json_file);
    } catch (...) {
        updater_log().error(
            fmt::format("Failed to keep the invalid content of '{}'; it is left unchanged",
                        json_file),
            std::current_exception());
        std::_Exit(1);
    }
    write_json_file(json_file, config_data(), true);
    if (!kept.empty()) {
        updater_log().warning(
            fmt::format("The previous content of '{}' was not valid JSON and was kept in '{}'",
                        json_file, kept));
    }
    std::_Exit(1);
}

bool parse_whole_decimal(std::string_view text, long long& out) {
    auto is_blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    if (text.empty()) return false;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        if (value > (std::numeric_limits<long long>::max() - (c - '0')) / 10) return false;
        value = value * 10 + (c - '0');
    }
    out = negative ? -value : value;
    return true;
}

// The URL with its user information (what stands before "@" in the authority) masked.
std::string mask_url_userinfo(const std::string& url) {
    const std::size_t scheme_end = url.find("://");
    const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const std::size_t authority_end = url.find_first_of("/?#", authority);
    const std::size_t at =
        url.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end);
    if (at == std::string::npos || at < authority) return url;
    return url.substr(0, authority) + kMask + url.substr(at);
}

// Masks every secret of a configuration: the FTP password, the value that switches signature
// verification off, and the user information of a URL or of the FTP server setting.
void mask_passwords(Json& value, bool inside_userdata) {
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if ((inside_userdata && key == "ftp_password") ||
                key == "signature_check_disable_key") {
                member = kMask;
            } else if ((key == "url" || key == "ftp_server") && member.is_string()) {
                member = mask_url_userinfo(member.get<std::string>());
            } else {
                mask_passwords(member, key == "userdata");
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) mask_passwords(element, false);
    }
}

}  // namespace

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

namespace {

// Text nested deeper than the reader allows.
class JsonDepthError : public JsonSyntaxError {
  public:
    using JsonSyntaxError::JsonSyntaxError;
};

}  // namespace

Json parse_json_text(std::string_view text, std::optional<int> max_depth) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        throw JsonSyntaxError("a byte-order mark is not JSON");
    }
    Json::parser_callback_t depth_guard = nullptr;
    if (max_depth) {
        // The parser builds the tree without recursion; this stops it before the tree is deeper
        // than anything that later walks it recursively (the dump) can take.
        depth_guard = [limit = *max_depth](int depth, Json::parse_event_t event, Json&) {
            if ((event == Json::parse_event_t::object_start ||
                 event == Json::parse_event_t::array_start) &&
                depth >= limit) {
                throw JsonDepthError(fmt::format("nested deeper than {} levels", limit));
            }
            return true;
        };
    }
    try {
        return Json::parse(text.begin(), text.end(), depth_guard, true, false);
    } catch (const Json::exception& e) {
        throw JsonSyntaxError(e.what());
    }
}

std::optional<Json> read_bounded_json_file(const std::string& json_file,
                                           const JsonReadLimits& limits) {
    std::ifstream in(path_from_utf8(json_file), std::ios::binary);
    if (!in) {
        std::error_code ec;
        if (!fs::exists(path_from_utf8(json_file), ec)) return std::nullopt;
        throw ConfigReadError(fmt::format("cannot read '{}'", json_file));
    }
    std::string bytes(static_cast<std::size_t>(limits.max_bytes) + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return parse_bounded_json_bytes(bytes, json_file, limits);
}

std::optional<Json> parse_bounded_json_bytes(std::string_view bytes, const std::string& json_file,
                                             const JsonReadLimits& limits) {
    if (bytes.size() > limits.max_bytes) {
        throw ConfigReadError(
            fmt::format("'{}' is larger than {} bytes", json_file, limits.max_bytes));
    }
    if (!is_valid_utf8(bytes)) {
        throw ConfigReadError(fmt::format("'{}' is not UTF-8 text", json_file));
    }
    try {
        return parse_json_text(bytes, limits.max_depth);
    } catch (const JsonDepthError& problem) {
        throw ConfigReadError(fmt::format("'{}' is {}", json_file, problem.what()));
    } catch (const JsonSyntaxError&) {
        return std::nullopt;
    }
}

std::optional<Json> read_config_file(const std::string& json_file, bool create) {
    std::error_code ec;
    if (!fs::exists(path_from_utf8(json_file), ec)) {
        if (create) create_defaults(json_file);
        return std::nullopt;
    }
    std::string bytes;
    try {
        bytes = read_file_bytes(path_from_utf8(json_file));
    } catch (...) {
        std::throw_with_nested(ConfigReadError(fmt::format("cannot read '{}'", json_file)));
    }
    if (!is_valid_utf8(bytes)) {
        throw ConfigReadError(fmt::format("'{}' is not UTF-8 text", json_file));
    }
    try {
        return parse_json_text(bytes);
    } catch (const JsonSyntaxError&) {
        if (create) create_defaults(json_file);
        return std::nullopt;
    }
}

std::string render_json_file(const Json& value) {
    std::string text = value.dump(4, ' ', false, Json::error_handler_t::strict);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

void write_json_file(const std::string& file_name, const Json& config, bool create) {
    try {
        platform::replace_file_contents(file_name, render_json_file(config));
        if (create) {
            updater_log().warning(fmt::format(
                "File '{}' was not found. A new configuration file will be created; restart the "
                "application",
                file_name));
        }
        updater_log().info(fmt::format("Data written to '{}'", file_name));
        updater_log().debug(config_dump(config));
    } catch (...) {
        updater_log().error(fmt::format("Failed to write data to '{}'.", file_name),
                            std::current_exception());
        std::_Exit(1);
    }
}

std::string config_dump(const Json& config) {
    Json masked = config;
    mask_passwords(masked, false);
    return masked.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<long long> to_integer(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() &&
            value.get<unsigned long long>() >
                static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
            return std::nullopt;
        }
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        double d = std::trunc(value.get<double>());
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
        return static_cast<long long>(d);
    }
    if (value.is_string()) {
        long long out = 0;
        if (parse_whole_decimal(value.get_ref<const std::string&>(), out)) return out;
    }
    return std::nullopt;
}

bool to_switch(const Json* value) {
    if (!value) return false;
    auto converted = to_integer(*value);
    return converted && *converted == 1;
}

const Json* find_member(const Json& root, std::initializer_list<const char*> keys) {
    const Json* current = &root;
    for (const char* key : keys) {
        if (!current->is_object()) return nullptr;
        auto it = current->find(key);
        if (it == current->end()) return nullptr;
        current = &*it;
    }
    return current;
}

std::string text_setting(const Json& root, std::initializer_list<const char*> keys,
                         const std::string& fallback) {
    const Json* value = find_member(root, keys);
    if (!value) return fallback;
    if (value->is_string()) return value->get<std::string>();
    return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

long long integer_setting(const Json& root, std::initializer_list<const char*> keys,
                          long long fallback) {
    const Json* value = find_member(root, keys);
    if (!value) return fallback;
    return to_integer(*value).value_or(fallback);
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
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
        if (value && !value->is_object()) {
            throw KorvaneError(fmt::format("section '{}' is not an object", section.name));
        }
    }
    const Json* exe_name = find_member(config, {"update", "exe_name"});
    if (!exe_name) throw KorvaneError("'update.exe_name' is missing");
    if (!exe_name->is_string()) throw KorvaneError("'update.exe_name' is not text");
    if (exe_name->get_ref<const std::string&>().empty()) {
        throw KorvaneError("'update.exe_name' is empty");
    }
}

}  // namespace korvane
