// The Updater's part of the update check: the installed version, the manifest and the version
// comparison.
#include <fmt/format.h>

#include "about.h"
#include "korvane.h"
#include "logger.h"
#include "support/paths.h"

namespace korvane {

std::string Updater::local_version(const std::string& parent_directory,
                                   const ProgressCallback& progress_callback,
                                   const CancelEvent* cancel_event) {
    try {
        check_cancelled(cancel_event);
        const std::string path = (fs::path(parent_directory) / exe_name).string();
        updater_log().debug(
            fmt::format("Getting file version information: '{}'", absolute_path(path)));
        const std::string version = get_exe_version(path);
        check_cancelled(cancel_event);
        const std::string text = fmt::format("Source file version: {}", version);
        updater_log().info(text);
        emit_step(progress_callback, steps::local_version_loaded, text);
        return version;
    } catch (const UpdateCancelled&) {
        throw;
    } catch (...) {
        fatal_exit("Failed to check the source file version");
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
        if (update_method == "http") {
            auto [path, method] =
                http.download_file(file_name, remote, timeout, max_attempts, attempt, cancel_event);
            update_method = method;
        } else {
            ftp.download_file(file_name, remote, timeout, max_attempts, attempt, cancel_event);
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
        auto entry_it = manifest->find(exe_name);
        if (entry_it == manifest->end() || !entry_it->is_object()) {
            throw KorvaneError(fmt::format("the manifest has no entry for '{}'", exe_name));
        }
        const Json& entry = *entry_it;
        new_version.reset();
        if (auto it = entry.find("version"); it != entry.end() && !it->is_null()) {
            new_version = json_text(*it);
            updater_log().info(fmt::format("Server file version: {}", *new_version));
        }
        exe_signature.reset();
        if (auto it = entry.find("signature"); it != entry.end() && !it->is_null()) {
            exe_signature = json_text(*it);
            updater_log().debug(fmt::format("Server file signature: '{}'", *exe_signature));
        }
        if (zip_name) {
            zip_signature.reset();
            auto zip_it = manifest->find(*zip_name);
            if (zip_it != manifest->end() && zip_it->is_object()) {
                if (auto it = zip_it->find("signature"); it != zip_it->end() && !it->is_null()) {
                    zip_signature = json_text(*it);
                }
            }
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
    } catch (...) {
        fatal_exit("Failed to check the file version on the remote server");
    }
}

namespace {

// Splits a version at "." and converts every part as a whole decimal number.
std::vector<long long> version_parts(const std::string& version) {
    std::vector<long long> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = version.find('.', start);
        std::string part = version.substr(start, dot == std::string::npos ? dot : dot - start);
        auto value = to_integer(Json(part));
        if (!value) throw KorvaneError(fmt::format("'{}' is not a number", part));
        parts.push_back(*value);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace

bool Updater::check_update(const std::string& local, const ProgressCallback& progress_callback,
                           const CancelEvent* cancel_event) {
    try {
        check_cancelled(cancel_event);
        if (!new_version) throw KorvaneError("the manifest gives no version");
        const std::vector<long long> remote_parts = version_parts(*new_version);
        const std::vector<long long> local_parts = version_parts(local);
        for (size_t i = 0; i < remote_parts.size(); ++i) {
            check_cancelled(cancel_event);
            if (i >= local_parts.size()) {
                throw KorvaneError("the installed version has fewer parts than the new one");
            }
            if (remote_parts[i] != local_parts[i]) {
                emit_step(progress_callback, steps::version_checked,
                          "Version comparison completed");
                return remote_parts[i] > local_parts[i];
            }
        }
        emit_step(progress_callback, steps::version_checked, "Version comparison completed");
        return false;
    } catch (const UpdateCancelled&) {
        throw;
    } catch (...) {
        fatal_exit(
            fmt::format("Failed to convert file version information '{}' to a suitable format for "
                        "comparison with '{}'",
                        new_version.value_or("None"), local));
    }
}

}  // namespace korvane
