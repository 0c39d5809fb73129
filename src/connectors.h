// Fetching one named file into the resources directory over FTP, or over HTTP with the FTP
// server as a mirror.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sys_manager.h"
#include "transport/http_transfer.h"
#include "transport/transfer_limits.h"

namespace korvane {

class FtpSession;  // a connected, logged-in FTP control connection (connectors implementation)

// A scoped FTP session: connect and log in on enter, end the session when the scope is left.
// The session ends with QUIT only when it was committed (it ended in order); a scope left
// without commit, by a cancellation or a broken connection, drops it without QUIT.
class FtpContextManager {
  public:
    FtpContextManager(std::string server, std::string username, std::string password);
    ~FtpContextManager();
    FtpContextManager(const FtpContextManager&) = delete;
    FtpContextManager& operator=(const FtpContextManager&) = delete;

    // Connects and logs in; throws on failure (the connection is dropped without QUIT). The
    // whole session, login included, ends as a failure at `limits.deadline`.
    FtpSession& enter(const TransferLimits& limits = {});
    // The session is in order: leaving the scope sends QUIT.
    void commit() { committed_ = true; }
    // Ends the session now: QUIT unless `cancelled`, then close. Never throws.
    void leave(bool cancelled) noexcept;

    std::string server;
    std::string username;
    std::string password;
    std::unique_ptr<FtpSession> ftp;

  private:
    bool committed_ = false;
};

// Where a download landed and which transport delivered it.
struct DownloadResult {
    std::string local_path;
    std::string method;  // "http" or "ftp"
    // The file was completed by later attempts from what an earlier one left: when it fails
    // verification, it is downloaded once more from the beginning.
    bool resumed = false;
    // The digest of the whole file read back while it was written (a continued file from its
    // first byte too), for the verification to take over while the file is unchanged; none when
    // the reading failed.
    std::optional<FileDigest> digest;
    // A conditional request for the manifest was answered "304 Not Modified": nothing was
    // written, and the kept copy stands for the file.
    bool not_modified = false;
    // The validators of the HTTP response that delivered the file (none over FTP).
    std::optional<HttpValidators> validators;
    // The digest of the bytes as they arrived from the server (of the earlier attempts the file
    // continues too): the file on disk must have this digest before it is verified.
    std::string received_sha256;
    bool operator==(const DownloadResult&) const = default;
};

// The limits a download of the file `name` runs under: `manifest.json` is small and has a
// deadline of seconds, the target executable `exe_name` is capped at the largest PE image, and
// every file leaves a margin of free space on the destination.
TransferLimits download_limits(const std::string& name, const std::string& exe_name);

// Whether a failed attempt at `name` may leave its bytes for the next one to continue: the
// executable and the archive may while downloads are verified (`config` as read by the
// connection), the manifest never does. Unverified, a file joined from two versions would be
// installed as it is.
bool resumable_download(const std::string& name, const Json& config);

// Logs a WARNING with the message of a failure that is a SizeLimitError or a SlowTransferError;
// others pass silently.
void warn_if_refused(std::exception_ptr failure);

// The attempts at one download, numbered from `first` on, the same for both transports. Each runs
// `prepare(n)` (may be empty), whose failures go to the caller untried, then `attempt(n)`, until
// an attempt returns its download. UpdateCancelled passes on at once. Any other failure is shown
// by warn_if_refused; while attempts remain (n < `max_attempts`) the WARNING `retry_warning(n)`
// follows with a cancellable pause of `pause_seconds`. Returns none when the last attempt
// failed, with its failure in `last_failure`.
std::optional<DownloadResult> run_download_attempts(
    long long first, long long max_attempts, long long pause_seconds,
    const CancelEvent* cancel_event, const std::function<void(long long)>& prepare,
    const std::function<DownloadResult(long long)>& attempt,
    const std::function<std::string(long long)>& retry_warning, std::exception_ptr& last_failure);

class FtpConnection : public ResourceManagement {
  public:
    FtpConnection();

    std::string ftp_server;
    std::string ftp_username;
    std::string ftp_password;
    std::function<std::unique_ptr<FtpContextManager>()> ftp_context;
    bool encryption_enabled = false;

    void get_ftp_userdata();
    // `remote_name`: the file's path below `remote_path` on the server, '/'-separated; its base
    // name when none. The file lands in the resources directory under its base name.
    DownloadResult download_file(const std::string& file_name, const std::string& remote_path,
                                 long long timeout_update, long long max_attempts,
                                 long long attempt, const CancelEvent* cancel_event = nullptr,
                                 const std::optional<std::string>& remote_name = std::nullopt);
};

class HttpConnection : public ResourceManagement {
  public:
    HttpConnection();
    // With other time limits than the defaults (shorter ones for tests).
    explicit HttpConnection(const HttpTimeLimits& time_limits);

    bool http_update_enabled = false;
    bool ftp_mirror_update_enabled = false;
    bool encryption_enabled = false;
    Json base_url;  // text expected: a token or the URL
    // update.http_update.proxy: the proxy's URL (a token while its switch is on), none when unset.
    bool proxy_encryption_enabled = false;
    std::optional<Json> proxy_url;

    // Makes the base URL usable and decides how requests reach the server: the configured proxy
    // (decrypted like the base URL), the proxy environment variables or the system proxy.
    void get_url();
    // `remote_name`: the file's path below the base URL, '/'-separated; its base name when none.
    // The manifest is asked for with "Cache-Control: no-cache" and, when `manifest_validators`
    // is set, conditionally (see HttpConditional); the result then says whether it changed.
    DownloadResult download_file(const std::string& file_name, const std::string& remote_path,
                                 long long timeout_update, long long max_attempts,
                                 long long attempt, const CancelEvent* cancel_event = nullptr,
                                 const std::optional<std::string>& remote_name = std::nullopt);
    // An identity of the file `remote_name` below the base URL (a SHA-256), so that a kept copy
    // is only ever taken for the file it came from without keeping the address itself.
    std::string source_id(const std::string& remote_name) const;

    // The validators of the kept manifest, when it may stand for the manifest on a 304.
    std::optional<HttpValidators> manifest_validators;

  private:
    // Makes the resources directory when it is missing and the base URL end in "/"; returns the
    // local path of `file_name`. Throws when either cannot be done: such a failure is not retried.
    std::string prepare_attempt(const std::string& file_name);

    HttpTimeLimits time_limits_;
    ProxyRoute proxy_route_;
};

// The one download entry point of an update: fetches `file_name` with the transport `method`
// names ("http", which may fall back to the FTP mirror, or "ftp") and says which delivered it.
DownloadResult download_update_file(const std::string& method, HttpConnection& http,
                                    FtpConnection& ftp, const std::string& file_name,
                                    const std::string& remote_path, long long timeout_update,
                                    long long max_attempts, long long attempt = 1,
                                    const CancelEvent* cancel_event = nullptr,
                                    const std::optional<std::string>& remote_name = std::nullopt);

}  // namespace korvane
