// manifest.json as the update check reads it: the bounds a manifest from outside is read within,
// and the entry it gives for one published file (the executable or its archive).
#pragma once

#include <optional>
#include <string>

#include "formats/json_text.h"
#include "formats/release_record.h"

namespace korvane {

// A manifest is two levels deep; the depth bounds what a hostile one makes the reader walk, the
// size what it makes it hold.
inline constexpr JsonReadLimits manifest_read_limits{manifest_max_bytes, 64};

// The facts a manifest gives for one published file, each as text.
struct ManifestEntry {
    std::optional<std::string> version;    // "version"; none when missing or null
    std::optional<std::string> signature;  // "signature"; none when missing or null
};

// The entry of `name` in `manifest`: none when the manifest is not an object or has no object
// under `name`. A value that is not text is taken as its JSON text (json_text).
std::optional<ManifestEntry> read_manifest_entry(const Json& manifest, const std::string& name);

}  // namespace korvane
