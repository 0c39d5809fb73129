// The installation staged while the application still runs: the new executable moved into the
// staging folder beside the target, flushed and verified there, and the archive's members staged
// with it, under a journal in the staged phase, which names only the staging and kept folders:
// a crash before the swap leaves the application as it was, and the next run removes both
// folders with everything in them. After the application exits, the installation is the
// backup link, a few renames, the journal's steps and the directory flushes, whatever the size
// of the build.
#include <fmt/format.h>

#include "crypto/file_sha256.h"
#include "formats/pe_version.h"
#include "korvane.h"
#include "logger.h"
#include "platform/files.h"
#include "support/errors.h"
#include "support/paths.h"

namespace korvane {

void Updater::stage_installation(const CancelEvent* cancel_event) {
    try {
        InstallJournal journal = new_install_journal();
        journal.phase = InstallJournal::staged;
        staged_installation = StagedInstallation{};
        staged_installation->executable = UpdaterLayout::staged_executable_of(journal.target);
        // The journal comes first: a crash from here on leaves the application as it is, and the
        // next run removes what was staged.
        install_journal = journal;
        write_journal(journal);
        platform::remove_tree(journal.staging);
        platform::remove_tree(journal.kept);
        platform::make_real_directory(journal.staging);
        stage_executable(cancel_event);
        test_point("executable_staged");
        if (zip_name) stage_archive_early(UpdaterLayout::application_directory(), cancel_event);
        test_point("installation_staged");
        updater_log().debug(fmt::format(
            "The installation was staged in '{}' before the application is stopped: the new "
            "executable and {} archive files",
            journal.staging,
            staged_installation->archive ? staged_installation->archive->files.size() : 0));
    } catch (const UpdateCancelled&) {
        throw;
    } catch (...) {
        updater_log().debug(fmt::format(
            "The installation could not be staged before the application is stopped ({}); it is "
            "installed from the downloads after the application has exited",
            failure_summary(std::current_exception())));
        discard_staged_installation();
    }
}

void Updater::stage_executable(const CancelEvent* cancel_event) {
    StagedInstallation& staged = *staged_installation;
    const std::string download =
        path_to_utf8(path_from_utf8(resources_directory()) / path_from_utf8(exe_name));
    // The download exactly as its verification read it (every fact, the change time included)
    // just before the move: only then does its digest stand for the staged file.
    const bool unchanged = verified_executable && unchanged_since(download, *verified_executable);
    // Moved (copied across file systems and on Windows) with the target's permission bits and
    // flushed: from here on the new executable has this one name, which no download writes.
    if (platform::move_file_durably(download, staged.executable, old_file)) {
        staged.download = download;
    }
    if (!verification_enabled()) return;
    // Verified where it lies: the digest of the download stands while it is the same file with
    // the same size and modification time (the move and the new permission bits change only its
    // change time).
    std::optional<FileDigest> known;
    if (unchanged && staged.download) {
        known = digest_still_standing(staged.executable, *verified_executable);
    }
    ExecutableFacts facts;
    platform::FileReader file(staged.executable);
    facts.size = static_cast<long long>(file.facts().size);
    facts.version = file_version_text(read_fixed_file_info(staged.executable));
    FileDigest read_as;
    facts.digest = sha256_of_file(
        file, sha256_piece_size, [cancel_event] { check_cancelled(cancel_event); },
        known ? &*known : nullptr, &read_as);
    if (!verify_executable(exe_signature, facts, exe_name, cancel_event)) {
        throw KorvaneError(fmt::format("the staged executable '{}' failed its integrity check",
                                       staged.executable));
    }
    staged.digest = read_as;
}

}  // namespace korvane
