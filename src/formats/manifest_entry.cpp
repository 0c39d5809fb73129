// The entries of manifest.json for one published file.
#include "formats/manifest_entry.h"

namespace korvane {
namespace {

// A missing key and an explicit null both give no value; anything else passes through json_text,
// so the number 2 comes out as the text "2" and an empty text stays a present, empty value.
std::optional<std::string> text_member(const Json& entry, const char* key) {
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return std::nullopt;
    return json_text(*it);
}

}  // namespace

std::optional<ManifestEntry> read_manifest_entry(const Json& manifest, const std::string& name) {
    if (!manifest.is_object()) return std::nullopt;
    const auto entry = manifest.find(name);
    if (entry == manifest.end() || !entry->is_object()) return std::nullopt;
    return ManifestEntry{text_member(*entry, "version"), text_member(*entry, "signature")};
}

}  // namespace korvane
