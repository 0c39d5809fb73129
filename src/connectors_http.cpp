// The HTTP transport: settings, the base URL, downloads with retries and the FTP mirror.
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "about.h"
#include "connectors.h"
#include "crypto/file_sha256.h"
#include "logger.h"
#include "support/errors.h"
#include "support/paths.h"
#include "transport/http_transfer.h"

namespace korvane {
namespace {

// Points into `config` instead of copying; null when the setting is missing, so callers test it
// before reading.
const Json* url_setting(const Json& config) {
    return find_member(config, {"update", "http_update", "data_connection", "url"});
}

// The scheme of a URL in lower case ("http", "https"); empty when it names none.
std::string url_scheme(const std::string& url) {
    const std::size_t end = url.find("://");
    if (end == std::string::npos) return "";
    std::string scheme = url.substr(0, end);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

// A '/'-separated path as it stands in a URL: each segment encoded.
std::string url_path(const std::string& path) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        out += url_path_segment(path.substr(start, slash - start));
        if (slash == path.size()) return out;
        out += '/';
        start = slash + 1;
    }
}

}  // namespace

HttpConnection::HttpConnection() : HttpConnection(HttpTimeLimits{}) {}

HttpConnection::HttpConnection(const HttpTimeLimits& time_limits)
    : load(load_settings(config)), time_limits_(time_limits), user_agent_(user_agent()) {
    http_update_enabled = to_switch(find_member(config, {"update", "http_update", "enabled"}));
    ftp_mirror_update_enabled =
        to_switch(find_member(config, {"update", "http_update", "ftp_mirror_update"}));
    encryption_enabled =
        to_switch(find_member(config, {"update", "http_update", "data_connection", "encryption"}));
    const Json* url = url_setting(config);
    base_url = url ? *url : Json("");
    proxy_encryption_enabled =
        to_switch(find_member(config, {"update", "http_update", "proxy", "encryption"}));
    if (const Json* proxy = find_member(config, {"update", "http_update", "proxy", "url"})) {
        proxy_url = *proxy;
    }
}

// Decrypts the base URL first, because the proxy route depends on its scheme. The plain text
// replaces `base_url` in place, so with encryption on this is to be called once: a second call
// would hand decrypted text to decrypt_data.
void HttpConnection::get_url() {
    if (encryption_enabled) {
        base_url = decrypt_data(&base_url);
        updater_log().debug("URL for downloading the update was successfully decrypted");
    } else {
        updater_log().warning("URL encryption is disabled");
    }
    std::optional<std::string> proxy;
    // A missing proxy and an empty text both leave `proxy` unset. A value that is not text still
    // passes and is turned into text below.
    if (proxy_url && !(proxy_url->is_string() && proxy_url->get_ref<std::string&>().empty())) {
        if (proxy_encryption_enabled) {
            proxy = decrypt_data(&*proxy_url);
            updater_log().debug("Proxy address was successfully decrypted");
        } else {
            updater_log().warning("Proxy address encryption is disabled");
            proxy = json_text(*proxy_url);
        }
    }
    // A base URL that is not text gives no scheme here; the error is raised later, by
    // prepare_attempt().
    const std::string scheme = base_url.is_string() ? url_scheme(base_url.get<std::string>()) : "";
    proxy_route_ = choose_proxy_route(proxy, scheme);
    updater_log().debug(describe_proxy_route(proxy_route_));
}

std::string HttpConnection::source_id(const std::string& remote_name) const {
    if (!base_url.is_string()) return "";
    std::string base = base_url.get_ref<const std::string&>();
    if (base.empty() || base.back() != '/') base += '/';
    return sha256_of_bytes(base + remote_name);
}

// Runs before each attempt, outside the try block of run_download_attempts, so an exception from
// here is not retried and ends the download without turning to the mirror.
std::string HttpConnection::prepare_attempt(const std::string& file_name) {
    const std::string resources = resources_directory();
    bool created = false;
    try {
        created = prepare_resources_directory();
    } catch (...) {
        throw_with_context(
            fmt::format("cannot create the resources directory '{}'", absolute_path(resources)));
    }
    if (created) {
        updater_log().debug(
            fmt::format("Created a temporary directory for downloading update files: '{}'",
                        absolute_path(resources)));
    }
    if (!base_url.is_string()) {
        throw KorvaneError(fmt::format(
            "cannot build the address of file '{}': the base URL of HTTP storage is not text",
            base_name(file_name)));
    }
    std::string& base = base_url.get_ref<std::string&>();
    if (base.empty() || base.back() != '/') base += '/';
    return path_to_utf8(path_from_utf8(resources) / path_from_utf8(file_name));
}

AttemptSource HttpConnection::download_source(const std::string& file_name,
                                              const CancelEvent* cancel_event,
                                              std::function<void()>& after,
                                              const std::optional<std::string>& remote_name,
                                              const RecordDownload* record_file) {
    const std::string name = base_name(file_name);
    const bool manifest = name == base_name(manifest_file());
    // What failed attempts left on disk; the file goes when the attempts are over.
    struct Shared {
        HttpResume resume;
        std::optional<std::string> left_behind;
    };
    auto shared = std::make_shared<Shared>();
    after = [shared] {
        if (!shared->left_behind) return;
        std::error_code ignored;
        fs::remove(path_from_utf8(*shared->left_behind), ignored);
    };
    const bool resumable = resumable_download(name, config);
    const auto prepare = [this, shared, file_name](long long) {
        shared->left_behind = prepare_attempt(file_name);
    };
    const std::string remote = remote_name.value_or(name);
    const auto attempt_once = [this, shared, name, remote, manifest, resumable, cancel_event,
                               record_file](long long) -> DownloadResult {
        HttpResume& resume = shared->resume;
        const std::string& local_path = *shared->left_behind;
        try {
            check_cancelled(cancel_event);
            updater_log().debug(fmt::format("Sending an HTTP request to download file '{}'", name));
            std::optional<FileDigest> digest;
            HttpConditional conditional;
            if (manifest) conditional.kept = manifest_validators;
            std::string received;
            if (resume.have > 0 && !resume.validator.empty()) {
                updater_log().debug(fmt::format("Asking for the rest of file '{}' from byte {}",
                                                name, resume.have));
            }
            fetch_to_file(HttpFetch{
                base_url.get_ref<const std::string&>() + url_path(remote), local_path, name,
                time_limits_,
                paced_limits(record_download_limits(name, exe_name, record_file), purpose, load),
                [cancel_event] { check_cancelled(cancel_event); },
                [](long status) { updater_log().debug(fmt::format("Response code: {}", status)); },
                resumable ? &resume : nullptr, &digest, &received, proxy_route_,
                manifest ? &conditional : nullptr, user_agent_, request_kind(purpose)});
            if (conditional.not_modified) {
                updater_log().debug(fmt::format(
                    "File '{}' has not changed on HTTP storage since it was last verified", name));
                return {local_path, "http", false, std::nullopt, true, std::nullopt, {}};
            }
            updater_log().debug(
                fmt::format("File '{}' was successfully downloaded from HTTP storage to '{}'", name,
                            absolute_path(resources_directory())));
            return {local_path,
                    "http",
                    resume.resumed,
                    std::move(digest),
                    false,
                    manifest ? std::optional<HttpValidators>(conditional.received) : std::nullopt,
                    std::move(received)};
        } catch (const UpdateCancelled&) {
            std::error_code ignored;
            fs::remove(path_from_utf8(local_path), ignored);
            throw;
        }
    };
    return AttemptSource{"http", "HTTP storage", prepare, attempt_once, [name](long long current) {
                             return fmt::format(
                                 "Attempt ({}) to download file '{}' from HTTP storage failed",
                                 current, name);
                         }};
}

DownloadResult HttpConnection::download_file(const std::string& file_name,
                                             const std::string& remote_path,
                                             long long timeout_update, long long max_attempts,
                                             long long attempt, const CancelEvent* cancel_event,
                                             const std::optional<std::string>& remote_name,
                                             const RecordDownload* record_file) {
    const std::string name = base_name(file_name);
    std::function<void()> after;
    const AttemptSource http =
        download_source(file_name, cancel_event, after, remote_name, record_file);
    const AttemptPlan plan =
        attempt_plan(load, purpose, attempt, max_attempts, timeout_update, cancel_event, name);
    if (load.spread && ftp_mirror_update_enabled && !record_file) {
        return download_with_mirror(http, after, plan, file_name, remote_path, remote_name);
    }
    AttemptsOutcome outcome = run_download_attempts({http}, plan);
    if (outcome.downloaded) return std::move(*outcome.downloaded);
    after();
    if (record_file) {
        throw_download_failure(
            fmt::format("Failed to download file '{}' from HTTP storage after ({}) attempts", name,
                        max_attempts),
            outcome.last_failure);
    }
    if (outcome.paused) {
        if (!ftp_mirror_update_enabled) {
            end_paused_download(purpose, "HTTP storage", *outcome.paused);
        }
        updater_log().warning(fmt::format(
            "HTTP storage asks for no requests until {} ({}); file '{}' is fetched from the FTP "
            "mirror",
            backoff_time_text(outcome.paused->until), outcome.paused->reason, name));
    } else {
        const std::string message =
            fmt::format("Failed to download file '{}' from HTTP storage after ({}) attempts", name,
                        max_attempts);
        if (!ftp_mirror_update_enabled) fatal_exit(message, outcome.last_failure);
        updater_log().error(message, outcome.last_failure);
    }
    FtpConnection mirror;
    mirror.purpose = purpose;
    mirror.get_ftp_userdata();
    return mirror.download_file(file_name, remote_path, timeout_update, max_attempts, 1,
                                cancel_event, remote_name, record_file);
}

DownloadResult HttpConnection::download_with_mirror(const AttemptSource& http,
                                                    const std::function<void()>& after,
                                                    const AttemptPlan& plan,
                                                    const std::string& file_name,
                                                    const std::string& remote_path,
                                                    const std::optional<std::string>& remote_name) {
    const std::string name = base_name(file_name);
    const std::string remote_file_path = remote_path + "/" + remote_name.value_or(name);
    // The mirror is made, and its credentials prepared, when it is first needed.
    std::optional<FtpConnection> mirror;
    std::optional<AttemptSource> mirrored;
    std::function<void()> mirror_after;
    AttemptSource ftp{"ftp", "The FTP server",
                      [&](long long) {
                          if (mirror) return;
                          mirror.emplace();
                          mirror->purpose = purpose;
                          mirror->get_ftp_userdata();
                          mirrored = mirror->download_source(
                              file_name, remote_path, plan.cancel_event, mirror_after, remote_name);
                      },
                      [&](long long current) { return mirrored->attempt(current); },
                      [remote_file_path](long long current) {
                          return fmt::format(
                              "Attempt ({}) to download file '{}' from the FTP server failed",
                              current, remote_file_path);
                      }};
    AttemptsOutcome outcome = run_download_attempts({http, ftp}, plan);
    if (outcome.downloaded) return std::move(*outcome.downloaded);
    after();
    if (mirror_after) mirror_after();
    if (outcome.paused) {
        end_paused_download(purpose, "HTTP storage and the FTP mirror", *outcome.paused);
    }
    updater_log().error(
        fmt::format("Failed to download file '{}' from HTTP storage after ({}) attempts", name,
                    outcome.made[0]),
        outcome.last_failure);
    fatal_exit(fmt::format("Failed to download file '{}' from the FTP server after ({}) attempts",
                           remote_file_path, outcome.made[1]),
               outcome.last_failure);
}

}  // namespace korvane
