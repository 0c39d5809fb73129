// Log handlers for tests: one that keeps every record for the test to look at, and one that
// writes every record to standard error so that a death test can match what was logged.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger.h"
#include "platform/console.h"

namespace korvane::testing {

// Keeps every record in `records`, which the test owns. With `mutex`, records are appended under
// it (the update logs from more than one thread); with `hook`, the hook sees each record as it is
// logged, on the logging thread.
class CapturingHandler : public LogHandler {
  public:
    explicit CapturingHandler(std::vector<std::string>& records, std::mutex* mutex = nullptr,
                              const std::function<void(const std::string&)>* hook = nullptr)
        : LogHandler(LogLevel::debug), records_(records), mutex_(mutex), hook_(hook) {}
    void emit(std::string_view record) override {
        if (mutex_) {
            std::lock_guard lock(*mutex_);
            records_.emplace_back(record);
        } else {
            records_.emplace_back(record);
        }
        if (hook_ && *hook_) (*hook_)(std::string(record));
    }

  private:
    std::vector<std::string>& records_;
    std::mutex* mutex_;
    const std::function<void(const std::string&)>* hook_;
};

// Writes every record to standard error, flushed, one line each.
class StderrHandler : public LogHandler {
  public:
    StderrHandler() : LogHandler(LogLevel::debug) {}
    void emit(std::string_view record) override {
        // Unbuffered and untranslated: the record and its "\n" exactly, on every system.
        platform::write_stderr(std::string(record) + "\n");
    }
};

}  // namespace korvane::testing
