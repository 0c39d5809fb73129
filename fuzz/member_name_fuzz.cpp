// Feeds arbitrary archive member names to the guard: whatever it returns must join below the
// extraction directory on every platform, so it may hold no root, no drive, and no empty, "."
// or ".." component.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "formats/zip_archive.h"

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool names_a_drive(const std::string& component) {
    return component.size() >= 2 && component[1] == ':' &&
           std::isalpha(static_cast<unsigned char>(component[0]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    const std::string safe = korvane::safe_member_path(name);
    if (safe.empty()) return 0;
    if (names_a_drive(safe)) std::abort();
    std::string component;
    for (std::size_t i = 0; i <= safe.size(); ++i) {
        if (i == safe.size() || is_separator(safe[i])) {
            if (component.empty() || component == "." || component == "..") std::abort();
            component.clear();
        } else {
            component += safe[i];
        }
    }
    // Asking again changes nothing: the result is already in its final form.
    if (korvane::safe_member_path(safe) != safe) std::abort();
    return 0;
}
