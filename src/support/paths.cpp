// Path helpers.
#include "support/paths.h"

#include <fstream>
#include <sstream>

#include "support/errors.h"

namespace korvane {

// Treats paths as text: apart from read_file_bytes nothing here opens or looks up a file, so the
// paths need not exist. base_name and directory_part cut at the same last separator, so "a/b"
// gives "b" and "a".
std::string absolute_path(const fs::path& path, const fs::path& base) {
    fs::path full = path.is_absolute() ? path : base / path;
    std::string text = path_to_utf8(full.lexically_normal());
    // lexically_normal keeps a trailing separator. A lone "/" and a drive root such as "C:\" keep
    // theirs, because "C:" alone means the current directory on that drive.
    while (text.size() > 1 && (text.back() == '/' || text.back() == '\\') &&
           !(text.size() == 3 && text[1] == ':')) {
        text.pop_back();
    }
    return text;
}

std::string base_name(const std::string& path) {
    auto pos = path.find_last_of("\\/");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string directory_part(const std::string& path) {
    auto pos = path.find_last_of("\\/");
    // A name directly under the root, such as "/x", gives an empty text too, so callers cannot
    // tell it from a name without a separator.
    return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

std::string read_file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw KorvaneError("cannot open file '" + path_to_utf8(path) + "'");
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // An empty file sets the fail state on buffer and not on in, so it gives an empty text and no
    // error.
    if (in.bad()) throw KorvaneError("cannot read file '" + path_to_utf8(path) + "'");
    return buffer.str();
}

}  // namespace korvane
