// Formats failure chains for the log.
#include "support/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

namespace korvane {

// Builds chains of failures and turns them into text. throw_with_context makes a link by nesting
// the exception being handled in a new KorvaneError. format_trace and failure_summary rethrow the
// stored pointer to reach the object, then follow the causes by recursion, one
// std::rethrow_if_nested for each link. The first collects a line per failure and prints them in
// reverse, the second joins the texts in the order found.
void throw_with_context(const std::string& message) {
    std::throw_with_nested(KorvaneError(message));
}

std::string exception_kind(const std::exception& failure) {
    const char* mangled = typeid(failure).name();
    int status = 0;
    // __cxa_demangle returns memory from malloc, hence std::free as the deleter. When demangling
    // fails, the mangled name is used as it is.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
    // std::throw_with_nested wraps the thrown type; the trace names the type itself.
    const std::string wrapper = "std::_Nested_exception<";
    if (name.rfind(wrapper, 0) == 0 && name.back() == '>') {
        // "std::_Nested_exception<korvane::KorvaneError>" becomes "korvane::KorvaneError" here and
        // "KorvaneError" after the next step.
        name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    }
    if (name.rfind("korvane::", 0) == 0) name.erase(0, 9);
    return name;
}

namespace {

void collect(const std::exception& failure, std::vector<std::string>& lines) {
    lines.push_back(exception_kind(failure) + ": " + failure.what());
    try {
        // Returns without throwing when failure is not a nested type, which ends the recursion. A
        // cause outside std::exception has no text to ask for, so the chain ends there with a
        // fixed line.
        std::rethrow_if_nested(failure);
    } catch (const std::exception& cause) {
        collect(cause, lines);
    } catch (...) {
        lines.emplace_back("unknown failure");
    }
}

void collect_texts(const std::exception& failure, std::string& text) {
    if (!text.empty()) text += ": ";
    text += failure.what();
    try {
        std::rethrow_if_nested(failure);
    } catch (const std::exception& cause) {
        collect_texts(cause, text);
    } catch (...) {
        text += ": unknown failure";
    }
}

}  // namespace

std::string failure_summary(std::exception_ptr failure) {
    if (!failure) return "no failure recorded";
    std::string text;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        collect_texts(e, text);
    } catch (...) {
        text = "unknown failure";
    }
    return text;
}

std::string format_trace(std::exception_ptr failure) {
    if (!failure) return "Traceback: no failure recorded";
    std::vector<std::string> chain;  // outermost first
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        collect(e, chain);
    } catch (...) {
        chain.emplace_back("unknown failure");
    }
    // Printed innermost first, as the failures happened.
    std::string text = "Traceback (most recent failure last):";
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (it != chain.rbegin()) text += "\nThe above failure caused:";
        text += "\n  " + *it;
    }
    return text;
}

}  // namespace korvane
