// Fixed file versions as text.
#include "formats/file_version.h"

#include <fmt/format.h>

namespace korvane {

FileVersion parse_file_version(std::string_view text) {
    FileVersion version{};
    std::size_t part = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view digits = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Tested before the part is stored, which keeps the index below inside the array.
        if (part == version.size()) {
            throw KorvaneError(fmt::format("'{}' has more than four parts", text));
        }
        // Five digits give at most 99999, so the sum below cannot overflow.
        if (digits.empty() || digits.size() > 5) {
            throw KorvaneError(fmt::format("'{}' is not a number of at most 65535", digits));
        }
        unsigned value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') {
                throw KorvaneError(fmt::format("'{}' is not a decimal number", digits));
            }
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 65535) throw KorvaneError(fmt::format("'{}' is more than 65535", digits));
        version[part++] = static_cast<std::uint16_t>(value);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (part != version.size()) {
        throw KorvaneError(fmt::format("'{}' has {} parts, not four", text, part));
    }
    return version;
}

bool is_newer_version(const FileVersion& candidate, const FileVersion& installed) {
    return candidate > installed;
}

}  // namespace korvane
