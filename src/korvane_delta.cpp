// The smaller ways to the build's files that the release record offers: a patch from the
// installed executable, or a compressed copy, downloaded (capped at its signed size, resumable as
// any download), checked against its signed size and digest, and decoded to where the full
// download would land, for the same verification against the full file's signed facts.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "formats/zstd_decoder.h"
#include "korvane.h"
#include "logger.h"
#include "support/paths.h"

namespace korvane {
namespace {

// One smaller way to a file: what it is called in the log, the download and the base it
// applies to (none for a compressed copy).
struct SmallerWay {
    const char* kind;    // "patch" or "compressed file"
    const char* suffix;  // of the download's name in the resources directory
    const formats::SignedDownload* file;
    std::optional<std::string> base;
};

void remove_quietly(const std::string& path) {
    std::error_code ignored;
    fs::remove(path_from_utf8(path), ignored);
}

}  // namespace

std::optional<DownloadResult> Updater::fetch_smaller(const std::string& name,
                                                     std::uint64_t full_size, bool executable,
                                                     HttpConnection& http, FtpConnection& ftp,
                                                     const CancelEvent* cancel_event) {
    if (!delta_files) return std::nullopt;
    std::vector<SmallerWay> ways;
    if (executable && !delta_files->exe_patches.empty()) {
        // The installed executable as it is now; a base changed since then fails the decoding or
        // the verification of the result.
        if (const auto installed = file_sha256(old_file, sha256_piece_size, cancel_event)) {
            if (const auto* patch = formats::patch_for_base(*delta_files, *installed)) {
                ways.push_back({"patch", ".patch", &patch->file, old_file});
            }
        }
    }
    const auto& compressed =
        executable ? delta_files->exe_compressed : delta_files->archive_compressed;
    if (compressed) ways.push_back({"compressed file", ".zst", &*compressed, std::nullopt});

    for (std::size_t i = 0; i < ways.size(); ++i) {
        const SmallerWay& way = ways[i];
        const std::string target =
            path_to_utf8(path_from_utf8(resources_directory()) / path_from_utf8(name));
        std::optional<std::string> frame;
        try {
            const RecordDownload record_file{way.file->size};
            const DownloadResult got = download_update_file(
                update_method.value_or("ftp"), http, ftp, name + way.suffix, remote_path,
                timeout_update, max_attempts_update, 1, cancel_event, way.file->path, &record_file);
            frame = got.local_path;
            const auto digest = file_sha256(*frame, sha256_piece_size, cancel_event,
                                            got.digest ? &*got.digest : nullptr);
            const long long size = get_size_file(*frame);
            // The file on disk, and the bytes as they arrived, are the signed ones.
            if (static_cast<std::uint64_t>(size) != way.file->size || digest != way.file->sha256 ||
                got.received_sha256 != way.file->sha256) {
                throw KorvaneError(fmt::format(
                    "the download of {} bytes with SHA-256 {} is not the signed one of {} bytes "
                    "with SHA-256 {}",
                    size, digest.value_or("None"), way.file->size, way.file->sha256));
            }
            remove_quietly(target);
            formats::decode_zstd_file(*frame, target, full_size, way.base.value_or(""));
            remove_quietly(*frame);
            check_cancelled(cancel_event);
            updater_log().info(fmt::format("File '{}' was made from a {} of {} bytes downloaded",
                                           name, way.kind, way.file->size));
            return DownloadResult{target, got.method, false, std::nullopt, false, std::nullopt, ""};
        } catch (const UpdateCancelled&) {
            if (frame) remove_quietly(*frame);
            remove_quietly(target);
            throw;
        } catch (...) {
            if (frame) remove_quietly(*frame);
            remove_quietly(target);
            updater_log().warning(
                fmt::format("The {} of file '{}' could not be used; {}", way.kind, name,
                            i + 1 < ways.size() ? fmt::format("trying the {}", ways[i + 1].kind)
                                                : std::string("downloading the full file")),
                std::current_exception());
        }
    }
    return std::nullopt;
}

}  // namespace korvane
