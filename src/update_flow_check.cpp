// The update check's flow: the transport's preparation, then version, manifest and comparison.
#include <fmt/format.h>

#include "korvane.h"
#include "logger.h"
#include "update_flow.h"

namespace korvane {

// Must run before check_for_update, which passes both connections on. HTTP takes precedence when
// enabled; the FTP credentials are then read as well only if the FTP mirror is on, so that they
// are at hand for it.
void initialize_connection(Updater& updater, HttpConnection& http_connection,
                           FtpConnection& ftp_connection,
                           const ProgressCallback& progress_callback) {
    if (http_connection.http_update_enabled) {
        updater.update_method = "http";
        http_connection.get_url();
        if (http_connection.ftp_mirror_update_enabled) ftp_connection.get_ftp_userdata();
    } else {
        updater.update_method = "ftp";
        ftp_connection.get_ftp_userdata();
    }
    updater_log().debug("Connection for update initialized");
    emit_step(progress_callback, steps::connection_initialized,
              "Connection for update initialized");
}

bool check_for_update(Updater& updater, HttpConnection& http_connection,
                      FtpConnection& ftp_connection, const std::string& application_directory,
                      const ProgressCallback& progress_callback, const CancelEvent* cancel_event) {
    updater_log().info("Checking for updates");
    check_cancelled(cancel_event);
    // The local version is read before the manifest is fetched, and `local` is held until the
    // comparison at the end.
    const std::string local =
        updater.local_version(application_directory, progress_callback, cancel_event);
    updater.check_new_version(ResourceManagement::manifest_file(), updater.remote_path,
                              updater.timeout_update, updater.max_attempts_update, 1,
                              &http_connection, &ftp_connection, progress_callback, cancel_event);
    // This step reads the manifest and the entries taken from it, so it must follow
    // check_new_version. It also comes before check_update, so that a refused record ends the run
    // before any answer is given. With verification disabled the record is not looked at.
    if (updater.verification_enabled()) check_release_record(updater);
    check_cancelled(cancel_event);
    return updater.check_update(local, progress_callback, cancel_event);
}

}  // namespace korvane
