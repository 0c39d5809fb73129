// A small option parser with the conduct of the command lines here: long options only, unique
// prefixes, "--opt=value", last repetition wins, unknown arguments ignored, no help option.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/errors.h"

namespace korvane {

// A refused command line; the text is the parser's message ("argument --cmd: expected one
// argument").
class ArgumentError : public KorvaneError {
  public:
    using KorvaneError::KorvaneError;
};

struct OptionSpec {
    std::string name;          // "--logs-level"
    bool takes_value = false;  // flags take none
    std::string metavar;       // shown in the usage line for options with a value
    // Converts and checks the value; throws ArgumentError with the validator's own text.
    std::function<std::string(const std::string&)> convert;
};

struct ParsedOptions {
    std::map<std::string, std::string> values;  // option name -> last value ("" for flags)
    bool has(const std::string& name) const { return values.count(name) != 0; }
    std::optional<std::string> get(const std::string& name) const;
};

class OptionParser {
  public:
    OptionParser(std::vector<OptionSpec> options, std::vector<std::string> exclusive_pair = {});

    // Parses `args` (without the program path). Throws ArgumentError.
    ParsedOptions parse(const std::vector<std::string>& args) const;

    // "usage: {prog} [--check | --upgrade] [--cmd CMD] ..."
    std::string usage(const std::string& prog) const;

  private:
    const OptionSpec* find_exact(const std::string& name) const;
    // Resolves an argument that looks like an option; nullptr for an unknown one.
    const OptionSpec* resolve(const std::string& arg,
                              std::optional<std::string>& explicit_value) const;

    std::vector<OptionSpec> options_;
    std::vector<std::string> exclusive_;
};

// The parser's report for a refused command line: usage line and "{prog}: error: {message}".
std::string format_parser_error(const OptionParser& parser, const std::string& prog,
                                const std::string& message);

}  // namespace korvane
