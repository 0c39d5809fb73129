// The program's error type and the rendering of a failure's trace for the log.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace korvane {

// Base of every failure the program raises itself. Messages say what was being done and to what.
class KorvaneError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Base of a cancellation: every catch-all lets it pass on unchanged, to the one caller that
// settles it.
class Cancellation : public KorvaneError {
  public:
    using KorvaneError::KorvaneError;
};

// Raises KorvaneError with `message`, nesting the exception being handled (if any) as its cause.
[[noreturn]] void throw_with_context(const std::string& message);

// Renders a failure for a record "with trace": the line "Traceback (most recent failure last):",
// then the chain of nested causes, innermost first, each as "  <kind>: <text>", separated by
// "The above failure caused:".
std::string format_trace(std::exception_ptr failure);

// The texts of a failure and its nested causes, outermost first, joined by ": ", for a message
// of one line.
std::string failure_summary(std::exception_ptr failure);

// The demangled type name of an exception, for traces.
std::string exception_kind(const std::exception& failure);

}  // namespace korvane
