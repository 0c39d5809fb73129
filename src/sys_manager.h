// The worker objects' base: configuration, paths, file facts, signatures, protected settings,
// installation helpers, and the process control that sits between it and the Updater.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configs.h"
#include "crypto/file_sha256.h"
#include "formats/delta_extensions.h"
#include "formats/extraction_plan.h"
#include "formats/release_record.h"
#include "support/process_exit.h"
#include "sys_manager_journal.h"
#include "sys_manager_layout.h"
#include "sys_manager_options.h"
#include "update_flow.h"

namespace korvane {

// Test builds only (KORVANE_TEST_HOOKS): at the named `point` of an update, ends the process at
// once with exit code 137, as a kill would, when the environment variable KORVANE_TEST_KILL_AT
// names it, or sleeps there for the milliseconds that KORVANE_TEST_PAUSE_AT gives as
// "<point>=<ms>". Release builds are compiled without it and do nothing.
void test_point(const char* point);

// The facts of an executable that its signature covers, read in the verifier's order.
struct ExecutableFacts {
    long long size = 0;
    std::string version;
    std::optional<std::string> digest;  // none when the digest could not be computed
    // The digest with the facts the file had when it was opened for it, for a later check of
    // the same file to take over while nothing has changed it.
    std::optional<FileDigest> read_as;
};

// The digest `earlier` tied to the file at `path` now, when it is provably the file that was
// digested: the same file (volume and file id), size and modification time. A rename or new
// permission bits change only the change time. None otherwise, or when it cannot be opened.
std::optional<FileDigest> digest_still_standing(const std::string& path, const FileDigest& earlier);
// True when the file at `path` has exactly the facts of `earlier` (the change time included):
// nothing has written, renamed over or changed it since. False when it cannot be opened.
bool unchanged_since(const std::string& path, const FileDigest& earlier);

// Registers the engine's end on a failure (support/process_exit.h): the failure is logged at
// ERROR with its trace, and the fatal exit runs clear_temp. Called at start-up and by every
// worker object's creation, before anything can fail.
void register_engine_exit_cleanup();

// Base of every class that does work. Reads updater.json (with creation) when it is created.
class ResourceManagement {
  public:
    ResourceManagement();
    virtual ~ResourceManagement() = default;
    ResourceManagement(const ResourceManagement&) = delete;
    ResourceManagement& operator=(const ResourceManagement&) = delete;

    // ---- class-wide values ----
    // updater.json in the working directory captured at start (absolute).
    static std::string config_file();
    // manifest.json in the resources directory: `_resources` beside the running executable, or in
    // the installation's per-user state folder when that directory cannot be written.
    static std::string manifest_file();
    // The resources directory: the directory part of manifest_file.
    static std::string resources_directory();
    // The raw Ed25519 public key every signature is verified with.
    static std::array<unsigned char, 32> signature_public_key();
    // The service code; empty when the deployment has none (verification always on).
    static std::string signature_check_disable_key();
    // Whether downloads are verified when the configuration gives `configured_key` as
    // update.signature_check_disable_key: always, unless it equals a service code that is set.
    static bool verification_on(const std::string& configured_key);
    // The Fernet key as URL-safe Base64 text.
    static std::string crypto_key();

    // ---- fields ----
    Json config;           // the whole configuration as read at creation
    std::string exe_name;  // update.exe_name
    // The paths of the updater's own files for exe_name, built once with this object.
    UpdaterLayout layout = UpdaterLayout::of_this_process();
    std::string old_file;                 // ../<exe_name>
    std::string temp_old_file;            // ../<exe_name>._tmp
    std::optional<std::string> zip_name;  // archive name, when the manifest names one
    std::string zip_path;                 // the downloaded archive's path
    std::vector<std::string> zip_files_list;
    std::optional<Json> manifest;  // parsed manifest.json
    // The manifest's release record once verified: the files must match it.
    std::optional<ReleaseRecord> release_record;
    // The smaller ways to the record's files that it offers (compressed copies, patches).
    std::optional<formats::DeltaFiles> delta_files;
    // The keys a per-file signature may come from; the built-in key when empty.
    std::vector<PublicKey> accepted_signature_keys;
    bool _backup_created_for_update = false;  // true exactly while this run's backup exists

    // ---- clean-up ----
    // Removes _resources beside a launcher, or schedules the delayed removal of _temp in the
    // temporary copy. On failure: ERROR "Failed to clean up the temporary directory", exit 1.
    static void clear_temp();

    // Removes the resources directory with everything in it and logs DEBUG "Temporary directory
    // '{resources_dir}' deleted"; nothing when it does not exist. Throws on failure.
    static void clear_update_resources();

    // Removes a link (on Windows a reparse point) found in place of the resources directory, as
    // a link, with a WARNING, so that downloads never go through it.
    static void drop_resources_link();

    // Makes sure the resources directory is a real directory before a download goes into it: a
    // link in its place goes as drop_resources_link says, and the directory is made with its
    // parents, writable by this user alone (keep_to_owner). Returns true when it had to be made.
    // Throws KorvaneError.
    static bool prepare_resources_directory();

    // ---- manifest, file facts and signatures ----
    void read_manifest();
    std::string get_exe_version(const std::string& file_path);
    long long get_size_file(const std::string& file_path);
    bool get_name_zip();
    // The digest of the file at `path`, or none (logged) when it cannot be computed. `known`, the
    // digest computed while the file was downloaded, stands when the file is still as written.
    std::optional<std::string> file_sha256(const std::string& path,
                                           std::size_t chunk_size = sha256_piece_size,
                                           const CancelEvent* cancel_event = nullptr,
                                           const FileDigest* known = nullptr,
                                           FileDigest* read_as = nullptr);
    // The same through `file`, already open.
    std::optional<std::string> file_sha256(platform::FileReader& file,
                                           const CancelEvent* cancel_event = nullptr,
                                           const FileDigest* known = nullptr);
    // Verifies `signature` (hexadecimal; none when the manifest has no signature) over
    // "key1:key2:key3:key4". False for a signature that does not match; a signature that cannot
    // be decoded is a fatal exit.
    bool verify_metadata(const std::optional<std::string>& signature, const std::string& key1,
                         const std::string& key2, const std::string& key3,
                         const std::optional<std::string>& key4);
    // Writes manifest.json for the build in the working directory: the per-file entries signed
    // with `key`, and the release record (with the key rotation steps of key_rotation_file).
    // With options.rotate, appends a key rotation step to key_rotation_file instead.
    void create_manifest(const std::string& key, const PublishOptions& options = {});

    // The verifier's side of a signed file, shared by the update run and the installation.
    // Reads the size, version and digest of the executable at `path`; each failure ends the
    // process as its reader does, and a digest that cannot be computed is none. `known` as for
    // file_sha256.
    ExecutableFacts read_executable_facts(const std::string& path,
                                          const CancelEvent* cancel_event = nullptr,
                                          const FileDigest* known = nullptr);
    // verify_metadata over the executable's fields under `exe_name`, then check_cancelled.
    bool verify_executable(const std::optional<std::string>& signature,
                           const ExecutableFacts& facts, const std::string& exe_name,
                           const CancelEvent* cancel_event = nullptr);
    // Opens the archive at `path` once and reads its size and digest through that handle, then
    // verify_metadata over the archive's fields under `archive_name`, then check_cancelled. When
    // it verifies, the handle stays open in `verified_archive` for the extraction. `known` as
    // for file_sha256.
    bool verify_archive(const std::optional<std::string>& signature, const std::string& path,
                        const std::string& archive_name, const CancelEvent* cancel_event = nullptr,
                        const FileDigest* known = nullptr);

    // The archive as its verification read it, held open from the verification to the
    // extraction, with the facts and the digest it had then: the extraction reads these very
    // bytes, and refuses them if they changed in between. None until an archive verifies; reset
    // before the resources directory is removed (an open file could not be removed on Windows).
    struct VerifiedArchive {
        std::unique_ptr<platform::FileReader> file;
        platform::FileFacts facts;
        std::string digest;
    };
    std::optional<VerifiedArchive> verified_archive;

    // ---- protected settings ----
    std::string encrypt_data(const std::string& data);
    // `encrypted_data` is the stored value, or nullptr when the key is missing.
    std::string decrypt_data(const Json* encrypted_data);
    [[noreturn]] void save_http_config(const std::string& url);
    // Stores the proxy for HTTP requests as a token in update.http_update.proxy.url (the section
    // made when missing) with its switch update.http_update.proxy.encryption on, and ends the
    // process: 0 after INFO "Proxy address was successfully saved in the configuration"; 1 after
    // WARNING "Proxy address is not specified" for an empty `url` (the file untouched), or after
    // ERROR "Failed to save the proxy address" with trace.
    [[noreturn]] void save_proxy_config(const std::string& url);
    void save_ftp_config(const std::optional<std::string>& ftp_server,
                         const std::optional<std::string>& ftp_user,
                         const std::optional<std::string>& ftp_pass);

    // ---- installation helpers ----
    // The journal of the installation in progress, written before the application directory
    // changes and removed after the last step.
    std::optional<InstallJournal> install_journal;
    // The journal for the current target: backup, staging and kept folders beside it.
    InstallJournal new_install_journal() const;
    // Writes `install_journal` durably with `phase`.
    void advance_install_journal(const char* phase);
    // Undoes what the journal describes (files put back, then the backup over the target when
    // `restore_target`) and removes the journal. Nothing when there is none.
    void undo_installation(bool restore_target);

    // The pause between the steps of restore_file (one second); replaceable so that tests never
    // wait.
    static void (*restore_pause)();
    // The new executable an attempt moved from the resources directory into the target's place
    // (its download path, and which file it is), so that a failed attempt can give it back.
    struct InstalledDownload {
        std::string download;
        platform::FileFacts facts;
    };
    std::optional<InstalledDownload> installed_download;
    // When the target is still the file `installed_download` names, renames it back to its
    // download path for the next attempt (the backup then goes back in its place). Never throws.
    void return_installed_download() noexcept;
    // Gives back the installed download, then renames the backup over the target.
    void restore_file();
    bool rollback_cancelled_update();
    // Lists the archive, refuses members that would overwrite the target, its backup or the
    // running updater's own files, stages every member beside the application's files (unless
    // they were staged before the application stopped) and moves them into place; a failure puts
    // back every replaced file and removes the staged ones.
    void unzip_and_get_files(const std::string& extract_path,
                             const CancelEvent* cancel_event = nullptr,
                             const ProgressCallback& progress_callback = {});

    // ---- the installation staged while the application still runs ----
    // What is ready in the staging folder beside the target before the application is asked to
    // stop, so that the installation after it exits is a few renames: the new executable, flushed
    // and verified there (its digest and facts then), and the archive's members with their plan.
    // Taken by the first installation attempt; a later attempt installs from the downloads.
    // The folders of the archive's members as they were found below the application
    // directory, relative to it: the missing ones nearest to it (each staged whole and moved in
    // with one rename) and the real directories that the other members and those folders need.
    struct ArchiveFolders {
        std::vector<std::string> new_folders;
        std::vector<std::string> present_folders;
    };
    struct StagedInstallation {
        std::string executable;                 // in the staging folder
        std::optional<std::string> download;    // where it was downloaded, when it was moved
        std::optional<FileDigest> digest;       // while verification is on
        std::optional<ExtractionPlan> archive;  // when the archive's members are staged
        ArchiveFolders folders;                 // as they were when the members were staged
    };
    std::optional<StagedInstallation> staged_installation;
    // Stages the archive's members (zip_path, verified) into the journal's staging folder for
    // the application directory `extract_path`, each flushed with the one flush of the file
    // system at the end, and records them in `install_journal`. Throws on any failure (a refused
    // member included).
    void stage_archive_early(const std::string& extract_path, const CancelEvent* cancel_event);
    // Removes whatever was staged and the journal, never touching the application's files or the
    // backup; gives the staged executable back to its download name where it was moved. Logs
    // instead of throwing.
    void discard_staged_installation() noexcept;
    // Renames the staged executable back to its download name, where it was moved and is still
    // staged, for an installation from the downloads; forgets the staged installation.
    void give_back_staged_executable() noexcept;
};

// The archive name for `exe_name`: the part before its first "." followed by ".zip".
std::string archive_name_for(const std::string& exe_name);

// The signed metadata string "key1:key2:key3:key4" ("None" for a missing digest).
std::string metadata_string(const std::string& key1, const std::string& key2,
                            const std::string& key3, const std::optional<std::string>& key4);

// The four fields of a signed metadata string. The signer (create_manifest) and the verifier
// build them with the same two functions below, so that they cannot disagree.
struct SignedFields {
    std::string key1;
    std::string key2;
    std::string key3;
    std::optional<std::string> key4;
};

// The executable's fields: version, size, name and digest.
SignedFields executable_fields(const std::string& version, long long size,
                               const std::string& exe_name,
                               const std::optional<std::string>& digest);

// The archive's fields: the whole part of size ÷ the number of characters of the name (0 for a
// name without characters), size, name and digest.
SignedFields archive_fields(long long size, const std::string& archive_name,
                            const std::optional<std::string>& digest);

// metadata_string of the four fields.
std::string metadata_string(const SignedFields& fields);

// Why `exe_name` is not a bare file name (a separator, ".", "..", a drive or stream colon, an
// empty name or a NUL), or none when it is one.
std::optional<std::string> exe_name_problem(const std::string& exe_name);

// Outcome of one look at the task list.
enum class ProcessState { active, inactive, undetermined };

// Starts the site's scripts and watches the target's process.
class ProcessManagement : public ResourceManagement {
  public:
    ProcessManagement();

    Json startup_script;   // actions.at_startup.file_name ("stop.bat"); text expected
    Json complete_script;  // actions.at_completion.file_name ("start.bat"); text expected
    bool action_startup = false;
    bool action_completion = false;
    long long action_timeout = 15;
    // The pause between two looks at the task list.
    Pause check_pause = [](const CancelEvent* cancel_event, double seconds) {
        wait_or_cancel(cancel_event, seconds);
    };

    // Starts the script `file_name` beside the updater directory without waiting.
    void action_run(const Json& file_name, const std::string& main_file, bool timeout = false);
    ProcessState check_process(const std::string& file_name);
    // True when the target's process is gone or never ran; false to interrupt the update.
    bool check_process_cycle(const std::string& exe_name,
                             const CancelEvent* cancel_event = nullptr);
};

}  // namespace korvane
