// The FTP transport: the scoped session and the client that downloads with retries, pauses
// between attempts and cancellation.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "about.h"
#include "connectors.h"
#include "logger.h"
#include "support/paths.h"
#include "transport/ftp_session.h"

namespace korvane {

// ---- the scoped session -------------------------------------------------------------------

FtpContextManager::FtpContextManager(std::string server, std::string username, std::string password)
    : server(std::move(server)), username(std::move(username)), password(std::move(password)) {}

// A session still open here was never left; it is dropped without QUIT.
FtpContextManager::~FtpContextManager() = default;

FtpSession& FtpContextManager::enter() {
    ftp = std::make_unique<FtpSession>(server, username, password);
    return *ftp;
}

void FtpContextManager::leave(bool cancelled) noexcept {
    if (!ftp) return;
    if (cancelled) {
        ftp->drop();
    } else {
        ftp->quit();
    }
    ftp.reset();
}

// ---- the client ---------------------------------------------------------------------------

FtpConnection::FtpConnection()
    : ftp_server(text_setting(config, {"ftp", "ftp_server"}, "")),
      ftp_username(text_setting(config, {"ftp", "userdata", "ftp_username"}, "")),
      ftp_password(text_setting(config, {"ftp", "userdata", "ftp_password"}, "")),
      encryption_enabled(to_switch(find_member(config, {"ftp", "userdata", "encryption"}))) {}

void FtpConnection::get_ftp_userdata() {
    try {
        if (encryption_enabled) {
            ftp_username = decrypt_data(find_member(config, {"ftp", "userdata", "ftp_username"}));
            ftp_password = decrypt_data(find_member(config, {"ftp", "userdata", "ftp_password"}));
            updater_log().debug(
                "User credentials for connecting to the FTP server were successfully decrypted");
        } else {
            updater_log().warning(
                "Encryption of user credentials for connecting to the FTP server is disabled");
        }
        ftp_context = [this] {
            return std::make_unique<FtpContextManager>(ftp_server, ftp_username, ftp_password);
        };
    } catch (const UpdateCancelled&) {
        throw;
    } catch (...) {
        fatal_exit(
            "Failed to determine the type of user credentials for connecting to the FTP "
            "server");
    }
}

namespace {

// One attempt: the file `name` from `remote_file_path` into `resources`. Returns the local path.
std::string download_once(const std::function<std::unique_ptr<FtpContextManager>()>& ftp_context,
                          const std::string& remote_file_path, const std::string& name,
                          const std::string& resources, const CancelEvent* cancel_event) {
    std::optional<std::string> local_path;
    std::ofstream local_file;
    std::unique_ptr<FtpContextManager> session;
    try {
        check_cancelled(cancel_event);
        if (!fs::exists(resources)) {
            fs::create_directories(resources);
            updater_log().debug(
                fmt::format("Created a temporary directory for downloading update files: '{}'",
                            absolute_path(resources)));
        }
        local_path = (fs::path(resources) / name).string();
        if (!ftp_context) {
            throw KorvaneError(
                "the FTP connection has no session factory: its credentials "
                "were never prepared");
        }
        session = ftp_context();
        FtpSession& ftp = session->enter();
        // Touched only now that the login has succeeded.
        local_file.open(*local_path, std::ios::binary | std::ios::trunc);
        if (!local_file) {
            throw KorvaneError(fmt::format("cannot open local file '{}' for writing", *local_path));
        }
        ftp.retrieve(remote_file_path, [&](std::string_view block) {
            check_cancelled(cancel_event);
            local_file.write(block.data(), static_cast<std::streamsize>(block.size()));
            if (!local_file) {
                throw KorvaneError(fmt::format("cannot write to local file '{}'", *local_path));
            }
        });
        local_file.close();
        if (!local_file) {
            throw KorvaneError(fmt::format("cannot write to local file '{}'", *local_path));
        }
        session->leave(false);
        check_cancelled(cancel_event);
        return *local_path;
    } catch (const UpdateCancelled&) {
        if (local_file.is_open()) local_file.close();
        if (session) session->leave(true);
        if (local_path) {
            std::error_code ignored;
            fs::remove(*local_path, ignored);
        }
        throw;
    } catch (...) {
        if (local_file.is_open()) local_file.close();
        if (session) session->leave(false);
        throw;
    }
}

}  // namespace

DownloadResult FtpConnection::download_file(const std::string& file_name,
                                            const std::string& remote_path,
                                            long long timeout_update, long long max_attempts,
                                            long long attempt, const CancelEvent* cancel_event) {
    const std::string name = base_name(file_name);
    const std::string remote_file_path = remote_path + "/" + name;
    const std::string resources = directory_part(manifest_file());
    for (long long current = attempt;; ++current) {
        try {
            std::string local_path =
                download_once(ftp_context, remote_file_path, name, resources, cancel_event);
            updater_log().info(
                fmt::format("File '{}' was successfully downloaded from the FTP server to '{}'",
                            remote_file_path, absolute_path(resources)));
            return {std::move(local_path), "ftp"};
        } catch (const UpdateCancelled&) {
            throw;
        } catch (...) {
            if (current >= max_attempts) {
                fatal_exit(fmt::format(
                    "Failed to download file '{}' from the FTP server after ({}) attempts",
                    remote_file_path, max_attempts));
            }
            updater_log().warning(fmt::format(
                "Attempt ({}) to download file '{}' from the FTP server failed. Retrying in ({}) "
                "seconds...",
                current, remote_file_path, timeout_update));
            wait_or_cancel(cancel_event, static_cast<double>(timeout_update));
        }
    }
}

}  // namespace korvane
