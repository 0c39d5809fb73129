// The update check's flow: the transport's preparation, then version, manifest and comparison.
#include <fmt/format.h>

#include <chrono>

#include "korvane.h"
#include "logger.h"
#include "support/paths.h"
#include "support/unix_time.h"
#include "update_flow.h"
#include "update_flow_kept_manifest.h"

namespace korvane {
namespace {

// The manifest is asked for conditionally when this installation verified the one it keeps, from
// the same HTTP source.
void ask_conditionally(Updater& updater, HttpConnection& http) {
    // Both are cleared first, so that the early returns below leave no validators or kept manifest
    // from a previous check behind.
    http.manifest_validators.reset();
    updater.kept_manifest.reset();
    if (!updater.verification_enabled() || updater.update_method != "http") return;
    updater.kept_manifest = read_kept_manifest(kept_manifest_file());
    // Validators mean something only to the source that issued them, so a copy from another source
    // is dropped and the manifest is fetched in full.
    if (!updater.kept_manifest ||
        updater.kept_manifest->source != http.source_id(updater.manifest_remote_name())) {
        updater.kept_manifest.reset();
        return;
    }
    const std::int64_t age = unix_seconds_now() - updater.kept_manifest->verified_at;
    // With an interval of 6 hours, an age of 21599 seconds is answered from the copy and 21600
    // goes to the server. An interval of 0 turns this off. A negative age means the clock now
    // stands before the verification time, so the copy cannot be called recent and the server is
    // asked.
    if (updater.check_interval_hours > 0 && age >= 0 && age < updater.check_interval_hours * 3600) {
        updater.answer_from_kept_manifest = true;
        updater_log().info(fmt::format(
            "The manifest this installation verified at {} is less than ({}) hours old "
            "(update.check_interval_hours); the check answers from it without asking the server",
            backoff_time_text(WallClock::from_time_t(updater.kept_manifest->verified_at)),
            updater.check_interval_hours));
        return;
    }
    const HttpValidators& validators = updater.kept_manifest->validators;
    // Without an ETag or a Last-Modified value there is nothing to make the request conditional
    // on, so it stays a plain one.
    if (!validators.etag.empty() || !validators.last_modified.empty()) {
        http.manifest_validators = validators;
    }
}

// A manifest that came whole over HTTP and passed the checks is kept, with its validators.
void keep_verified_manifest(const Updater& updater, const HttpConnection& http) {
    const DownloadResult& download = updater.manifest_download;
    // A "not modified" answer leaves the kept copy and its verification time as they were, and a
    // download without validators replaces nothing.
    if (updater.update_method != "http" || download.not_modified || !download.validators) return;
    // Keeping the copy only spares later requests, so a failure here is logged and the check goes
    // on to its answer.
    try {
        KeptManifest kept{http.source_id(updater.manifest_remote_name()), *download.validators,
                          unix_seconds_now(), read_file_bytes(path_from_utf8(download.local_path))};
        write_kept_manifest(kept_manifest_file(), kept);
    } catch (...) {
        updater_log().warning("The verified manifest could not be read back to be kept",
                              std::current_exception());
    }
}

}  // namespace

void initialize_connection(Updater& updater, HttpConnection& http_connection,
                           FtpConnection& ftp_connection,
                           const ProgressCallback& progress_callback) {
    if (http_connection.http_update_enabled) {
        updater.update_method = "http";
        http_connection.get_url();
        // The mirror's FTP data is prepared along with HTTP because check_for_update may switch to
        // FTP midway, and it does not run this preparation again.
        if (http_connection.ftp_mirror_update_enabled) ftp_connection.get_ftp_userdata();
    } else {
        updater.update_method = "ftp";
        ftp_connection.get_ftp_userdata();
    }
    updater_log().debug("Connection for update initialized");
    emit_step(progress_callback, steps::connection_initialized,
              "Connection for update initialized");
}

void check_file_signatures(Updater& updater) {
    // Without a record there are no verified facts to build the signed fields from, so the
    // signatures are not looked at here.
    if (!updater.release_record) return;
    const ReleaseRecord& record = *updater.release_record;
    const auto refuse_unless = [&](bool verified, const std::string& name) {
        if (!verified) {
            fatal_exit(
                fmt::format("The per-file signature of '{}' does not verify against the keys "
                            "trusted now; the update would refuse the release",
                            name),
                nullptr);
        }
    };
    // The fields come from the verified record, while the signature comes from the manifest. A
    // signature made over another version, size, name or hash therefore fails.
    const SignedFields exe =
        executable_fields(record.exe.version, static_cast<long long>(record.exe.size),
                          record.exe.name, record.exe.sha256);
    refuse_unless(
        updater.verify_metadata(updater.exe_signature, exe.key1, exe.key2, exe.key3, exe.key4),
        record.exe.name);
    // A record may name no archive; then the executable's signature alone decides.
    if (record.archive) {
        const SignedFields archive = archive_fields(static_cast<long long>(record.archive->size),
                                                    record.archive->name, record.archive->sha256);
        refuse_unless(updater.verify_metadata(updater.zip_signature, archive.key1, archive.key2,
                                              archive.key3, archive.key4),
                      record.archive->name);
    }
    updater_log().debug("The per-file signatures verify over the release record's facts");
}

bool check_for_update(Updater& updater, HttpConnection& http_connection,
                      FtpConnection& ftp_connection, const std::string& application_directory,
                      const ProgressCallback& progress_callback, const CancelEvent* cancel_event) {
    updater_log().info("Checking for updates");
    check_cancelled(cancel_event);
    const std::string local =
        updater.local_version(application_directory, progress_callback, cancel_event);
    // Has to run before the fetch, since it sets or clears the validators on the HTTP connection
    // and decides whether the kept manifest answers instead.
    ask_conditionally(updater, http_connection);
    // Shared by the first request and the one to the mirror. It captures by reference, so the
    // second call runs with the update method already changed to FTP.
    const auto fetch_manifest = [&] {
        updater.check_new_version(ResourceManagement::manifest_file(), updater.remote_path,
                                  updater.timeout_update, updater.max_attempts_update, 1,
                                  &http_connection, &ftp_connection, progress_callback,
                                  cancel_event);
    };
    fetch_manifest();
    if (updater.verification_enabled()) {
        RecordOutcome outcome = check_release_record(updater);
        // Only a source that is behind leads to the mirror, and only once. A withheld release does
        // not, and a refused record has already ended the run inside check_release_record.
        if (outcome.kind == RecordOutcome::Kind::behind && updater.update_method == "http" &&
            http_connection.ftp_mirror_update_enabled) {
            updater_log().warning(fmt::format(
                "The manifest on HTTP storage is behind: its release record has sequence {}, "
                "lower than {}, the highest this installation has verified; asking the FTP mirror",
                outcome.behind.sequence, outcome.behind.highest));
            // The method stays FTP after the check, so keep_verified_manifest also skips a
            // manifest that came from the mirror.
            updater.update_method = "ftp";
            fetch_manifest();
            // The mirror's manifest goes through the same verification, and its outcome replaces
            // the first one.
            outcome = check_release_record(updater);
        }
        // Reached when the mirror is behind too, or when there was no mirror to ask. Returning
        // here, before the manifest is kept, prevents an older one from replacing the kept copy.
        if (outcome.kind == RecordOutcome::Kind::behind) {
            updater_log().warning(fmt::format(
                "No source has a release newer than this installation has verified: the release "
                "record served has sequence {}, lower than {}; answering that there is no update",
                outcome.behind.sequence, outcome.behind.highest));
            return false;
        }
        // Comes before the withheld case on purpose: that manifest is verified too, so the next
        // check can ask conditionally even though nothing is offered now.
        keep_verified_manifest(updater, http_connection);
        if (outcome.kind == RecordOutcome::Kind::withheld) return false;
    }
    // The downloads may have taken a while, so a cancellation made meanwhile is honoured before
    // the versions are compared.
    check_cancelled(cancel_event);
    return updater.check_update(local, progress_callback, cancel_event);
}

}  // namespace korvane
