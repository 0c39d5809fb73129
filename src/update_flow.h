// The update engine's flow: progress events, results and cancellation, and the update check.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "crypto/trusted_keys.h"
#include "formats/json_text.h"
#include "formats/release_record.h"
#include "support/errors.h"

namespace korvane {

// One step of the update as the watcher sees it.
struct ProgressEvent {
    const std::string step;
    const std::string message;
    const std::string status = "running";  // "running", "completed", "cancelled" or "error"
    const std::optional<int> progress;     // bar position after this step; none leaves it
};

// How an update run ended: a plain value, made once at the end of a run.
struct UpdateResult {
    bool success = false;
    bool updated = false;
    std::string message;
    bool cancelled = false;
};

// Carries a cancellation through the engine; always "The update was cancelled".
class UpdateCancelled : public Cancellation {
  public:
    UpdateCancelled() : Cancellation("The update was cancelled") {}
};

// A thread-safe flag: set by the window, read and waited on by the update.
class CancelEvent {
  public:
    void set();
    bool is_set() const;
    // Waits at most `seconds`; true when the flag was set (at once when it already is).
    bool wait(double seconds) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

using ProgressCallback = std::function<void(const ProgressEvent&)>;

// The steps with their progress numbers, in the order a full update emits them.
struct ProgressStep {
    const char* step;
    std::optional<int> progress;
};
namespace steps {
inline constexpr ProgressStep connection_initialized{"connection_initialized", 8};
inline constexpr ProgressStep local_version_loaded{"local_version_loaded", 26};
inline constexpr ProgressStep manifest_downloaded{"manifest_downloaded", 36};
inline constexpr ProgressStep manifest_parsed{"manifest_parsed", 44};
inline constexpr ProgressStep version_checked{"version_checked", 50};
inline constexpr ProgressStep update_found{"update_found", 54};
inline constexpr ProgressStep update_file_downloaded{"update_file_downloaded", 60};
inline constexpr ProgressStep update_file_verified{"update_file_verified", 66};
inline constexpr ProgressStep archive_downloaded{"archive_downloaded", 64};
inline constexpr ProgressStep archive_verified{"archive_verified", 68};
inline constexpr ProgressStep startup_action_started{"startup_action_started", 70};
inline constexpr ProgressStep target_process_stopped{"target_process_stopped", 74};
inline constexpr ProgressStep backup_created{"backup_created", 78};
inline constexpr ProgressStep new_file_installed{"new_file_installed", 84};
inline constexpr ProgressStep installed_file_verified{"installed_file_verified", 90};
inline constexpr ProgressStep non_cancellable{"non_cancellable", 90};
inline constexpr ProgressStep archive_extracted{"archive_extracted", 94};
inline constexpr ProgressStep completion_action_started{"completion_action_started", 96};
inline constexpr ProgressStep post_update_command_started{"post_update_command_started", 98};
inline constexpr ProgressStep completed{"completed", 100};
inline constexpr ProgressStep cancelled{"cancelled", std::nullopt};
inline constexpr ProgressStep error{"error", std::nullopt};
}  // namespace steps

// Raises UpdateCancelled when `cancel_event` is given and set.
void check_cancelled(const CancelEvent* cancel_event);

// Passes `seconds` of time; the real one sleeps, tests give one that records and returns.
using Sleep = std::function<void(double seconds)>;

// The cancellable pause: without an event passes `timeout` seconds through `sleep` (a real sleep
// when empty); with one, waits on it and raises UpdateCancelled as soon as it is set.
void wait_or_cancel(const CancelEvent* cancel_event, double timeout, const Sleep& sleep = {});

// A cancellable pause as the process watch takes it: wait_or_cancel unless a test gives another.
using Pause = std::function<void(const CancelEvent* cancel_event, double seconds)>;

// Calls `callback` with a new event; without a callback does nothing.
void emit_progress(const ProgressCallback& callback, const std::string& step,
                   const std::string& message, const std::string& status = "running",
                   std::optional<int> progress = std::nullopt);

// emit_progress for one of the steps above with its own number.
void emit_step(const ProgressCallback& callback, const ProgressStep& step,
               const std::string& message, const std::string& status = "running");

// (true, true, "The update has been completed successfully") or (true, false, "Update not found").
UpdateResult completed_result(bool updated);

class Updater;
class HttpConnection;
class FtpConnection;

// Chooses HTTP or FTP for the run and prepares the address and credentials.
void initialize_connection(Updater& updater, HttpConnection& http_connection,
                           FtpConnection& ftp_connection,
                           const ProgressCallback& progress_callback = {});

// Reads the target's version in `application_directory`, downloads and reads manifest.json and
// compares; true when the server holds a newer build.
bool check_for_update(Updater& updater, HttpConnection& http_connection,
                      FtpConnection& ftp_connection, const std::string& application_directory,
                      const ProgressCallback& progress_callback = {},
                      const CancelEvent* cancel_event = nullptr);

// A source that serves a genuine, unexpired release record older than the highest this
// installation has verified: it is behind (a cache or mirror that has not seen the release yet).
struct SourceBehind {
    std::uint64_t sequence;  // the record it served
    std::uint64_t highest;   // the highest this installation has verified
};

// What the release record says to this installation, when it does not refuse the manifest.
struct RecordOutcome {
    enum class Kind {
        passed,    // the release (or the previous one its rollout names) is offered
        behind,    // the source is behind: `behind` says how far
        withheld,  // a staged rollout does not offer it to this installation yet
    };
    Kind kind = Kind::passed;
    SourceBehind behind{0, 0};
};

// Verifies the manifest's release record, when it has one, after the update check read the
// manifest: the key rotation is followed from the keys trust_state.json holds, the record must be
// signed by a threshold of them, unexpired, not older than the highest sequence verified before
// (the same sequence only with the same statement), of the channel this installation follows,
// and agree with the manifest's entries. The trust state then records it, and the Updater keeps
// it for the files' verification. A manifest that carries both formats of the record is read
// from the second, and the first must state the same facts. A manifest without a record passes
// only on an installation that never verified one, in a build that does not require records.
// A record that is genuine and unexpired but older than the highest verified is no refusal: the
// source is behind, and the trust state is left alone. A staged rollout that does not cover this
// installation's group yet offers the previous release the record names (the Updater's facts
// become that release's), or withholds the release. Every refusal is the fatal exit with ERROR
// "Release record refused: ...".
RecordOutcome check_release_record(Updater& updater);

// After an installation that left one channel for another: the trust state of the new channel
// (Updater::switched_trust_state) written. A failure is a WARNING.
void record_channel_switch(const Updater& updater);

// The check's side of the per-file signatures, for an answer that the update keeps: with a
// verified release record, the manifest's signatures of the executable and of the archive are
// verified over the metadata strings made from the record's facts (the files the update would
// download must have them), against the keys trusted now. One that does not verify is the fatal
// exit with ERROR "The per-file signature of '{name}' does not verify against the keys trusted
// now; the update would refuse the release". Nothing without a record: the files' facts are known
// only once they are downloaded.
void check_file_signatures(Updater& updater);

// The manifest's release record from its members of format 1 (`first`) and 2 (`second`), either
// none when the manifest lacks it: the second format where the manifest has it, the first must
// then state the same facts; the first alone otherwise. Throws RecordFormatError, or RecordRefused
// when the two state different facts.
ReleaseRecord read_release_records(const Json* first, const Json* second);

// The keys that per-file signatures may come from: the trusted set and the key built into the
// program for them, which publishers keep using for older updaters, unless revoked.
std::vector<PublicKey> file_signature_keys(const TrustedKeys& trusted);

}  // namespace korvane
