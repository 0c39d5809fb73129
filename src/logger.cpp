// The logger `updater`, its two outputs and its set-up.
#include "logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <system_error>

#include "about.h"
#include "about_state.h"
#include "formats/json_text.h"
#include "log_arguments.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/held_files.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/utf8_path.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using SystemClock = std::chrono::system_clock;

// Calling an empty std::function throws, so each stored clock passes through here and can be
// called without a check. A caller that supplies its own clock decides what counts as now.
Clock or_system_clock(Clock clock) {
    if (clock) return clock;
    return [] { return SystemClock::now(); };
}

// Local calendar day with zero-padded fields, so comparing two results as text orders them by
// date: "2024-09-30" sorts before "2024-10-01". The start-up check and the sorting of old files
// depend on this.
std::string date_text(std::time_t when) {
    std::tm local = platform::local_time(when);
    return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// Decides where an unbraced $NAME ends; the hyphen counts as part of the name.
bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "DEBUG";
        case LogLevel::info:
            return "INFO";
        case LogLevel::warning:
            return "WARNING";
        case LogLevel::error:
            return "ERROR";
        case LogLevel::critical:
            return "CRITICAL";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "INFO";
}

// Compares against level_name itself, so the two directions cannot drift apart; a new level has to
// be added to this list as well as to the switch.
std::optional<LogLevel> level_from_name(std::string_view name) {
    for (LogLevel level : {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error,
                           LogLevel::critical}) {
        if (name == level_name(level)) return level;
    }
    return std::nullopt;
}

// ---- file output -------------------------------------------------------------

RotatingFileHandler::RotatingFileHandler(std::string folder, LogLevel threshold,
                                         long long clear_days, Clock clock)
    : LogHandler(threshold),
      folder_(std::move(folder)),
      path_(path_to_utf8(path_from_utf8(folder_) / "updater.log")),
      clear_days_(clear_days),
      clock_(or_system_clock(std::move(clock))) {
    // A missing file is the normal first run: the error code is set and the age check is skipped.
    std::error_code ec;
    auto modified = fs::last_write_time(path_from_utf8(path_), ec);
    if (!ec) {
        // The file clock may have another epoch than the system clock, so the time is carried over
        // as an offset from now: a file changed 26 hours ago by the file clock becomes 26 hours
        // before the system clock's now.
        auto modified_system = std::chrono::time_point_cast<SystemClock::duration>(
            modified - fs::file_time_type::clock::now() + SystemClock::now());
        auto modified_t = SystemClock::to_time_t(modified_system);
        auto today = date_text(SystemClock::to_time_t(clock_()));
        auto modified_day = date_text(modified_t);
        // The old file is named after the day of its last change, not after yesterday. A file last
        // written on the 3rd and found on the 7th gets the suffix of the 3rd.
        if (modified_day < today) rotate(modified_day);
    }
    // A rotation has already opened the new file; this covers the start without one. A failure in
    // either place throws out of the constructor, and logger() then runs without a log file.
    if (!file_) open_file();
    compute_next_midnight();
}

RotatingFileHandler::~RotatingFileHandler() = default;

bool RotatingFileHandler::try_open_file() {
    file_.reset(platform::open_for_append_no_follow(path_));
    if (!file_) return false;
    // Unbuffered: each record reaches the file in one write, so processes that share the file
    // never interleave within a record.
    std::setvbuf(file_.get(), nullptr, _IONBF, 0);
    return true;
}

void RotatingFileHandler::open_file() {
    if (!try_open_file()) {
        throw KorvaneError(fmt::format("cannot open log file '{}': {}", path_,
                                       std::generic_category().message(errno)));
    }
}

// Next local midnight, found by zeroing the time and adding one to the day. On the 31st this
// passes day 32 to from_local_time, which has to carry it into the next month.
void RotatingFileHandler::compute_next_midnight() {
    std::tm local = platform::local_time(SystemClock::to_time_t(clock_()));
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_mday += 1;
    next_midnight_ = SystemClock::from_time_t(platform::from_local_time(local));
}

void RotatingFileHandler::rotate(const std::string& dated_suffix) {
    file_.reset();
    std::error_code ec;
    const std::string dated = path_ + "." + dated_suffix;
    fs::remove(path_from_utf8(dated), ec);
    fs::rename(path_from_utf8(path_), path_from_utf8(dated), ec);
    delete_old_files();
    open_file();
}

// Keeps the newest clear_days_ dated files, counted by file and not by age; zero keeps them all.
// The current updater.log does not match the pattern and is never a candidate.
void RotatingFileHandler::delete_old_files() {
    if (clear_days_ <= 0) return;
    static const std::regex dated_name(R"(^updater\.log\.\d{4}-\d{2}-\d{2}(\.\w+)?$)");
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path_from_utf8(folder_), ec)) {
        std::string name = path_to_utf8(entry.path().filename());
        if (std::regex_match(name, dated_name)) names.push_back(name);
    }
    // Name order is date order here, so the oldest files come first. With four dated files and
    // clear_days_ of 2, the loop removes indexes 0 and 1 and stops at 2, since 2 + 2 is not below
    // 4.
    std::sort(names.begin(), names.end());
    if (names.size() <= static_cast<size_t>(clear_days_)) return;
    for (size_t i = 0; i + static_cast<size_t>(clear_days_) < names.size(); ++i) {
        fs::remove(path_from_utf8(folder_) / path_from_utf8(names[i]), ec);
    }
}

void RotatingFileHandler::emit(std::string_view record) {
    // Held through rotation and writing, so no thread can write to a file that another is closing
    // or renaming.
    std::lock_guard lock(mutex_);
    auto now = clock_();
    // Twelve hours before the due midnight is noon of the day that ended, far enough from both
    // ends that a clock change of an hour cannot shift the date. If midnight of 2 May was due and
    // the first record comes on 4 May, the file is still named for 1 May.
    if (now >= next_midnight_) {
        // The dated name is the day that ended at the midnight that fell due.
        auto ended_day = SystemClock::to_time_t(next_midnight_ - std::chrono::hours(12));
        try {
            rotate(date_text(ended_day));
        } catch (...) {
            // A rotation that fails (another process holds the file) keeps logging going.
            if (!file_) try_open_file();
        }
        // Runs after a failed rotation too, so the next attempt waits for the following midnight
        // instead of being repeated at each record.
        compute_next_midnight();
    }
    // With neither a rotated nor a reopened file, the record is dropped and the caller sees no
    // error.
    if (!file_) return;
    std::string text;
    text.reserve(record.size() + 8);
    // Inner line breaks are converted as well as the last one: "a\nb" is written as "a\r\nb\r\n".
    // The text is complete before the single fwrite, which keeps a multi-line record together.
    for (char c : record) {
        if (c == '\n') text += '\r';
        text += c;
    }
    text += "\r\n";
    std::fwrite(text.data(), 1, text.size(), file_.get());
    std::fflush(file_.get());
}

// ---- console output ---------------------------------------------------------

void StdoutRedirectHandler::emit(std::string_view record) {
    std::lock_guard lock(mutex_);
    // The line break is joined to the record first, so both go out in one call.
    std::string text(record);
    text += '\n';
    platform::write_stdout(text);  // a closed or missing output drops the record here only
}

// ---- logger -----------------------------------------------------------------

Logger::Logger(Clock clock) : clock_(or_system_clock(std::move(clock))) {}

void Logger::add_handler(std::unique_ptr<LogHandler> handler) {
    handlers_.push_back(std::move(handler));
}

// Destroys the handlers, which closes the log file the rotating one holds.
void Logger::clear_handlers() { handlers_.clear(); }

std::string Logger::format_record(LogLevel level, std::string_view message,
                                  std::exception_ptr failure) const {
    auto now = clock_();
    auto seconds = SystemClock::to_time_t(now);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                      now - SystemClock::from_time_t(seconds))
                      .count();
    // to_time_t may round up instead of truncating, which would make the remainder negative: 10.6
    // seconds taken as 11 gives -400. The clamp keeps the three-digit field well formed.
    if (millis < 0) millis = 0;
    std::tm local = platform::local_time(seconds);
    std::string text =
        fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03}] [{}] {}", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                    millis, level_name(level), message);
    // The trace joins the same record, so each handler writes message and trace under one lock.
    if (failure) text += "\n" + format_trace(failure);
    return text;
}

// A record passes two gates: the logger's level, then each handler's threshold. At level debug, a
// debug record reaches the file but not the console, whose threshold is info. Formatting happens
// once, so all outputs show the same time stamp.
void Logger::log(LogLevel level, std::string_view message, std::exception_ptr failure) {
    if (level < level_ || handlers_.empty()) return;
    const std::string record = format_record(level, message, failure);
    for (auto& handler : handlers_) {
        if (level >= handler->threshold()) handler->emit(record);
    }
}

// Created at first use, so code that logs during static initialisation still finds a constructed
// logger.
Logger& updater_log() {
    static Logger instance;
    return instance;
}

// ---- folder expansion ---------------------------------------------------------

std::string expand_log_path(const std::string& path) {
    std::string text = path;
    // "~" or "~name" up to the first separator.
    if (!text.empty() && text[0] == '~') {
        size_t end = 1;
        while (end < text.size() && !is_separator(text[end])) ++end;
        if (auto profile = platform::user_profile_folder()) {
            std::string home = *profile;
            if (end > 1) {
                home = path_to_utf8(path_from_utf8(home).parent_path()) + path_separator +
                       text.substr(1, end - 1);
            }
            text = home + text.substr(end);
        }
    }

    std::string out;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        char c = text[i];
        if (c == '\'') {
            size_t close = text.find('\'', i + 1);
            if (close == std::string::npos) {
                out += text.substr(i);
                break;
            }
            out += text.substr(i, close - i + 1);
            i = close + 1;
        } else if (c == '%') {
            if (i + 1 < n && text[i + 1] == '%') {
                out += '%';
                i += 2;
                continue;
            }
            size_t close = text.find('%', i + 1);
            if (close == std::string::npos) {
                out += text.substr(i);
                break;
            }
            std::string name = text.substr(i + 1, close - i - 1);
            auto value = platform::get_environment_variable(name);
            out += value ? *value : "%" + name + "%";
            i = close + 1;
        } else if (c == '$') {
            if (i + 1 < n && text[i + 1] == '$') {
                out += '$';
                i += 2;
            } else if (i + 1 < n && text[i + 1] == '{') {
                size_t close = text.find('}', i + 2);
                if (close == std::string::npos) {
                    out += text.substr(i);
                    break;
                }
                std::string name = text.substr(i + 2, close - i - 2);
                auto value = platform::get_environment_variable(name);
                out += value ? *value : "${" + name + "}";
                i = close + 1;
            } else {
                size_t end = i + 1;
                while (end < n && is_name_char(text[end])) ++end;
                std::string name = text.substr(i + 1, end - i - 1);
                if (name.empty()) {
                    out += '$';
                    i += 1;
                    continue;
                }
                auto value = platform::get_environment_variable(name);
                out += value ? *value : "$" + name;
                i = end;
            }
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::string normalize_log_path(const std::string& path) {
    const char sep = path_separator;
    std::string prefix;
    size_t start = 0;
    // A drive letter stays at the front.
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
        prefix = path.substr(0, 2);
        start = 2;
    }
    bool absolute = start < path.size() && is_separator(path[start]);
    if (absolute) prefix += sep;
    std::vector<std::string> parts;
    std::string current;
    auto flush = [&] {
        if (current.empty() || current == ".") {
        } else if (current == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back("..");
            }
        } else {
            parts.push_back(current);
        }
        current.clear();
    };
    for (size_t i = start; i < path.size(); ++i) {
        if (is_separator(path[i])) {
            flush();
        } else {
            current += path[i];
        }
    }
    flush();
    std::string out = prefix;
    // A relative folder whose first remaining component reads like a drive ("x/../C:logs") keeps
    // a "." in front, so that it is not taken for a folder on drive C: afterwards.
    if (prefix.empty() && !parts.empty() && parts[0].size() >= 2 && parts[0][1] == ':' &&
        std::isalpha(static_cast<unsigned char>(parts[0][0]))) {
        out = std::string(".") + sep;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    if (out.empty()) out = ".";
    return out;
}

// ---- set-up -------------------------------------------------------------------

namespace {

// Makes `folder` with its parents; false when this user may not write there.
bool usable_log_folder(const std::string& folder) {
    std::error_code ec;
    // The error is not examined here: only missing rights lead to the fallback folder, while other
    // trouble surfaces when the log file is opened.
    fs::create_directories(path_from_utf8(folder), ec);
    return !refused_for_rights(folder);
}

}  // namespace

Logger& logger(const std::vector<std::string>& args, bool with_console, Clock clock) {
    EarlyLoggingArguments early = parse_early_logging_arguments(args);

    Json logs = Json::object();
    try {
        if (auto config = read_json_file("updater.json")) {
            if (config->is_object()) {
                auto it = config->find("logs");
                if (it != config->end() && it->is_object()) logs = *it;
            }
        }
    } catch (...) {
        // An unreadable configuration counts as absent here.
    }

    long long clear_days = DEFAULT_LOGS_CLEAR_DAYS;
    std::optional<long long> cli_days;
    if (early.logs_clear) cli_days = parse_non_negative(*early.logs_clear);
    if (cli_days) {
        clear_days = *cli_days;
    } else if (auto it = logs.find("clear_days"); it != logs.end()) {
        auto days = to_integer(*it);
        if (days && *days >= 0) clear_days = *days;
    }

    std::string folder;
    if (early.logs_dir) {
        folder = normalize_log_path(expand_log_path(*early.logs_dir));
        if (!path_from_utf8(folder).is_absolute()) {
            folder = path_to_utf8(path_from_utf8(about::work_directory()) / path_from_utf8(folder));
        }
    } else {
        std::string configured = DEFAULT_LOGS_DIR;
        if (auto it = logs.find("path"); it != logs.end() && it->is_string()) {
            configured = it->get<std::string>();
        }
        std::string expanded = expand_log_path(configured);
        std::string joined =
            path_from_utf8(expanded).is_absolute() || (expanded.size() >= 2 && expanded[1] == ':')
                ? expanded
                : about::work_directory() + path_separator + expanded;
        folder = normalize_log_path(expand_log_path(joined));
    }

    std::optional<std::string> configured_level;
    if (auto it = logs.find("level"); it != logs.end() && it->is_string()) {
        configured_level = it->get<std::string>();
    }
    std::string level_text = normalize_log_level(early.logs_level, "");
    if (level_text.empty()) level_text = normalize_log_level(configured_level);
    LogLevel level = level_from_name(level_text).value_or(LogLevel::info);

    // A folder this user cannot write (an updater installed where only administrators write)
    // gives way to the installation's per-user state folder, so that the run still has a log.
    std::optional<std::string> refused_folder;
    if (!usable_log_folder(folder)) {
        try {
            std::string fallback = path_to_utf8(path_from_utf8(own_state_directory()) / "logs");
            std::error_code ec;
            fs::create_directories(path_from_utf8(fallback), ec);
            if (platform::directory_is_writable(fallback)) {
                refused_folder = folder;
                folder = std::move(fallback);
            }
        } catch (const StateFolderRefused& refused) {
            // Not the log's place either; the run's own check of the folder ends it.
            platform::write_stderr(fmt::format("updater: {}\n", refused.what()));
        } catch (const std::exception&) {
            // No per-user folder either: the folder as resolved, which reports its own failure.
        }
    }

    Logger& log = updater_log();
    platform::held_file_note = [](const std::string& line) { updater_log().debug(line); };
    log.clear_handlers();
    log.set_level(level);
    try {
        log.add_handler(std::make_unique<RotatingFileHandler>(folder, level, clear_days, clock));
        if (refused_folder) {
            log.warning(
                fmt::format("The log folder '{}' cannot be written; the log is kept in '{}'",
                            *refused_folder, folder));
        }
    } catch (const std::exception& failure) {
        // No log exists to report this; standard error, which a parent may read, says it once
        // and the run goes on without a log file.
        platform::write_stderr(
            fmt::format("updater: cannot open the log file in '{}': {}; this run writes no log\n",
                        folder, failure.what()));
    }
    if (with_console) log.add_handler(std::make_unique<StdoutRedirectHandler>());
    return log;
}

}  // namespace korvane
