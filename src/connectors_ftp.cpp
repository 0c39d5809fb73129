// The FTP transport: the scoped session and the client that downloads with retries, pauses
// between attempts and cancellation.
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "about.h"
#include "connectors.h"
#include "crypto/read_back_sha256.h"
#include "logger.h"
#include "platform/files.h"
#include "support/partial_file.h"
#include "support/paths.h"
#include "transport/ftp_session.h"

namespace korvane {

// ---- the scoped session -------------------------------------------------------------------

FtpContextManager::FtpContextManager(std::string server, std::string username, std::string password)
    : server(std::move(server)), username(std::move(username)), password(std::move(password)) {}

FtpContextManager::~FtpContextManager() { leave(!committed_); }

FtpSession& FtpContextManager::enter(const TransferLimits& limits) {
    FtpTimeLimits time_limits;
    time_limits.min_speed_bytes = limits.min_speed_bytes;
    time_limits.stall = std::chrono::seconds(limits.min_speed_seconds);
    if (limits.deadline) time_limits.deadline = std::chrono::steady_clock::now() + *limits.deadline;
    ftp = std::make_unique<FtpSession>(server, username, password, time_limits);
    if (limits.max_bytes_per_second > 0) ftp->cap_receive_speed(limits.max_bytes_per_second);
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
      encryption_enabled(to_switch(find_member(config, {"ftp", "userdata", "encryption"}))),
      load(load_settings(config)) {}

void FtpConnection::get_ftp_userdata() {
    exit_on_error(
        "Failed to determine the type of user credentials for connecting to the FTP server", [&] {
            if (encryption_enabled) {
                ftp_username =
                    decrypt_data(find_member(config, {"ftp", "userdata", "ftp_username"}));
                ftp_password =
                    decrypt_data(find_member(config, {"ftp", "userdata", "ftp_password"}));
                updater_log().debug(
                    "User credentials for connecting to the FTP server were successfully "
                    "decrypted");
            } else {
                updater_log().warning(
                    "Encryption of user credentials for connecting to the FTP server is disabled");
            }
            ftp_context = [this] {
                return std::make_unique<FtpContextManager>(ftp_server, ftp_username, ftp_password);
            };
        });
}

namespace {

// What the earlier attempts at one file left on disk: the bytes in the file and what the server
// said of the file then. The next attempt continues only when the server still says the same.
struct FtpResume {
    std::uint64_t have = 0;
    FtpSession::FileFacts facts;
    platform::FileFacts left;  // the partial file as the failed attempt closed it
    bool resumed = false;      // the file on disk was completed from an offset
    ReceivedSha256 received;   // the digest of the bytes received into the file so far
};

// Where an attempt at `remote_file_path` may continue what the earlier ones left: the bytes on
// disk continue only the very file they came from (same size, and the same modification time
// where the server tells it); 0 to start over. `resume` then holds what the server says now.
std::uint64_t offset_to_resume(FtpSession& ftp, const std::string& remote_file_path,
                               FtpResume& resume) {
    std::uint64_t offset = 0;
    std::optional<FtpSession::FileFacts> facts;
    try {
        facts = ftp.probe(remote_file_path);
    } catch (const FtpError&) {
        // Left to the retrieval, which meets the same refusal and reports it.
    }
    if (facts && facts->size && resume.have > 0 && *facts == resume.facts &&
        resume.have < *facts->size) {
        offset = resume.have;
    }
    resume.have = 0;
    resume.resumed = false;
    resume.facts = facts.value_or(FtpSession::FileFacts{});
    return offset;
}

// Opens in `local_file` the partial file to continue from `offset`: only the very file the last
// attempt left, with no other name and unchanged since. Leaves it empty, with `offset` set to 0,
// when anything else stands there.
void open_continued_file(std::optional<platform::DownloadFile>& local_file,
                         const std::string& local_path, const std::string& name,
                         const FtpResume& resume, std::uint64_t& offset) {
    try {
        local_file.emplace(local_path, platform::DownloadFile::Mode::continued);
        // Bytes on disk that this download did not count as received are not its own.
        if (local_file->facts() != resume.left || resume.received.size() != offset) {
            local_file.reset();
        }
    } catch (const KorvaneError&) {
        local_file.reset();
    }
    if (!local_file) {
        offset = 0;
        return;
    }
    updater_log().debug(fmt::format("Asking for the rest of file '{}' from byte {}", name, offset));
}

// One attempt: the file `name` from `remote_file_path` into `local_path`. A file opened here and
// not complete when the attempt ends is removed, unless `resume` is given and the attempt got
// some of it; the session ends with QUIT unless it broke or was cancelled. It stays one function
// of about 90 lines: the session, the local file, the budget and the two digests live through
// the whole attempt, and each way out (refusal, cancellation, broken transfer, success) decides
// which of them survive.
void download_once(const std::function<std::unique_ptr<FtpContextManager>()>& ftp_context,
                   const std::string& remote_file_path, const std::string& name,
                   const std::string& local_path, const TransferLimits& limits,
                   const CancelEvent* cancel_event, FtpResume* resume,
                   std::optional<FileDigest>& digest, std::string& received_sha256) {
    digest.reset();
    received_sha256.clear();
    if (!ftp_context) {
        throw KorvaneError(
            "the FTP connection has no session factory: its credentials were never prepared");
    }
    std::unique_ptr<FtpContextManager> session = ftp_context();
    FtpSession& ftp = session->enter(limits);
    std::uint64_t offset = resume ? offset_to_resume(ftp, remote_file_path, *resume) : 0;
    // Touched only now that the login has succeeded.
    std::optional<platform::DownloadFile> local_file;
    if (offset > 0) open_continued_file(local_file, local_path, name, *resume, offset);
    PartialFile partial(local_path);
    try {
        if (!local_file) local_file.emplace(local_path, platform::DownloadFile::Mode::fresh);
    } catch (...) {
        session->commit();
        throw;
    }
    // The digest of the bytes as they arrive, a continued file's earlier ones included.
    ReceivedSha256 own_received;
    ReceivedSha256& received = resume ? resume->received : own_received;
    if (offset == 0) received.reset();
    ReceiveBudget budget(name, directory_part(local_path), limits);
    budget.resumed_at(offset);
    // The digest, read back from the open file behind the writer from its first byte (a continued
    // file's earlier bytes too). Without it the verification reads the file itself.
    std::uint64_t written = offset;
    std::optional<ReadBackSha256> reading;
    try {
        reading.emplace(local_file->reader(), written);
    } catch (...) {
        reading.reset();
    }
    // After a failure that is not a cancellation, a resumable file with bytes in it stays.
    // A continued attempt that brought nothing new (a server that refuses REST, say) leaves
    // nothing to continue: the next one starts over.
    const auto keep_for_resume = [&] {
        if (!resume || !resume->facts.size) return;
        if (offset > 0 && budget.total() == offset) return;
        try {
            const platform::FileFacts left = local_file->facts();
            local_file->close();
            if (left.size == 0 || left.size != received.size()) return;
            resume->have = left.size;
            resume->left = left;
            partial.commit();
        } catch (const KorvaneError&) {
            // Not kept: the next attempt starts over.
        }
    };
    try {
        ftp.retrieve(
            remote_file_path,
            [&](std::string_view block) {
                // Cancellation is looked at for every 8 KiB received; the block is one write.
                for (std::size_t seen = 0; seen < block.size(); seen += 8192) {
                    check_cancelled(cancel_event);
                }
                budget.received(block.size());
                local_file->write(block.data(), block.size());
                received.update(block.data(), block.size());
                written += block.size();
                if (reading) reading->written(written);
            },
            [&](std::uint64_t declared) { budget.declared(declared); }, offset);
    } catch (const FtpError&) {
        // The server refused or broke the transfer; the session itself is still in order.
        session->commit();
        keep_for_resume();
        throw;
    } catch (const UpdateCancelled&) {
        throw;
    } catch (const SizeLimitError&) {
        throw;
    } catch (...) {
        keep_for_resume();
        throw;
    }
    try {
        local_file->close();
    } catch (...) {
        session->commit();
        throw;
    }
    session->commit();
    session.reset();  // QUIT
    check_cancelled(cancel_event);
    if (resume) resume->resumed = offset > 0;
    if (reading) {
        digest = reading->finish(written, [cancel_event] { check_cancelled(cancel_event); });
        reading.reset();
    }
    received_sha256 = received.finish();
    partial.commit();
}

void remove_if_named(const std::optional<std::string>& path) {
    if (!path) return;
    std::error_code ignored;
    fs::remove(path_from_utf8(*path), ignored);
}

}  // namespace

AttemptSource FtpConnection::download_source(const std::string& file_name,
                                             const std::string& remote_path,
                                             const CancelEvent* cancel_event,
                                             std::function<void()>& after,
                                             const std::optional<std::string>& remote_name,
                                             const RecordDownload* record_file) {
    const std::string name = base_name(file_name);
    const std::string remote_file_path = remote_path + "/" + remote_name.value_or(name);
    const std::string resources = directory_part(manifest_file());
    const bool resumable = resumable_download(name, config);
    // What the attempts share: what the earlier ones left and the file the latest one wrote.
    struct Shared {
        FtpResume resume;
        std::optional<std::string> local_path;
    };
    auto shared = std::make_shared<Shared>();
    after = [shared] { remove_if_named(shared->local_path); };
    const auto attempt_once = [this, shared, name, remote_file_path, resources, resumable,
                               cancel_event, record_file](long long) -> DownloadResult {
        FtpResume& resume = shared->resume;
        std::optional<std::string>& local_path = shared->local_path;
        local_path.reset();
        std::optional<FileDigest> digest;
        std::string received;
        try {
            check_cancelled(cancel_event);
            if (prepare_resources_directory()) {
                updater_log().debug(
                    fmt::format("Created a temporary directory for downloading update files: '{}'",
                                absolute_path(resources)));
            }
            local_path = path_to_utf8(path_from_utf8(resources) / path_from_utf8(name));
            download_once(
                ftp_context, remote_file_path, name, *local_path,
                paced_limits(record_download_limits(name, exe_name, record_file), purpose, load),
                cancel_event, resumable ? &resume : nullptr, digest, received);
        } catch (const UpdateCancelled&) {
            remove_if_named(local_path);
            throw;
        }
        updater_log().info(
            fmt::format("File '{}' was successfully downloaded from the FTP server to '{}'",
                        remote_file_path, absolute_path(resources)));
        return {*local_path, "ftp",        resume.resumed,     std::move(digest),
                false,       std::nullopt, std::move(received)};
    };
    return AttemptSource{
        "ftp", "The FTP server", {}, attempt_once, [remote_file_path](long long current) {
            return fmt::format("Attempt ({}) to download file '{}' from the FTP server failed",
                               current, remote_file_path);
        }};
}

DownloadResult FtpConnection::download_file(const std::string& file_name,
                                            const std::string& remote_path,
                                            long long timeout_update, long long max_attempts,
                                            long long attempt, const CancelEvent* cancel_event,
                                            const std::optional<std::string>& remote_name,
                                            const RecordDownload* record_file) {
    const std::string remote_file_path =
        remote_path + "/" + remote_name.value_or(base_name(file_name));
    std::function<void()> after;
    const AttemptSource source =
        download_source(file_name, remote_path, cancel_event, after, remote_name, record_file);
    AttemptsOutcome outcome = run_download_attempts(
        {source}, attempt_plan(load, purpose, attempt, max_attempts, timeout_update, cancel_event,
                               base_name(file_name)));
    if (outcome.downloaded) return std::move(*outcome.downloaded);
    after();
    const std::string message =
        fmt::format("Failed to download file '{}' from the FTP server after ({}) attempts",
                    remote_file_path, max_attempts);
    if (record_file) throw_download_failure(message, outcome.last_failure);
    if (outcome.paused) end_paused_download(purpose, "The FTP server", *outcome.paused);
    fatal_exit(message, outcome.last_failure);
}

}  // namespace korvane
