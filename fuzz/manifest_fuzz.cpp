// Feeds arbitrary bytes to the manifest reader as an update check meets them: the bytes become a
// JSON value, no value, or a ConfigReadError; the value is then shown in the log and searched for
// the entries of an executable and its archive, with their version and signature as text, as
// the update check takes them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "configs.h"
#include "sys_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<korvane::Json> manifest;
    try {
        // The manifest reader's bounds: its size cap, and the nesting depth it allows.
        manifest = korvane::parse_bounded_json_bytes(
            std::string_view(reinterpret_cast<const char*>(data), size), "manifest.json",
            {korvane::manifest_max_bytes, 64});
    } catch (const korvane::ConfigReadError&) {
        return 0;
    }
    if (!manifest) return 0;
    (void)manifest->dump(-1, ' ', false, korvane::Json::error_handler_t::replace);
    if (!manifest->is_object()) return 0;
    for (const char* name : {"app.exe", "app.zip"}) {
        const auto entry = manifest->find(name);
        if (entry == manifest->end() || !entry->is_object()) continue;
        for (const char* key : {"version", "signature"}) {
            if (auto it = entry->find(key); it != entry->end() && !it->is_null()) {
                (void)(it->is_string()
                           ? it->get<std::string>()
                           : it->dump(-1, ' ', false, korvane::Json::error_handler_t::replace));
            }
        }
    }
    return 0;
}
