// One FTP session over libcurl: connect and log in, retrieve one file block by block, and end
// with QUIT or by dropping the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/errors.h"
#include "transport/curl_handle.h"
#include "transport/ftp_address.h"
#include "transport/server_backoff.h"
#include "transport/transfer_limits.h"

namespace korvane {

// A failure of the FTP session: connection, login, a refused or broken transfer, a time limit.
class FtpError : public KorvaneError {
  public:
    using KorvaneError::KorvaneError;
};

// How long the session waits before it gives up. A server that accepts the connection and then
// stops answering ends the operation as a failure.
struct FtpTimeLimits {
    std::chrono::milliseconds connect{15000};  // TCP connection, control and data
    std::chrono::seconds response{30};         // each reply on the control connection
    std::chrono::seconds stall{30};            // below `min_speed_bytes` a second this long
    long min_speed_bytes = 1;
    // When set, every operation of the session fails once this moment has passed.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

class FtpSession {
  public:
    // Connects to `server` ("host", "host:port", "[v6address]:port"; port 21 by default) and
    // logs in; an empty user name logs in anonymously. On failure throws FtpError and drops the
    // connection without QUIT.
    FtpSession(const std::string& server, const std::string& username, const std::string& password,
               const FtpTimeLimits& limits = {});
    ~FtpSession();
    FtpSession(const FtpSession&) = delete;
    FtpSession& operator=(const FtpSession&) = delete;

    // Called for each block of file data in the order the blocks arrive; may throw.
    using BlockHandler = std::function<void(std::string_view block)>;
    // Called with the size the server answers to SIZE, before RETR is sent; may throw.
    using SizeHandler = std::function<void(std::uint64_t bytes)>;

    // Asks for the size with "SIZE {remote_file_path}" (a server that does not answer it is
    // fine), then sends "RETR {remote_file_path}" in binary mode over a passive data connection.
    // A failure of the transfer throws FtpError; the session can still be ended with QUIT. An
    // exception from a handler stops the transfer, drops the connection without QUIT and passes
    // on as it is.
    // With `offset` above 0 the server is asked for the file from that byte on (REST) and the
    // size handler still gets the size of the whole file.
    void retrieve(const std::string& remote_file_path, const BlockHandler& on_block,
                  const SizeHandler& on_size = {}, std::uint64_t offset = 0);

    // What the server says of a file without sending it: its size (SIZE) and modification time
    // (MDTM, seconds since the epoch); either is empty when the server does not answer it.
    struct FileFacts {
        std::optional<std::uint64_t> size;
        std::optional<std::int64_t> modified;
        bool operator==(const FileFacts&) const = default;
    };
    // Asks SIZE and MDTM of `remote_file_path`. Throws FtpError when the server refuses.
    FileFacts probe(const std::string& remote_file_path);

    // Holds the file data of later retrievals to at most `bytes_per_second` (SpeedCap, after
    // each block is handled, in small reads); 0: no cap.
    void cap_receive_speed(long long bytes_per_second);

    // Sends QUIT, takes the reply and closes. Never throws; failures are ignored.
    void quit() noexcept;
    // Closes the connection at once without QUIT. Never throws.
    void drop() noexcept;

    const std::string& server() const { return server_text_; }

  private:
    // Runs the transfer set up on the easy handle to its end; the connection stays in the multi
    // handle's cache afterwards unless libcurl closed it.
    CURLcode perform() noexcept;
    static size_t write_block(char* data, size_t size, size_t count, void* session);
    static size_t read_reply(char* data, size_t size, size_t count, void* session);
    void apply_limits(const FtpTimeLimits& limits);
    std::string describe(CURLcode code) const;
    // After a failure `message`: throws ServerBackoffError when the server replied 421 (it
    // closes the service for now), so that it is left alone until the time the reply names.
    void throw_if_refused_for_now(const std::string& message);

    FtpEndpoint endpoint_;
    std::string server_text_;
    static constexpr int poll_interval_ms = 20;

    CurlEasy handle_;
    CurlMulti multi_;  // declared after the easy handle, so it is cleaned up first
    char error_buffer_[CURL_ERROR_SIZE] = {};
    const BlockHandler* on_block_ = nullptr;
    const SizeHandler* on_size_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::exception_ptr handler_failure_;
    std::optional<SpeedCap> pace_;
    std::string refusal_421_;  // the last reply 421 the server sent, until a failure takes it
};

}  // namespace korvane
