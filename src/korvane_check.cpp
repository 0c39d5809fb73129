// The Updater's part of the update check: the installed version, the manifest and the version
// comparison.
#include <fmt/format.h>

#include "about.h"
#include "formats/file_version.h"
#include "formats/manifest_entry.h"
#include "formats/release_rollout.h"
#include "korvane.h"
#include "logger.h"
#include "platform/files.h"
#include "support/paths.h"

namespace korvane {

std::string Updater::local_version(const std::string& parent_directory,
                                   const ProgressCallback& progress_callback,
                                   const CancelEvent* cancel_event) {
    return exit_on_error("Failed to check the source file version", [&] {
        check_cancelled(cancel_event);
        const std::string path =
            path_to_utf8(path_from_utf8(parent_directory) / path_from_utf8(exe_name));
        updater_log().debug(
            fmt::format("Getting file version information: '{}'", absolute_path(path)));
        const std::string version = get_exe_version(path);
        check_cancelled(cancel_event);
        const std::string text = fmt::format("Source file version: {}", version);
        updater_log().info(text);
        emit_step(progress_callback, steps::local_version_loaded, text);
        installed_version = version;
        return version;
    });
}

DownloadResult Updater::fetch_or_keep_manifest(HttpConnection& http, FtpConnection& ftp,
                                               const std::string& file_name,
                                               const std::string& remote, long long timeout,
                                               long long max_attempts, long long attempt,
                                               const CancelEvent* cancel_event) {
    // The kept copy stands for the manifest as on a 304, and goes through every check again.
    const auto kept_copy = [&] {
        prepare_resources_directory();
        return DownloadResult{manifest_file(), "http", false, std::nullopt, true, std::nullopt, {}};
    };
    if (answer_from_kept_manifest && kept_manifest) return kept_copy();
    try {
        return download_update_file(update_method.value_or("ftp"), http, ftp, file_name, remote,
                                    timeout, max_attempts, attempt, cancel_event);
    } catch (const SourcesPausedError& paused) {
        if (!kept_manifest) throw;
        updater_log().warning(fmt::format(
            "{}; the check answers from the manifest this installation verified at {}",
            paused.what(), backoff_time_text(WallClock::from_time_t(kept_manifest->verified_at))));
        return kept_copy();
    }
}

void Updater::check_new_version(const std::string& file_name, const std::string& remote,
                                long long timeout, long long max_attempts, long long attempt,
                                HttpConnection* http_connection, FtpConnection* ftp_connection,
                                const ProgressCallback& progress_callback,
                                const CancelEvent* cancel_event) {
    HttpConnection& http = http_connection ? *http_connection : http_connect;
    FtpConnection& ftp = ftp_connection ? *ftp_connection : ftp_connect;
    try {
        check_cancelled(cancel_event);
        manifest_download = fetch_or_keep_manifest(http, ftp, file_name, remote, timeout,
                                                   max_attempts, attempt, cancel_event);
        update_method = manifest_download.method;
        if (manifest_download.not_modified) {
            // The kept copy stands for the manifest and goes through every check again.
            if (!kept_manifest) throw KorvaneError("the server answered 304 to a plain request");
            platform::replace_file_contents(manifest_download.local_path, kept_manifest->body);
        }
        check_cancelled(cancel_event);
        emit_step(progress_callback, steps::manifest_downloaded, "Update manifest downloaded");
        read_manifest();
        check_cancelled(cancel_event);
        emit_step(progress_callback, steps::manifest_parsed, "Update manifest parsed");
        get_name_zip();

        if (!manifest || !manifest->is_object()) {
            throw KorvaneError("the manifest is missing or is not a JSON object");
        }
        const auto entry = read_manifest_entry(*manifest, exe_name);
        if (!entry) throw KorvaneError(fmt::format("the manifest has no entry for '{}'", exe_name));
        new_version = entry->version;
        if (new_version) updater_log().info(fmt::format("Server file version: {}", *new_version));
        exe_signature = entry->signature;
        if (exe_signature) {
            updater_log().debug(fmt::format("Server file signature: '{}'", *exe_signature));
        }
        if (zip_name) {
            const auto archive = read_manifest_entry(*manifest, *zip_name);
            zip_signature = archive ? archive->signature : std::nullopt;
            if (zip_signature) {
                updater_log().debug(
                    fmt::format("Server ZIP archive signature: '{}'", *zip_signature));
                check_cancelled(cancel_event);
                return;
            }
            updater_log().debug("Server ZIP archive signature: 'None'");
        }
        check_cancelled(cancel_event);
    } catch (const UpdateCancelled&) {
        throw;
    } catch (const SourcesPausedError&) {
        // The check mode answers it (the connections throw it only there).
        throw;
    } catch (...) {
        fatal_exit("Failed to check the file version on the remote server");
    }
}

std::string Updater::manifest_remote_name() const {
    // Each channel has its manifest; the stable channel's is manifest.json.
    return UpdaterLayout::manifest_name(channel);
}

bool Updater::check_update(const std::string& local, const ProgressCallback& progress_callback,
                           const CancelEvent* cancel_event) {
    return exit_on_error(
        fmt::format("Failed to convert file version information '{}' to a suitable format for "
                    "comparison with '{}'",
                    new_version.value_or("None"), local),
        [&] {
            check_cancelled(cancel_event);
            if (!new_version) throw KorvaneError("the manifest gives no version");
            // A version that no PE image can carry makes the manifest invalid.
            const FileVersion candidate = parse_file_version(*new_version);
            const FileVersion installed = parse_file_version(local);
            check_cancelled(cancel_event);
            // Leaving a channel for another, its build is taken even when its version is lower.
            const bool newer =
                channel_switch ? candidate != installed : is_newer_version(candidate, installed);
            emit_step(progress_callback, steps::version_checked, "Version comparison completed");
            return newer;
        });
}

}  // namespace korvane
