// Fetching one named file into the resources directory over FTP, or over HTTP with the FTP
// server as a mirror.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "sys_manager.h"
#include "transport/http_transfer.h"

namespace korvane {

class FtpSession;  // a connected, logged-in FTP control connection (connectors implementation)

// A scoped FTP session: connect and log in on enter, end the session on leave.
class FtpContextManager {
  public:
    FtpContextManager(std::string server, std::string username, std::string password);
    ~FtpContextManager();
    FtpContextManager(const FtpContextManager&) = delete;
    FtpContextManager& operator=(const FtpContextManager&) = delete;

    // Connects and logs in; throws on failure (the connection is dropped without QUIT).
    FtpSession& enter();
    // Ends the session: QUIT unless `cancelled`, then close. Never throws.
    void leave(bool cancelled) noexcept;

    std::string server;
    std::string username;
    std::string password;
    std::unique_ptr<FtpSession> ftp;
};

// (local path, "ftp" or "http")
using DownloadResult = std::pair<std::string, std::string>;

class FtpConnection : public ResourceManagement {
  public:
    FtpConnection();

    std::string ftp_server;
    std::string ftp_username;
    std::string ftp_password;
    std::function<std::unique_ptr<FtpContextManager>()> ftp_context;
    bool encryption_enabled = false;

    void get_ftp_userdata();
    DownloadResult download_file(const std::string& file_name, const std::string& remote_path,
                                 long long timeout_update, long long max_attempts,
                                 long long attempt, const CancelEvent* cancel_event = nullptr);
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

    void get_url();
    DownloadResult download_file(const std::string& file_name, const std::string& remote_path,
                                 long long timeout_update, long long max_attempts,
                                 long long attempt, const CancelEvent* cancel_event = nullptr);

  private:
    HttpTimeLimits time_limits_;
};

}  // namespace korvane
