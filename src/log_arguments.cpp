// The logging options: early parse and validators.
#include "log_arguments.h"

#include <algorithm>

#include "formats/json_text.h"
#include "support/command_line.h"

namespace korvane {

// The parser is built once and reused by later calls. The three value options are copied only in
// check or upgrade mode, so a caller that finds them empty cannot tell whether they were absent or
// dropped.
EarlyLoggingArguments parse_early_logging_arguments(const std::vector<std::string>& argv) {
    static const OptionParser parser({
        {"--check", false, "", {}},
        {"--upgrade", false, "", {}},
        {"--logs-dir", true, "LOGS_DIR", {}},
        {"--logs-level", true, "LOGS_LEVEL", {}},
        {"--logs-clear", true, "LOGS_CLEAR", {}},
    });
    EarlyLoggingArguments result;
    ParsedOptions parsed;
    try {
        parsed = parser.parse(argv);
    } catch (const ArgumentError&) {
        return result;
    }
    result.check = parsed.has("--check");
    result.upgrade = parsed.has("--upgrade");
    if (result.check || result.upgrade) {
        result.logs_dir = parsed.get("--logs-dir");
        result.logs_level = parsed.get("--logs-level");
        result.logs_clear = parsed.get("--logs-clear");
    }
    return result;
}

// Tests presence, not content: an option given with an empty value still counts as an override.
bool has_logging_overrides(const EarlyLoggingArguments& args) {
    return args.logs_dir || args.logs_level || args.logs_clear;
}

std::string normalize_log_level(const std::optional<std::string>& value,
                                const std::string& fallback) {
    if (!value) return fallback;
    std::string upper = *value;
    // The cast to unsigned char matters because toupper is undefined for negative char values,
    // which bytes of non-ASCII text can be.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (const char* level : VALID_LOG_LEVELS) {
        if (upper == level) return upper;
    }
    return fallback;
}

std::string parse_logs_level_cli(const std::string& value) {
    // No level name is empty, so the empty fallback marks a value that matched none of them.
    std::string level = normalize_log_level(value, "");
    if (level.empty()) {
        throw ArgumentError("expected one of: DEBUG, INFO, WARNING, ERROR, CRITICAL");
    }
    return level;
}

std::optional<long long> parse_non_negative(const std::string& value) {
    // The text is wrapped as a JSON string so that it passes through the same conversion as a
    // number read from the configuration.
    auto converted = to_integer(Json(value));
    if (!converted || *converted < 0) return std::nullopt;
    return converted;
}

std::string parse_logs_clear_cli(const std::string& value) {
    auto days = parse_non_negative(value);
    if (!days) throw ArgumentError("expected a non-negative integer");
    return std::to_string(*days);
}

// Searches the raw arguments without the parser, so the answer holds even for a line the early
// parse rejects.
bool is_check_mode(const std::vector<std::string>& argv) {
    return std::find(argv.begin(), argv.end(), "--check") != argv.end();
}

bool is_gui_mode(const std::vector<std::string>& argv) {
    return std::find(argv.begin(), argv.end(), "--gui") != argv.end();
}

}  // namespace korvane
