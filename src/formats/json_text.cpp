// Reads JSON text by the standard grammar, writes it as the updater's files are written, and
// converts setting values.
#include "formats/json_text.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "support/paths.h"
#include "support/utf8.h"

namespace korvane {
namespace {

// Reads JSON from text or files, writes it back as file text, and looks up settings with lenient
// conversion. Both file readers check for UTF-8 before parsing, and they separate a file that has
// no usable JSON, which gives no value, from one that must be reported, which throws. The bounded
// reader adds a size and a depth limit and shares its checks with callers that already hold the
// bytes. Setting lookups walk a key path first and convert what they find afterwards.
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
        // Tests the step before taking it, since signed overflow is undefined. With
        // 922337203685477580 so far, a next digit of 7 just fits and 8 is refused. The sign is
        // applied at the end, so the lowest long long is refused too.
        if (value > (std::numeric_limits<long long>::max() - (c - '0')) / 10) return false;
        value = value * 10 + (c - '0');
    }
    out = negative ? -value : value;
    return true;
}

// Text nested deeper than the reader allows.
class JsonDepthError : public JsonSyntaxError {
  public:
    using JsonSyntaxError::JsonSyntaxError;
};

}  // namespace

Json parse_json_text(std::string_view text, std::optional<int> max_depth) {
    // The parser would skip these three bytes silently, so they have to be refused here.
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
            // The outermost container arrives with depth 0, so a limit of 2 accepts [[1]] and
            // stops at the third bracket of [[[1]]].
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

std::optional<Json> read_json_file(const std::string& json_file) {
    std::error_code ec;
    if (!fs::exists(path_from_utf8(json_file), ec)) {
        return std::nullopt;
    }
    std::string bytes;
    try {
        bytes = read_file_bytes(path_from_utf8(json_file));
    } catch (...) {
        std::throw_with_nested(ConfigReadError(fmt::format("cannot read '{}'", json_file)));
    }
    // Must come before parsing: the parser reports bad UTF-8 as a syntax error, which would turn
    // this failure into a missing value.
    if (!is_valid_utf8(bytes)) {
        throw ConfigReadError(fmt::format("'{}' is not UTF-8 text", json_file));
    }
    try {
        return parse_json_text(bytes);
    } catch (const JsonSyntaxError&) {
        return std::nullopt;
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
    // One byte more than allowed is requested, so an oversized file shows itself without being
    // read whole. With a limit of 10, a longer file yields 11 bytes and is refused by the size
    // check.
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
        // The derived depth error has to be caught first, or text that nests too deeply would
        // count as mere non-JSON.
        return parse_json_text(bytes, limits.max_depth);
    } catch (const JsonDepthError& problem) {
        throw ConfigReadError(fmt::format("'{}' is {}", json_file, problem.what()));
    } catch (const JsonSyntaxError&) {
        return std::nullopt;
    }
}

// Line breaks inside strings are dumped as escapes, so each raw line feed here comes from the
// indentation and can take a CR. The strict handler throws on text that is not UTF-8.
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

std::string json_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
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
        // The fraction is dropped towards zero, so -2.7 gives -2. The bounds lie a little inside
        // the long long range, because converting a double outside it is undefined.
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

// The conversion decides, so true, 1, 1.9 and " 1 " are on, while 2 and the text "true" are off.
bool to_switch(const Json* value) {
    if (!value) return false;
    auto converted = to_integer(*value);
    return converted && *converted == 1;
}

// The result points into root and is valid only as long as that value is. A JSON null at the path
// counts as present, and an empty path gives root itself.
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
    // Renders on a single line, so a null becomes "null" rather than the fallback. Invalid UTF-8
    // is replaced instead of throwing.
    return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

long long integer_setting(const Json& root, std::initializer_list<const char*> keys,
                          long long fallback) {
    const Json* value = find_member(root, keys);
    if (!value) return fallback;
    return to_integer(*value).value_or(fallback);
}

}  // namespace korvane
