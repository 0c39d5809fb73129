// The archive member-name guard.
#include "formats/zip_archive.h"

#include <cctype>
#include <filesystem>

namespace korvane {

namespace fs = std::filesystem;

std::string safe_member_path(const std::string& name) {
    std::string rest = name;
    if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
        rest = rest.substr(2);
    }
    std::string out;
    std::string part;
    auto flush = [&] {
        if (!part.empty() && part != "." && part != "..") {
            if (!out.empty()) out += static_cast<char>(fs::path::preferred_separator);
            out += part;
        }
        part.clear();
    };
    for (char c : rest) {
        if (c == '/' || c == '\\') {
            flush();
        } else {
            part += c;
        }
    }
    flush();
    return out;
}

}  // namespace korvane
