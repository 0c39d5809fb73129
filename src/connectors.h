// Fetching one named file into the resources directory over FTP, or over HTTP with the FTP
// server as a mirror.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys_manager.h"
#include "transport/http_transfer.h"
#include "transport/server_backoff.h"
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

// A file that a release record names below the manifest's folder (its path is the download's
// `remote_name`), fetched in place of one of the build's files (a compressed copy, a patch): its
// signed size caps the transfer, and the download never ends the process: after its last attempt
// it throws (the FTP mirror is not tried), and the update goes on with the full file.
struct RecordDownload {
    std::uint64_t size = 0;
};

// The limits a download of the file `name` runs under: `manifest.json` is small and has a
// deadline of seconds, the target executable `exe_name` is capped at the largest PE image, and
// every file leaves a margin of free space on the destination.
TransferLimits download_limits(const std::string& name, const std::string& exe_name);

// download_limits, capped at the signed size of `record_file` when there is one.
TransferLimits record_download_limits(const std::string& name, const std::string& exe_name,
                                      const RecordDownload* record_file);

// Whether a failed attempt at `name` may leave its bytes for the next one to continue: the
// executable and the archive may while downloads are verified (`config` as read by the
// connection), the manifest never does. Unverified, a file joined from two versions would be
// installed as it is.
bool resumable_download(const std::string& name, const Json& config);

// Throws KorvaneError with `message`, `failure` (the last attempt's) nested as its cause: how a
// RecordDownload ends after its last attempt.
[[noreturn]] void throw_download_failure(const std::string& message, std::exception_ptr failure);

// Logs a WARNING with the message of a failure that is a SizeLimitError or a SlowTransferError;
// others pass silently.
void warn_if_refused(std::exception_ptr failure);

// ---- load discipline -------------------------------------------------------------------

// The settings of update that pace the requests, read by each connection when it is created:
// update.retry_policy ("spread", without regard to case; anything else is "fixed"),
// update.max_bytes_per_second and update.check_interval_hours (integers; absent, 0 or negative:
// off).
struct LoadSettings {
    bool spread = false;
    long long max_bytes_per_second = 0;
    long long check_interval_hours = 0;
};
LoadSettings load_settings(const Json& config);

// What this run's requests are for: the server is told, and the attempts are paced by it.
struct RequestPurpose {
    bool check = false;        // the check mode; an update otherwise
    bool interactive = false;  // the progress window shows the update to a person
    // The check mode under "spread": the moment its attempts must be over.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};
// The check mode's purpose, started now: under "spread" its attempts end within 60 seconds.
RequestPurpose check_purpose(const LoadSettings& settings);

// The value of the X-Korvane-Request header: "check", "update" or "update; interactive".
std::string request_kind(const RequestPurpose& purpose);
// The User-Agent of every request: "Korvane/<version> (<operating system>)".
std::string user_agent();

// `limits` with the deadline of `purpose` (when it has one) as the latest end of the attempt and
// the speed cap of `settings`; the minimum speed is lowered below a cap it would not let pass.
TransferLimits paced_limits(TransferLimits limits, const RequestPurpose& purpose,
                            const LoadSettings& settings);

// A pause a server asked this installation for: no request reaches that source before `until`.
struct SourceBackoff {
    WallClock::time_point until;
    std::string reason;  // what the server answered
};
// The pause kept for `source` ("http", "ftp") that still runs at `now`; none when there is none,
// it lies in the past or the kept state cannot be read. Held to `now` + 24 hours.
std::optional<SourceBackoff> kept_backoff(const std::string& source, WallClock::time_point now);
// Keeps the pause for `source` in backoff_state.json (the trust state's folder, written
// atomically), with the other sources' pauses that still run. A failure to write is a WARNING.
void keep_backoff(const std::string& source, const SourceBackoff& backoff);

// Every source of a file asked for a pause during a check: the check cannot ask anyone before
// `until`. Thrown by the connections only in the check mode; the update run ends instead.
class SourcesPausedError : public KorvaneError {
  public:
    SourcesPausedError(const std::string& message, SourceBackoff backoff)
        : KorvaneError(message), backoff(std::move(backoff)) {}
    SourceBackoff backoff;
};

// One server a file can come from, for the attempts at one download.
struct AttemptSource {
    std::string key;    // "http" or "ftp": where the pause it asks for is kept
    std::string label;  // "HTTP storage", "The FTP server": for log lines
    // May be empty; its failures go to the caller untried.
    std::function<void(long long)> prepare;
    std::function<DownloadResult(long long)> attempt;
    // "Attempt ({n}) to download file '{name}' from ... failed", to which the loop adds what
    // comes next.
    std::function<std::string(long long)> failure_text;
};

// How the attempts at one download are paced.
struct AttemptPlan {
    long long first = 1;          // the number of the first attempt of each source
    long long max_attempts = 1;   // the number of the last attempt of each source
    long long pause_seconds = 0;  // "fixed": the pause; "spread": the first window
    bool spread = false;
    std::optional<long long> total_attempts;                        // of all sources together
    std::optional<std::chrono::steady_clock::time_point> deadline;  // no pause reaches past it
    const CancelEvent* cancel_event = nullptr;
    std::string file_name;    // the base name, for log lines
    long long speed_cap = 0;  // bytes a second, for the log line; 0: none
};

struct AttemptsOutcome {
    std::optional<DownloadResult> downloaded;
    std::exception_ptr last_failure;  // of the last attempt that failed
    std::vector<long long> made;      // attempts made, per source
    // Every source ended asking for a pause (or was in one): the earliest end of them.
    std::optional<SourceBackoff> paused;
};

// The attempts at one download, the same for both transports, in rounds numbered from
// `plan.first`: each round tries every source once, in order, that is not in a pause a server
// asked for (kept ones included), running `prepare(n)` then `attempt(n)`, until an attempt
// returns its download. UpdateCancelled passes on at once. A ServerBackoffError keeps its pause
// (INFO) and the source gets no further attempt. Any other failure is shown by warn_if_refused.
// Between rounds, while attempts remain, the last failed source's WARNING names the pause that
// follows ("fixed": `pause_seconds`; "spread": drawn between 0 and a window that starts at
// `pause_seconds` and doubles with each round, at most 8 times), then the cancellable pause; a
// failure followed by another source in the same round names that source instead.
AttemptsOutcome run_download_attempts(const std::vector<AttemptSource>& sources,
                                      const AttemptPlan& plan);

// The plan of a download with `settings` for `purpose`: an update makes `max_attempts` per
// source; a check under "spread" makes at most three attempts in all within its deadline.
AttemptPlan attempt_plan(const LoadSettings& settings, const RequestPurpose& purpose,
                         long long first, long long max_attempts, long long pause_seconds,
                         const CancelEvent* cancel_event, const std::string& file_name);

// The end of a download whose every source asked for a pause: in the check mode throws
// SourcesPausedError, otherwise the fatal exit; both with ERROR text "{what} asks for no
// requests until {time} ({reason})".
[[noreturn]] void end_paused_download(const RequestPurpose& purpose, const std::string& what,
                                      const SourceBackoff& backoff);

class FtpConnection : public ResourceManagement {
  public:
    FtpConnection();

    std::string ftp_server;
    std::string ftp_username;
    std::string ftp_password;
    std::function<std::unique_ptr<FtpContextManager>()> ftp_context;
    bool encryption_enabled = false;
    LoadSettings load;
    RequestPurpose purpose;

    void get_ftp_userdata();
    // The attempts at `file_name` from this server as one source, for a loop that may interleave
    // it with another; the resources directory is its own business. `after` runs when the
    // attempts are over without the file (the partial file removed).
    AttemptSource download_source(const std::string& file_name, const std::string& remote_path,
                                  const CancelEvent* cancel_event, std::function<void()>& after,
                                  const std::optional<std::string>& remote_name = std::nullopt,
                                  const RecordDownload* record_file = nullptr);
    // `remote_name`: the file's path below `remote_path` on the server, '/'-separated; its base
    // name when none. The file lands in the resources directory under its base name.
    DownloadResult download_file(const std::string& file_name, const std::string& remote_path,
                                 long long timeout_update, long long max_attempts,
                                 long long attempt, const CancelEvent* cancel_event = nullptr,
                                 const std::optional<std::string>& remote_name = std::nullopt,
                                 const RecordDownload* record_file = nullptr);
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
    LoadSettings load;
    RequestPurpose purpose;

    // Makes the base URL usable and decides how requests reach the server: the configured proxy
    // (decrypted like the base URL), the proxy environment variables or the system proxy.
    void get_url();
    // How requests reach the server, as get_url chose it.
    const ProxyRoute& proxy_route() const { return proxy_route_; }
    // `remote_name`: the file's path below the base URL, '/'-separated; its base name when none.
    // The manifest is asked for with "Cache-Control: no-cache" and, when `manifest_validators`
    // is set, conditionally (see HttpConditional); the result then says whether it changed.
    DownloadResult download_file(const std::string& file_name, const std::string& remote_path,
                                 long long timeout_update, long long max_attempts,
                                 long long attempt, const CancelEvent* cancel_event = nullptr,
                                 const std::optional<std::string>& remote_name = std::nullopt,
                                 const RecordDownload* record_file = nullptr);
    // An identity of the file `remote_name` below the base URL (a SHA-256), so that a kept copy
    // is only ever taken for the file it came from without keeping the address itself.
    std::string source_id(const std::string& remote_name) const;

    // The validators of the kept manifest, when it may stand for the manifest on a 304.
    std::optional<HttpValidators> manifest_validators;

  private:
    // Makes the resources directory when it is missing and the base URL end in "/"; returns the
    // local path of `file_name`. Throws when either cannot be done: such a failure is not retried.
    std::string prepare_attempt(const std::string& file_name);
    // The attempts at `file_name` over HTTP as one source; `after` removes what they left.
    AttemptSource download_source(const std::string& file_name, const CancelEvent* cancel_event,
                                  std::function<void()>& after,
                                  const std::optional<std::string>& remote_name,
                                  const RecordDownload* record_file = nullptr);
    // Under "spread" with the mirror: HTTP and the FTP mirror in turn, each once a round.
    DownloadResult download_with_mirror(const AttemptSource& http,
                                        const std::function<void()>& after, const AttemptPlan& plan,
                                        const std::string& file_name,
                                        const std::string& remote_path,
                                        const std::optional<std::string>& remote_name);

    HttpTimeLimits time_limits_;
    ProxyRoute proxy_route_;
    std::string user_agent_;
};

// The one download entry point of an update: fetches `file_name` with the transport `method`
// names ("http", which may fall back to the FTP mirror, or "ftp") and says which delivered it;
// with `record_file`, as RecordDownload says.
DownloadResult download_update_file(const std::string& method, HttpConnection& http,
                                    FtpConnection& ftp, const std::string& file_name,
                                    const std::string& remote_path, long long timeout_update,
                                    long long max_attempts, long long attempt = 1,
                                    const CancelEvent* cancel_event = nullptr,
                                    const std::optional<std::string>& remote_name = std::nullopt,
                                    const RecordDownload* record_file = nullptr);

}  // namespace korvane
