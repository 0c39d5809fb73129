// The Updater's main operation and the update run, in named steps: the launcher's copy-and-start
// step, or in the temporary copy the check, the executable fetched and verified, the archive
// fetched and verified, the target stopped, the installation and the completion action.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "about.h"
#include "formats/release_rollout.h"
#include "korvane.h"
#include "logger.h"
#include "platform/process.h"
#include "support/paths.h"

namespace korvane {
namespace {

// The pointer looks into `downloaded` and is null when the download carries no digest. It is valid
// only while that result lives, so the callers below hand it on within the same call and do not
// keep it.
const FileDigest* known_digest(const DownloadResult& downloaded) {
    return downloaded.digest ? &*downloaded.digest : nullptr;
}

// Whether the downloaded file `name` on disk is the file received: its digest (read back while
// it was written, or read now) equals the digest of the bytes as they arrived. A file that
// another process changed while it arrived fails here, as a corrupt download, before its
// signature is looked at; the digest read now is kept for the verification to take over.
bool stored_as_received(ResourceManagement& files, const std::string& name,
                        DownloadResult& downloaded, const CancelEvent* cancel_event) {
    if (!downloaded.digest) {
        FileDigest read_as;
        if (!files.file_sha256(downloaded.local_path, sha256_piece_size, cancel_event, nullptr,
                               &read_as)) {
            return false;  // the failure is logged
        }
        downloaded.digest = std::move(read_as);
    }
    if (downloaded.digest->digest == downloaded.received_sha256) return true;
    updater_log().warning(
        fmt::format("File '{}' on disk is not the file received: SHA-256 {} on disk, {} received",
                    name, downloaded.digest->digest, downloaded.received_sha256));
    return false;
}

// The first lines of every run in the temporary copy.
void announce_run(const Json& config) {
    updater_log().info("updater.exe started");
    updater_log().info(fmt::format("Executable file version: {}", about::version));
    updater_log().debug(fmt::format("Working directory: '{}'", about::work_directory()));
    updater_log().debug(fmt::format("Configuration file read: {}", config_dump(config)));
}

// The result as the last progress event: completed, cancelled or error.
void emit_result(const ProgressCallback& progress_callback, const UpdateResult& result) {
    // Success is tested first, so a result with both flags set would go out as completed. A result
    // with neither flag is an error, whatever its message says.
    if (result.success) {
        emit_step(progress_callback, steps::completed, result.message, "completed");
    } else if (result.cancelled) {
        emit_step(progress_callback, steps::cancelled, result.message, "cancelled");
    } else {
        emit_step(progress_callback, steps::error, result.message, "error");
    }
}

}  // namespace

Updater::Updater(FtpConnection& ftp, HttpConnection& http) : ftp_connect(ftp), http_connect(http) {
    signature_check_disable_config =
        text_setting(config, {"update", "signature_check_disable_key"}, "");
    remote_path = text_setting(config, {"update", "ftp_path"}, "");
    max_attempts_update = integer_setting(config, {"update", "attempt_count"}, 5);
    timeout_update = integer_setting(config, {"update", "attempt_timeout"}, 10);
    channel = text_setting(config, {"update", "channel"}, "");
    if (channel == stable_channel) channel.clear();
}

// The installation asks this again after the downloads, in verify_installed_file() and
// extract_archive(), so one setting governs the downloaded files and the installed one alike.
bool Updater::verification_enabled() const {
    return verification_on(signature_check_disable_config);
}

UpdateResult Updater::main(const std::string& main_file, const std::string& temp_dir,
                           const std::optional<std::vector<std::string>>& forwarded_args,
                           const ProgressCallback& progress_callback, bool exit_on_complete,
                           bool cleanup_on_complete, const CancelEvent* cancel_event) {
    // launch_temporary_copy() finishes in end_process(), with 0 once the copy has been started and
    // 1 when starting it failed. What follows is therefore the work of the temporary copy.
    if (!is_temporary_copy(main_file, temp_dir)) {
        launch_temporary_copy(main_file, temp_dir, forwarded_args);
    }
    try {
        announce_run(config);
        // The repair comes before any connection or download, because it may remove downloads that
        // an earlier run left and that must not be written again.
        exit_on_error("Failed to finish the interrupted installation", [&] {
            recover_interrupted_installation();
            drop_resources_link();
        });
        // This call stands outside settled_update(), so an exception from it is not turned into an
        // ordinary failed result there but reaches the catch below.
        initialize_connection(*this, http_connect, ftp_connect, progress_callback);
        const UpdateResult result = settled_update(main_file, progress_callback, cancel_event);
        emit_result(progress_callback, result);
        if (cleanup_on_complete) clear_temp();
        // The exit code tells that the run came to a result, not that it updated anything: a
        // cancelled or failed result ends with 0 too, and the catch below uses 1. A caller that
        // needs the difference reads the last progress event.
        if (exit_on_complete) end_process(0);
        return result;
    } catch (...) {
        updater_log().critical("Unexpected interruption of the main thread occurred",
                               std::current_exception());
        if (cleanup_on_complete) clear_temp();
        if (exit_on_complete) end_process(1);
        const UpdateResult failed{false, false,
                                  "Unexpected interruption of the main thread occurred"};
        emit_step(progress_callback, steps::error, failed.message, "error");
        return failed;
    }
}

UpdateResult Updater::settled_update(const std::string& main_file,
                                     const ProgressCallback& progress_callback,
                                     const CancelEvent* cancel_event) {
    try {
        check_cancelled(cancel_event);
        if (!check_for_update(*this, http_connect, ftp_connect,
                              UpdaterLayout::application_directory(), progress_callback,
                              cancel_event)) {
            updater_log().info("Update not found");
            clear_update_resources();
            return completed_result(false);
        }
        updater_log().info("Update found");
        emit_step(progress_callback, steps::update_found, "Downloading the update");
        check_cancelled(cancel_event);
        const FetchedExecutable fetched =
            fetch_executable(http_connect, ftp_connect, progress_callback, cancel_event);
        if (!fetched.valid) {
            const std::string text =
                fmt::format("File '{}' failed authenticity verification", exe_name);
            updater_log().warning(text);
            clear_update_resources();
            return {false, false, text};
        }
        if (update_run(fetched.version, main_file, &http_connect, &ftp_connect, progress_callback,
                       cancel_event)) {
            record_channel_switch(*this);
            return completed_result(true);
        }
        discard_staged_installation();
        return {false, false, "The update did not complete correctly"};
    } catch (const UpdateCancelled&) {
        updater_log().info("The update was cancelled by the user");
        const bool restored = rollback_cancelled_update();
        verified_archive.reset();
        clear_update_resources();
        if (restored) return {false, false, "The update was cancelled", true};
        return {false, false,
                "Failed to restore the original executable after update cancellation"};
    } catch (...) {
        updater_log().error("Failed to perform the update", std::current_exception());
        discard_staged_installation();
        return {false, false, "Failed to perform the update"};
    }
}

bool Updater::fetch_and_verify(const FetchStep& step, HttpConnection& http, FtpConnection& ftp,
                               const ProgressCallback& progress_callback,
                               const CancelEvent* cancel_event) {
    if (step.smaller && verification_enabled()) {
        if (const std::optional<DownloadResult> made = step.smaller()) {
            emit_step(progress_callback, step.downloaded_step, step.downloaded_text);
            step.take(*made);
            if (step.verify(*made)) return true;
            updater_log().warning(fmt::format(
                "File '{}' made from a smaller download failed authenticity verification; "
                "downloading the full file",
                step.name));
            verified_archive.reset();
            std::error_code ignored;
            fs::remove(path_from_utf8(made->local_path), ignored);
        }
    }
    const auto fetch = [&] {
        DownloadResult downloaded = download_update_file(
            update_method.value_or("ftp"), http, ftp, step.name, remote_path, timeout_update,
            max_attempts_update, 1, cancel_event, step.remote_name);
        check_cancelled(cancel_event);
        updater_log().info(fmt::format("File '{}' was downloaded in full: {} bytes", step.name,
                                       get_size_file(downloaded.local_path)));
        return downloaded;
    };
    const auto take_and_verify = [&](DownloadResult& downloaded) {
        const bool as_received = stored_as_received(*this, step.name, downloaded, cancel_event);
        step.take(downloaded);
        return as_received && step.verify(downloaded);
    };
    DownloadResult downloaded = fetch();
    emit_step(progress_callback, step.downloaded_step, step.downloaded_text);
    if (!verification_enabled()) {
        step.take(downloaded);
        return true;
    }
    bool valid = take_and_verify(downloaded);
    if (!valid && downloaded.resumed) {
        // Pieces of two different files may have been joined: the whole file once more, from
        // its first byte.
        updater_log().warning(step.resumed_warning);
        downloaded = fetch();
        valid = take_and_verify(downloaded);
    }
    return valid;
}

Updater::FetchedExecutable Updater::fetch_executable(HttpConnection& http, FtpConnection& ftp,
                                                     const ProgressCallback& progress_callback,
                                                     const CancelEvent* cancel_event) {
    ExecutableFacts facts;
    const FetchStep step{
        exe_name,
        release_record ? release_record->exe_path : std::nullopt,
        steps::update_file_downloaded,
        fmt::format("File '{}' downloaded", exe_name),
        fmt::format("Resumed file '{}' failed authenticity verification; downloading it again "
                    "from the beginning",
                    exe_name),
        [&](const DownloadResult& downloaded) {
            facts = read_executable_facts(downloaded.local_path, cancel_event,
                                          known_digest(downloaded));
        },
        [&](const DownloadResult&) {
            return verify_executable(exe_signature, facts, exe_name, cancel_event);
        },
        [&]() -> std::optional<DownloadResult> {
            if (!release_record) return std::nullopt;
            return fetch_smaller(exe_name, release_record->exe.size, true, http, ftp, cancel_event);
        }};
    const bool valid = fetch_and_verify(step, http, ftp, progress_callback, cancel_event);
    verified_executable = valid ? facts.read_as : std::nullopt;
    if (!verification_enabled()) {
        updater_log().warning("Warning: server file signature verification is disabled");
    } else if (valid) {
        const std::string text =
            fmt::format("File '{}' passed authenticity verification", exe_name);
        updater_log().info(text);
        emit_step(progress_callback, steps::update_file_verified, text);
    }
    return {valid, facts.version};
}

bool Updater::fetch_archive(HttpConnection& http, FtpConnection& ftp,
                            const ProgressCallback& progress_callback,
                            const CancelEvent* cancel_event) {
    const FetchStep step{
        *zip_name,
        release_record ? release_record->archive_path : std::nullopt,
        steps::archive_downloaded,
        fmt::format("ZIP archive '{}' downloaded", *zip_name),
        fmt::format("Resumed ZIP archive '{}' failed authenticity verification; downloading it "
                    "again from the beginning",
                    *zip_name),
        [&](const DownloadResult& downloaded) { zip_path = downloaded.local_path; },
        [&](const DownloadResult& downloaded) {
            return verify_archive(zip_signature, zip_path, *zip_name, cancel_event,
                                  known_digest(downloaded));
        },
        [&]() -> std::optional<DownloadResult> {
            if (!release_record || !release_record->archive) return std::nullopt;
            return fetch_smaller(*zip_name, release_record->archive->size, false, http, ftp,
                                 cancel_event);
        }};
    if (!fetch_and_verify(step, http, ftp, progress_callback, cancel_event)) {
        updater_log().warning(
            fmt::format("ZIP archive '{}' failed authenticity verification", *zip_name));
        clear_update_resources();
        return false;
    }
    if (verification_enabled()) {
        const std::string text =
            fmt::format("ZIP archive '{}' passed authenticity verification", *zip_name);
        updater_log().info(text);
        emit_step(progress_callback, steps::archive_verified, text);
    }
    check_cancelled(cancel_event);
    return true;
}

// There are three ways out: true when the process is gone, false when it did not stop, which ends
// the update with an ordinary result, and an exception, which exit_on_error() handles as a failure
// of the scripts.
bool Updater::stop_target(const std::string& script_base, const ProgressCallback& progress_callback,
                          const CancelEvent* cancel_event) {
    return exit_on_error("Running management scripts failed", [&] {
        try {
            check_cancelled(cancel_event);
            // The startup action precedes the process check, so a script that makes the
            // application quit has been started before the check looks for it.
            if (action_startup) {
                emit_step(progress_callback, steps::startup_action_started,
                          fmt::format("'{}' will be started", json_text(startup_script)));
                action_run(startup_script, script_base, true);
                check_cancelled(cancel_event);
            }
            if (!check_process_cycle(exe_name, cancel_event)) {
                discard_staged_installation();
                return false;
            }
        } catch (const UpdateCancelled&) {
            // A cancellation is passed on as it is; unlike a failure, it does not discard the
            // staged files at this point.
            throw;
        } catch (...) {
            // The fatal exit follows: nothing staged may stay for the next run to find.
            discard_staged_installation();
            throw;
        }
        emit_step(progress_callback, steps::target_process_stopped,
                  fmt::format("Process '{}' has exited or was not running", exe_name));
        return true;
    });
}

// Takes no cancel event, and is called after a successful installation as well as after a failed
// one. It does nothing when the action is switched off.
void Updater::start_completion_action(const std::string& script_base,
                                      const ProgressCallback& progress_callback) {
    if (!action_completion) return;
    emit_step(progress_callback, steps::completion_action_started,
              fmt::format("'{}' will be started", json_text(complete_script)));
    action_run(complete_script, script_base);
}

bool Updater::update_run(const std::string& temp_file_version,
                         const std::optional<std::string>& main_file_path,
                         HttpConnection* http_connection, FtpConnection* ftp_connection,
                         const ProgressCallback& progress_callback,
                         const CancelEvent* cancel_event) {
    HttpConnection& http = http_connection ? *http_connection : http_connect;
    FtpConnection& ftp = ftp_connection ? *ftp_connection : ftp_connect;
    const std::string script_base = main_file_path.value_or(absolute_path(about::argument_zero()));

    check_cancelled(cancel_event);
    updater_log().debug(fmt::format("Downloaded file version: {}", temp_file_version));
    if (!new_version || temp_file_version != *new_version) {
        updater_log().warning(
            "The downloaded file version differs from the data in 'manifest.json'; the update "
            "process will be interrupted");
        clear_update_resources();
        return false;
    }
    if (zip_name) {
        check_cancelled(cancel_event);
        if (!fetch_archive(http, ftp, progress_callback, cancel_event)) return false;
    }
    // Everything that grows with the size of the build is done while the application still runs.
    check_cancelled(cancel_event);
    stage_installation(cancel_event);
    if (!stop_target(script_base, progress_callback, cancel_event)) return false;
    test_point("target_stopped");

    // The installation and the completion action; a failure of either is the fatal exit, with
    // the completion action started first.
    try {
        updater_log().info("Update started");
        const bool installed = upgrade(UpdaterLayout::application_directory() + path_separator, 1,
                                       progress_callback, cancel_event);
        start_completion_action(script_base, progress_callback);
        return installed;
    } catch (const UpdateCancelled&) {
        throw;
    } catch (...) {
        updater_log().error("Failed to start the update process", std::current_exception());
        start_completion_action(script_base, progress_callback);
        clear_temp();
        end_process(1);
    }
}

}  // namespace korvane
