// Defaults of the log settings, the early parse of the logging options and their validators.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

inline constexpr const char* DEFAULT_LOGS_DIR = "logs";
inline constexpr const char* DEFAULT_LOGS_LEVEL = "INFO";
inline constexpr long long DEFAULT_LOGS_CLEAR_DAYS = 2;
inline constexpr std::array<const char*, 5> VALID_LOG_LEVELS = {"DEBUG", "INFO", "WARNING", "ERROR",
                                                                "CRITICAL"};

struct EarlyLoggingArguments {
    bool check = false;
    bool upgrade = false;
    std::optional<std::string> logs_dir;
    std::optional<std::string> logs_level;
    std::optional<std::string> logs_clear;
};

// Parses --check, --upgrade, --logs-dir, --logs-level and --logs-clear and ignores everything
// else. A line that cannot be parsed gives no flags and no values; without --check or --upgrade
// the three values are dropped.
EarlyLoggingArguments parse_early_logging_arguments(const std::vector<std::string>& argv);

bool has_logging_overrides(const EarlyLoggingArguments& args);

// The upper-case form of `value` when it names a level, otherwise `fallback`.
std::string normalize_log_level(const std::optional<std::string>& value,
                                const std::string& fallback = DEFAULT_LOGS_LEVEL);

// Validator of --logs-level: the upper-case level, or ArgumentError
// "expected one of: DEBUG, INFO, WARNING, ERROR, CRITICAL".
std::string parse_logs_level_cli(const std::string& value);

// Validator of --logs-clear: the whole number (as decimal text without leading zeros), or
// ArgumentError "expected a non-negative integer".
std::string parse_logs_clear_cli(const std::string& value);

// Whole number of 0 or more spelled by `value` (blanks around and a sign allowed).
std::optional<long long> parse_non_negative(const std::string& value);

// True when exactly "--check" (respectively "--gui") is one of the arguments.
bool is_check_mode(const std::vector<std::string>& argv);
bool is_gui_mode(const std::vector<std::string>& argv);

}  // namespace korvane
