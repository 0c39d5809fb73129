// The FTP session over libcurl. The login is a transfer of its own that fetches nothing; the
// retrieval reuses its connection, so the local file can be opened between the two. Both run on
// the session's own multi handle, which keeps the connection between them and waits in short
// slices: libcurl's blocking call can sleep a whole second when the data and control
// connections finish together on a reused connection.
#include "transport/ftp_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "transport/transfer_limits.h"

namespace korvane {
namespace {

// Large reads, handed to the block handler whole.
constexpr long kBufferSize = 256L * 1024;

// Numbers go to libcurl as long, except where an option takes curl_off_t (said at the call).
void set(CURL* handle, CURLoption option, long value) {
    if (!set_curl_option(handle, option, value)) throw FtpError("cannot configure the FTP client");
}

template <typename Pointer>
requires std::is_pointer_v<Pointer>
void set(CURL* handle, CURLoption option, Pointer value) {
    if (!set_curl_option(handle, option, value)) throw FtpError("cannot configure the FTP client");
}

void set_offset(CURL* handle, CURLoption option, curl_off_t value) {
    if (!set_curl_option(handle, option, value)) throw FtpError("cannot configure the FTP client");
}

// Used to end a session without QUIT: no new connection is opened, and a transfer on the live
// one is refused before it starts.
curl_socket_t refuse_socket(void*, curlsocktype, curl_sockaddr*) { return CURL_SOCKET_BAD; }
int refuse_transfer(void*, char*, char*, int, int) { return CURL_PREREQFUNC_ABORT; }
// The facts libcurl hands over as text when it asks about a file without fetching it.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

FtpSession::FtpSession(const std::string& server, const std::string& username,
                       const std::string& password, const FtpTimeLimits& limits) {
    try {
        endpoint_ = parse_ftp_server(server);
    } catch (const FtpAddressError& problem) {
        throw FtpError(fmt::format("cannot connect to FTP server '{}': {}",
                                   server_for_messages(server), problem.what()));
    }
    server_text_ = endpoint_text(endpoint_);
    handle_ = make_curl_easy();
    multi_.reset(curl_multi_init());
    if (!multi_) throw FtpError("cannot create the FTP client");
    CURL* handle = handle_.get();
    set(handle, CURLOPT_PROTOCOLS_STR, "ftp");
    set(handle, CURLOPT_NOSIGNAL, 1L);
    // FTP always goes directly to its server: an HTTP proxy named for every scheme (all_proxy)
    // would otherwise carry it.
    set(handle, CURLOPT_PROXY, "");
    set(handle, CURLOPT_ERRORBUFFER, static_cast<char*>(error_buffer_));
    // Credentials go only through these options, never into a URL. An empty user name logs in
    // anonymously, with "anonymous@" as the password unless one is given.
    const bool anonymous = username.empty();
    set(handle, CURLOPT_USERNAME, anonymous ? "anonymous" : username.c_str());
    set(handle, CURLOPT_PASSWORD, anonymous && password.empty() ? "anonymous@" : password.c_str());
    // Passive mode (libcurl's default) with the data connection to the control connection's
    // address; no change of directory, so RETR carries the whole path unchanged.
    set(handle, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    set(handle, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    set(handle, CURLOPT_PATH_AS_IS, 1L);
    set(handle, CURLOPT_TRANSFERTEXT, 0L);
    // Large reads, handed to the block handler whole.
    set(handle, CURLOPT_BUFFERSIZE, kBufferSize);
    // SIZE before RETR, so that a file too large is refused before any of it is sent; a server
    // that refuses SIZE still gets RETR, which refuses a missing file itself.
    set(handle, CURLOPT_IGNORE_CONTENT_LENGTH, 0L);
    set(handle, CURLOPT_HEADERFUNCTION, &FtpSession::read_reply);
    set(handle, CURLOPT_HEADERDATA, this);
    apply_limits(limits);

    // The login: connect, USER/PASS, and no transfer. The connection stays in the multi handle.
    set(handle, CURLOPT_URL, ftp_url(endpoint_, "").c_str());
    set(handle, CURLOPT_NOBODY, 1L);
    const CURLcode code = perform();
    if (code != CURLE_OK) {
        const std::string failure = describe(code);
        drop();
        const std::string message =
            fmt::format("cannot log in to FTP server '{}': {}", server_text_, failure);
        throw_if_refused_for_now(message);
        throw FtpError(message);
    }
}

FtpSession::~FtpSession() { drop(); }

void FtpSession::apply_limits(const FtpTimeLimits& limits) {
    CURL* handle = handle_.get();
    set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    set(handle, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(limits.response.count()));
    set(handle, CURLOPT_LOW_SPEED_LIMIT, limits.min_speed_bytes);
    set(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
    deadline_ = limits.deadline;
}

void FtpSession::cap_receive_speed(long long bytes_per_second) {
    if (!handle_) throw FtpError("the FTP session has already ended");
    set(handle_.get(), CURLOPT_BUFFERSIZE, receive_buffer_for(bytes_per_second, kBufferSize));
    pace_.emplace(bytes_per_second);
}

void FtpSession::throw_if_refused_for_now(const std::string& message) {
    if (refusal_421_.empty()) return;
    std::string reply = std::exchange(refusal_421_, std::string());
    while (!reply.empty() && (reply.back() == '\r' || reply.back() == '\n')) reply.pop_back();
    throw ServerBackoffError(message, ftp_421_until(reply, WallClock::now()), "reply " + reply);
}

CURLcode FtpSession::perform() noexcept {
    CURLM* multi = multi_.get();
    CURL* handle = handle_.get();
    if (deadline_) {
        using namespace std::chrono;
        const auto left = duration_cast<milliseconds>(*deadline_ - steady_clock::now()).count();
        if (left <= 0) return CURLE_OPERATION_TIMEDOUT;
        if (!set_curl_option(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left))) {
            return CURLE_FAILED_INIT;
        }
    }
    if (curl_multi_add_handle(multi, handle) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_FAILED_INIT;
    int running = 1;
    while (running) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
        if (running && curl_multi_poll(multi, nullptr, 0, poll_interval_ms, nullptr) != CURLM_OK) {
            break;
        }
    }
    curl_multi_remove_handle(multi, handle);
    return result;
}

std::string FtpSession::describe(CURLcode code) const {
    return error_buffer_[0] ? std::string(error_buffer_) : std::string(curl_easy_strerror(code));
}

size_t FtpSession::write_block(char* data, size_t size, size_t count, void* session) {
    auto* self = static_cast<FtpSession*>(session);
    try {
        (*self->on_block_)(std::string_view(data, size * count));
        if (self->pace_) self->pace_->received(size * count);
        return size * count;
    } catch (...) {
        // Stops the transfer; libcurl then drops the control connection without QUIT.
        self->handler_failure_ = std::current_exception();
        return 0;
    }
}

size_t FtpSession::read_reply(char* data, size_t size, size_t count, void* session) {
    auto* self = static_cast<FtpSession*>(session);
    const std::string_view line(data, size * count);
    if (line.substr(0, 4) == "421 " || line.substr(0, 4) == "421-") {
        self->refusal_421_ = std::string(line.substr(0, 512));
    }
    // Only the reply to SIZE starts with 213 in a retrieval.
    if (!self->on_size_ || line.substr(0, 4) != "213 ") return size * count;
    std::uint64_t bytes = 0;
    bool digits = false;
    for (char c : line.substr(4)) {
        if (c < '0' || c > '9') break;
        digits = true;
        if (bytes > (UINT64_MAX - 9) / 10) break;
        bytes = bytes * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!digits) return size * count;
    try {
        (*self->on_size_)(bytes);
        return size * count;
    } catch (...) {
        self->handler_failure_ = std::current_exception();
        return 0;
    }
}

FtpSession::FileFacts FtpSession::probe(const std::string& remote_file_path) {
    if (!handle_ || !multi_) throw FtpError("the FTP session has already ended");
    CURL* handle = handle_.get();
    error_buffer_[0] = '\0';
    set(handle, CURLOPT_URL, ftp_url(endpoint_, remote_file_path).c_str());
    set(handle, CURLOPT_NOBODY, 1L);
    set(handle, CURLOPT_FILETIME, 1L);
    set(handle, CURLOPT_WRITEFUNCTION, &discard);
    const CURLcode code = perform();
    set(handle, CURLOPT_FILETIME, 0L);
    if (code != CURLE_OK) {
        const std::string message = fmt::format("cannot ask about '{}' on FTP server '{}': {}",
                                                remote_file_path, server_text_, describe(code));
        throw_if_refused_for_now(message);
        throw FtpError(message);
    }
    FileFacts facts;
    curl_off_t size = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) == CURLE_OK &&
        size >= 0) {
        facts.size = static_cast<std::uint64_t>(size);
    }
    curl_off_t modified = -1;
    if (curl_easy_getinfo(handle, CURLINFO_FILETIME_T, &modified) == CURLE_OK && modified >= 0) {
        facts.modified = static_cast<std::int64_t>(modified);
    }
    return facts;
}

void FtpSession::retrieve(const std::string& remote_file_path, const BlockHandler& on_block,
                          const SizeHandler& on_size, std::uint64_t offset) {
    if (!handle_ || !multi_) throw FtpError("the FTP session has already ended");
    CURL* handle = handle_.get();
    error_buffer_[0] = '\0';
    handler_failure_ = nullptr;
    on_block_ = &on_block;
    on_size_ = on_size ? &on_size : nullptr;
    set(handle, CURLOPT_URL, ftp_url(endpoint_, remote_file_path).c_str());
    set(handle, CURLOPT_NOBODY, 0L);
    set_offset(handle, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
    set(handle, CURLOPT_WRITEFUNCTION, &FtpSession::write_block);
    set(handle, CURLOPT_WRITEDATA, this);
    const CURLcode code = perform();
    on_block_ = nullptr;
    on_size_ = nullptr;
    if (handler_failure_) {
        drop();
        std::rethrow_exception(std::exchange(handler_failure_, nullptr));
    }
    if (code != CURLE_OK) {
        const std::string message = fmt::format("cannot retrieve '{}' from FTP server '{}': {}",
                                                remote_file_path, server_text_, describe(code));
        throw_if_refused_for_now(message);
        throw FtpError(message);
    }
}

void FtpSession::quit() noexcept {
    // Closing the multi handle ends a live connection with QUIT and waits for the reply (bounded
    // by the response limit); a connection libcurl already dropped is not touched again.
    multi_.reset();
    handle_.reset();
}

void FtpSession::drop() noexcept {
    if (!handle_ || !multi_) {
        quit();
        return;
    }
    // A transfer refused before it starts marks a live control connection as unusable, so
    // libcurl closes it without QUIT; with no live connection nothing is opened.
    CURL* handle = handle_.get();
    if (set_curl_option(handle, CURLOPT_OPENSOCKETFUNCTION, &refuse_socket) &&
        set_curl_option(handle, CURLOPT_PREREQFUNCTION, &refuse_transfer)) {
        set_curl_option(handle, CURLOPT_NOBODY, 1L);
        perform();
    }
    quit();
}

}  // namespace korvane
