// The kept manifest: the last manifest this installation verified, with the HTTP validators of
// the response that brought it, kept beside the trust state so that the next check can ask the
// server whether it changed and, on "304 Not Modified", check the kept copy again instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "transport/http_transfer.h"

namespace korvane {

struct KeptManifest {
    std::string source;  // the HTTP source's identity (HttpConnection::source_id)
    HttpValidators validators;
    std::int64_t verified_at = 0;  // seconds since 1970 of the check that last verified it
    std::string body;              // the manifest's bytes, as the server sent them
};

// kept_manifest.json beside the kept trust state (UpdaterLayout::kept_manifest).
std::string kept_manifest_file();

// The kept manifest in `path`; none when there is none. A damaged one is removed, with a
// WARNING, and the manifest is then fetched whole. Never throws.
std::optional<KeptManifest> read_kept_manifest(const std::string& path);

// Keeps `kept` in `path` atomically and durably. A failure costs only the next check's
// conditional request: WARNING, never a throw.
void write_kept_manifest(const std::string& path, const KeptManifest& kept);

}  // namespace korvane
