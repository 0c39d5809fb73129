// Feeds arbitrary bytes to the manifest reader as an update check meets them: the bytes become a
// JSON value within the manifest's bounds, no value, or a ConfigReadError; the value is then
// shown in the log and its entries for an executable and its archive read by the update check's
// own entry reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/json_text.h"
#include "formats/manifest_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<korvane::Json> manifest;
    try {
        manifest = korvane::parse_bounded_json_bytes(
            std::string_view(reinterpret_cast<const char*>(data), size), "manifest.json",
            korvane::manifest_read_limits);
    } catch (const korvane::ConfigReadError&) {
        return 0;
    }
    if (!manifest) return 0;
    (void)korvane::json_text(*manifest);
    for (const char* name : {"app.exe", "app.zip"}) {
        (void)korvane::read_manifest_entry(*manifest, name);
    }
    return 0;
}
