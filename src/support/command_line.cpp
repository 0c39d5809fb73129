// The option parser.
#include "support/command_line.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvane {
namespace {

// Turns an argument list into a map from option name to last value. parse walks the arguments
// once, asks resolve which option each one means, refuses two different members of the exclusive
// list, takes a value from after "=" or from the next argument, and stores it after conversion. An
// argument that matches no option is skipped, while misuse of a known one throws ArgumentError.
// usage and format_parser_error build the report for such a refusal from the same option table.
bool looks_like_negative_number(const std::string& arg) {
    if (arg.size() < 2 || arg[0] != '-') return false;
    size_t i = 1;
    // Set by a digit on either side of the point, so "-5", "-.5" and "-5." pass, while "-." and
    // "-1e3" do not.
    bool digits = false;
    while (i < arg.size() && std::isdigit(static_cast<unsigned char>(arg[i]))) {
        ++i;
        digits = true;
    }
    if (i < arg.size() && arg[i] == '.') {
        ++i;
        while (i < arg.size() && std::isdigit(static_cast<unsigned char>(arg[i]))) {
            ++i;
            digits = true;
        }
    }
    return digits && i == arg.size();
}

}  // namespace

std::optional<std::string> ParsedOptions::get(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

OptionParser::OptionParser(std::vector<OptionSpec> options, std::vector<std::string> exclusive_pair)
    : options_(std::move(options)), exclusive_(std::move(exclusive_pair)) {}

const OptionSpec* OptionParser::find_exact(const std::string& name) const {
    for (const auto& option : options_) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

// Tries the whole argument, then the part before "=", then a unique prefix. With --check and --cmd
// registered, "--ch" finds --check and "--c" throws as ambiguous. The result points into options_,
// so it is good only as long as the parser lives.
const OptionSpec* OptionParser::resolve(const std::string& arg,
                                        std::optional<std::string>& explicit_value) const {
    explicit_value.reset();
    if (const OptionSpec* exact = find_exact(arg)) return exact;
    std::string name = arg;
    auto eq = arg.find('=');
    if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        if (const OptionSpec* exact = find_exact(name)) {
            // The split is at the first "=", so "--cmd=a=b" gives "a=b". "--cmd=" gives an empty
            // value that still counts as given.
            explicit_value = arg.substr(eq + 1);
            return exact;
        }
    }
    if (arg.rfind("--", 0) != 0) return nullptr;
    std::vector<const OptionSpec*> matches;
    for (const auto& option : options_) {
        if (option.name.rfind(name, 0) == 0) matches.push_back(&option);
    }
    if (matches.size() > 1) {
        std::string names;
        for (const auto* match : matches) {
            if (!names.empty()) names += ", ";
            names += match->name;
        }
        throw ArgumentError(fmt::format("ambiguous option: {} could match {}", arg, names));
    }
    if (matches.size() == 1) {
        if (eq != std::string::npos) explicit_value = arg.substr(eq + 1);
        return matches.front();
    }
    return nullptr;
}

ParsedOptions OptionParser::parse(const std::vector<std::string>& args) const {
    // Classify first, as an option or a plain argument: an option-like argument is one that
    // starts with "-" and is neither "-" alone, a negative number nor a text holding a blank.
    auto is_option_like = [](const std::string& arg) {
        if (arg.empty() || arg[0] != '-' || arg == "-") return false;
        if (looks_like_negative_number(arg)) return false;
        return arg.find(' ') == std::string::npos;
    };

    ParsedOptions result;
    std::string seen_exclusive;
    bool only_plain = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (only_plain) continue;
        if (arg == "--") {
            only_plain = true;
            continue;
        }
        std::optional<std::string> explicit_value;
        const OptionSpec* option = nullptr;
        // The other two tests let in what is_option_like refuses because of a blank: "--cmd=a b"
        // holds a space but is still an option with its value.
        if (find_exact(arg) || is_option_like(arg) ||
            (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos)) {
            option = resolve(arg, explicit_value);
        }
        if (!option) continue;  // unknown arguments are left alone

        if (std::find(exclusive_.begin(), exclusive_.end(), option->name) != exclusive_.end()) {
            // Repeating the same member is allowed; a different one conflicts, wherever it stands
            // in the list.
            if (!seen_exclusive.empty() && seen_exclusive != option->name) {
                throw ArgumentError(fmt::format("argument {}: not allowed with argument {}",
                                                option->name, seen_exclusive));
            }
            seen_exclusive = option->name;
        }

        std::string value;
        if (!option->takes_value) {
            if (explicit_value) {
                throw ArgumentError(fmt::format("argument {}: ignored explicit argument '{}'",
                                                option->name, *explicit_value));
            }
        } else if (explicit_value) {
            value = *explicit_value;
        } else {
            // "--cmd -5" takes -5, since a negative number is not option-like, but "--cmd --x"
            // throws; such a value has to be written as "--cmd=--x".
            if (i + 1 >= args.size() || is_option_like(args[i + 1]) || args[i + 1] == "--") {
                throw ArgumentError(
                    fmt::format("argument {}: expected one argument", option->name));
            }
            // Moving i on keeps the value from being examined as an argument of its own in the
            // next round.
            value = args[++i];
        }
        // A flag with a converter passes it the empty text. An ArgumentError from the converter
        // gets the option's name put in front; other exceptions leave parse unchanged.
        if (option->convert) {
            try {
                value = option->convert(value);
            } catch (const ArgumentError& e) {
                throw ArgumentError(fmt::format("argument {}: {}", option->name, e.what()));
            }
        }
        result.values[option->name] = value;
    }
    return result;
}

std::string OptionParser::usage(const std::string& prog) const {
    std::string text = "usage: " + prog;
    bool group_written = false;
    for (const auto& option : options_) {
        bool exclusive =
            std::find(exclusive_.begin(), exclusive_.end(), option.name) != exclusive_.end();
        if (exclusive) {
            // The whole exclusive list is written at the place of its first member in options_, so
            // later members add nothing.
            if (group_written) continue;
            group_written = true;
            std::string group;
            for (const auto& name : exclusive_) group += (group.empty() ? "" : " | ") + name;
            text += " [" + group + "]";
            continue;
        }
        text += " [" + option.name;
        if (option.takes_value) text += " " + option.metavar;
        text += "]";
    }
    return text;
}

std::string format_parser_error(const OptionParser& parser, const std::string& prog,
                                const std::string& message) {
    return parser.usage(prog) + "\n" + prog + ": error: " + message + "\n";
}

}  // namespace korvane
