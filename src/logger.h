// The logger `updater`: a midnight-rotating UTF-8 file and the console echo of INFO and above.
#pragma once

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/unique_handle.h"

KORVANE_REGISTER_DELETER(std::FILE, std::fclose)

namespace korvane {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL".
const char* level_name(LogLevel level);

// Parses one of the five level names (upper case only).
std::optional<LogLevel> level_from_name(std::string_view name);

using Clock = std::function<std::chrono::system_clock::time_point()>;

// One output of the logger; writes whole records under a lock of its own.
class LogHandler {
  public:
    explicit LogHandler(LogLevel threshold) : threshold_(threshold) {}
    virtual ~LogHandler() = default;
    LogLevel threshold() const { return threshold_; }
    // Writes one formatted record (lines separated by "\n", no final line break).
    virtual void emit(std::string_view record) = 0;

  private:
    LogLevel threshold_;
};

// updater.log in the log folder: appended, flushed per record, CR LF line ends, rotated at the
// first record after local midnight and, at start, when the file was last changed before today.
class RotatingFileHandler : public LogHandler {
  public:
    RotatingFileHandler(std::string folder, LogLevel threshold, long long clear_days,
                        Clock clock = {});
    ~RotatingFileHandler() override;
    void emit(std::string_view record) override;

  private:
    // Opens updater.log for appending, unbuffered; false when it cannot be opened.
    bool try_open_file();
    // try_open_file, throwing KorvaneError when it fails.
    void open_file();
    void rotate(const std::string& dated_suffix);
    void delete_old_files();
    void compute_next_midnight();

    std::mutex mutex_;
    std::string folder_;
    std::string path_;
    long long clear_days_;
    Clock clock_;
    UniquePtr<std::FILE> file_;
    std::chrono::system_clock::time_point next_midnight_;
};

// The console output: INFO and above on standard output, nothing when there is none.
class StdoutRedirectHandler : public LogHandler {
  public:
    StdoutRedirectHandler() : LogHandler(LogLevel::info) {}
    void emit(std::string_view record) override;

  private:
    std::mutex mutex_;
};

class Logger {
  public:
    explicit Logger(Clock clock = {});

    void set_level(LogLevel level) { level_ = level; }
    LogLevel level() const { return level_; }
    // Whether a record of `level` is written anywhere: a costly message is made only then.
    bool logs(LogLevel level) const { return level >= level_ && !handlers_.empty(); }
    void add_handler(std::unique_ptr<LogHandler> handler);
    void clear_handlers();

    // Logs `message`; with `failure`, the record continues with the failure's trace.
    void log(LogLevel level, std::string_view message, std::exception_ptr failure = nullptr);
    void debug(std::string_view message) { log(LogLevel::debug, message); }
    void info(std::string_view message) { log(LogLevel::info, message); }
    void warning(std::string_view message, std::exception_ptr failure = nullptr) {
        log(LogLevel::warning, message, failure);
    }
    void error(std::string_view message, std::exception_ptr failure = nullptr) {
        log(LogLevel::error, message, failure);
    }
    void critical(std::string_view message, std::exception_ptr failure = nullptr) {
        log(LogLevel::critical, message, failure);
    }

  private:
    std::string format_record(LogLevel level, std::string_view message,
                              std::exception_ptr failure) const;

    LogLevel level_ = LogLevel::debug;
    Clock clock_;
    std::vector<std::unique_ptr<LogHandler>> handlers_;
};

// The shared logger `updater` through which every unit logs. Without set-up it has no outputs.
Logger& updater_log();

// The set-up, run once first thing at start: resolves level, folder and retention from the
// early parse of `args` (the arguments after the program path) and updater.json in the working
// directory, and gives the logger its file output and, when `with_console`, its console output.
Logger& logger(const std::vector<std::string>& args, bool with_console, Clock clock = {});

// Expansion and normalisation of a log folder path: "~", %NAME%, ${NAME}, $NAME, then native
// separators with "." and ".." folded.
std::string expand_log_path(const std::string& path);
std::string normalize_log_path(const std::string& path);

}  // namespace korvane
