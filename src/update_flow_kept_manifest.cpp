// Reading and writing kept_manifest.json.
#include "update_flow_kept_manifest.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "about.h"
#include "configs.h"
#include "crypto/file_sha256.h"
#include "logger.h"
#include "platform/files.h"
#include "support/paths.h"
#include "sys_manager.h"
#include "sys_manager_layout.h"

namespace korvane {
namespace {

// Keeps one verified manifest on disk as JSON, with its text stored beside a SHA-256 of that text,
// and hands it back only when the checks in from_json pass. The writer and the reader share the
// member names and the format number, so a change on one side has to be made on the other or kept
// files are dropped at the next read. A file that cannot be read or replaced ends in a warning,
// because losing the copy costs only a full download.
constexpr int kKeptManifestFormat = 1;
// The manifest's own cap, written as JSON text (escapes may grow it up to six times).
constexpr std::uint64_t kKeptManifestMaxBytes = 6 * manifest_max_bytes + 4096;

KeptManifest from_json(const Json& json) {
    // A missing format counts as 0 and fails like a wrong one. The object test comes first because
    // value() throws a type error on anything else.
    if (!json.is_object() || json.value("format", 0) != kKeptManifestFormat) {
        throw KorvaneError("not a kept manifest of format 1");
    }
    KeptManifest kept;
    kept.source = json.at("source").get<std::string>();
    kept.validators.etag = json.at("etag").get<std::string>();
    kept.validators.last_modified = json.at("last_modified").get<std::string>();
    kept.verified_at = json.at("verified_at").get<std::int64_t>();
    kept.body = json.at("manifest").get<std::string>();
    // An empty validator passes as absent. A non-empty one must be fit for a header, since a
    // conditional request sends it back to the server.
    for (const std::string* value : {&kept.validators.etag, &kept.validators.last_modified}) {
        if (!value->empty() && !is_sendable_header_value(*value)) {
            throw KorvaneError("a validator is not a header value");
        }
    }
    if (kept.body.size() > manifest_max_bytes) throw KorvaneError("the manifest is too large");
    if (json.at("manifest_sha256").get<std::string>() != sha256_of_bytes(kept.body)) {
        throw KorvaneError("the manifest's bytes are not those that were kept");
    }
    return kept;
}

}  // namespace

std::string kept_manifest_file() { return UpdaterLayout::of_this_process().kept_manifest(); }

std::optional<KeptManifest> read_kept_manifest(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present, fails to read
    // and is removed below.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path_from_utf8(path), ec))) {
        return std::nullopt;
    }
    try {
        const auto json = read_bounded_json_file(path, {kKeptManifestMaxBytes, 8});
        if (!json) throw KorvaneError("the file is not JSON");
        return from_json(*json);
    } catch (...) {
        updater_log().warning(
            fmt::format("The kept manifest '{}' cannot be read and is removed; the manifest is "
                        "fetched whole",
                        absolute_path(path)),
            std::current_exception());
        std::filesystem::remove(path_from_utf8(path), ec);
        return std::nullopt;
    }
}

void write_kept_manifest(const std::string& path, const KeptManifest& kept) {
    const Json json = {{"format", kKeptManifestFormat},
                       {"source", kept.source},
                       {"etag", kept.validators.etag},
                       {"last_modified", kept.validators.last_modified},
                       {"verified_at", kept.verified_at},
                       {"manifest", kept.body},
                       {"manifest_sha256", sha256_of_bytes(kept.body)}};
    try {
        // The strict handler makes dump throw on a body that is not valid UTF-8, which ends in the
        // warning below. Replacing the bad bytes would store text that no longer matches
        // manifest_sha256.
        platform::replace_file_contents(path,
                                        json.dump(-1, ' ', false, Json::error_handler_t::strict));
    } catch (...) {
        updater_log().warning(
            fmt::format("The manifest could not be kept in '{}'; the next check fetches it whole",
                        absolute_path(path)),
            std::current_exception());
    }
}

}  // namespace korvane
