// The facts of a file that a signature covers: fixed file version, size and SHA-256 digest.
#include <fmt/format.h>

#include <filesystem>

#include "about.h"
#include "crypto/file_sha256.h"
#include "formats/pe_version.h"
#include "logger.h"
#include "platform/files.h"
#include "support/paths.h"
#include "sys_manager.h"

namespace korvane {
namespace {

// What differs between a file's facts and the release record's entry for it, or none.
std::optional<std::string> record_mismatch(const ReleaseFile& expected, long long size,
                                           const std::string& version,
                                           const std::optional<std::string>& digest) {
    // The first difference found is the one reported: with a size of 100 against 120 expected, the
    // text is "size 100, expected 120" and neither version nor digest is compared. The cast avoids
    // comparing signed with unsigned.
    if (static_cast<std::uint64_t>(size) != expected.size) {
        return fmt::format("size {}, expected {}", size, expected.size);
    }
    if (version != expected.version) {
        return fmt::format("version {}, expected {}", version, expected.version);
    }
    // A file that could not be hashed arrives with an empty optional, which is unequal to a string
    // that is present, so it is reported as "SHA-256 None" instead of passing as a match.
    if (digest != expected.sha256) {
        return fmt::format("SHA-256 {}, expected {}", digest.value_or("None"), expected.sha256);
    }
    return std::nullopt;
}

}  // namespace

// Spares a second read of the content: an earlier digest is accepted again when the file's
// identity, size and modification time are the same. None means that the digest has to be computed
// anew, also when the file cannot be opened.
std::optional<FileDigest> digest_still_standing(const std::string& path,
                                                const FileDigest& earlier) {
    try {
        const platform::FileFacts now = platform::FileReader(path).facts();
        const platform::FileFacts& then = earlier.facts;
        // Volume and file id together tell whether this is still the same file, even if another
        // now bears its name; size and time tell whether it was written to. unchanged_since
        // compares with the == of FileFacts instead.
        if (now.volume == then.volume && now.file_id == then.file_id && now.size == then.size &&
            now.modified == then.modified) {
            // The result carries the facts just read, not the earlier ones, so a later comparison
            // starts from the present state.
            return FileDigest{now, earlier.digest};
        }
    } catch (const KorvaneError&) {
        // Read in full by whoever needs its digest.
    }
    return std::nullopt;
}

bool unchanged_since(const std::string& path, const FileDigest& earlier) {
    try {
        return platform::FileReader(path).facts() == earlier.facts;
    } catch (const KorvaneError&) {
        // A file whose facts cannot be read counts as changed, so the caller gets an answer
        // instead of an exception.
        return false;
    }
}

// The version comes from the fixed file info as text, in the form that record_mismatch compares
// and executable_fields receives. The error message is built before the work starts, so
// absolute_path runs on success too.
std::string ResourceManagement::get_exe_version(const std::string& file_path) {
    return exit_on_error(
        fmt::format("Failed to check file version: '{}'", absolute_path(file_path)), [&] {
            const FixedFileInfo info = read_fixed_file_info(file_path);
            updater_log().debug(fmt::format("File metadata read from '{}': {}",
                                            absolute_path(file_path),
                                            describe_fixed_file_info(info)));
            return file_version_text(info);
        });
}

long long ResourceManagement::get_size_file(const std::string& file_path) {
    return exit_on_error(
        fmt::format("Failed to get file size: '{}'", absolute_path(file_path)), [&] {
            // This overload of file_size throws when the file is missing, which hands the failure
            // to exit_on_error. The size belongs to whatever bears the name at this moment; no
            // handle is held.
            const auto size = static_cast<long long>(fs::file_size(path_from_utf8(file_path)));
            updater_log().debug(fmt::format("Downloaded file size '{}': {}", file_path, size));
            return size;
        });
}

// Turns each failure except cancellation into an empty result with a log entry, so callers must
// test the optional. The cancel check is passed down as a callback, and known and read_as go to
// sha256_of_file untouched.
std::optional<std::string> ResourceManagement::file_sha256(const std::string& path,
                                                           std::size_t chunk_size,
                                                           const CancelEvent* cancel_event,
                                                           const FileDigest* known,
                                                           FileDigest* read_as) {
    try {
        updater_log().debug(fmt::format("Calculating SHA-256 for file: '{}'", path));
        std::string file_hash = sha256_of_file(
            path, chunk_size, [cancel_event] { check_cancelled(cancel_event); }, known, read_as);
        updater_log().debug(fmt::format("SHA-256 calculated successfully: {}", file_hash));
        return file_hash;
    } catch (const UpdateCancelled&) {
        // Cancellation has to pass the catch-all below; otherwise it would be logged as a failed
        // hash and look like a file that does not match.
        throw;
    } catch (...) {
        updater_log().error(fmt::format("Failed to calculate SHA-256 for file: '{}'", path),
                            std::current_exception());
        return std::nullopt;
    }
}

// Hashes through a reader the caller already holds open, so that the digest and later reads by
// that reader concern one file. Failures and cancellation are treated as in the overload for a
// path.
std::optional<std::string> ResourceManagement::file_sha256(platform::FileReader& file,
                                                           const CancelEvent* cancel_event,
                                                           const FileDigest* known) {
    try {
        updater_log().debug(fmt::format("Calculating SHA-256 for file: '{}'", file.path()));
        // A cancellation requested earlier ends the call here, before sha256_of_file is entered.
        check_cancelled(cancel_event);
        std::string file_hash = sha256_of_file(
            file, sha256_piece_size, [cancel_event] { check_cancelled(cancel_event); }, known);
        updater_log().debug(fmt::format("SHA-256 calculated successfully: {}", file_hash));
        return file_hash;
    } catch (const UpdateCancelled&) {
        throw;
    } catch (...) {
        updater_log().error(fmt::format("Failed to calculate SHA-256 for file: '{}'", file.path()),
                            std::current_exception());
        return std::nullopt;
    }
}

// Gathers what verify_executable needs, so that the check itself does not touch the file. Size,
// version and digest are obtained by separate calls on the path.
ExecutableFacts ResourceManagement::read_executable_facts(const std::string& path,
                                                          const CancelEvent* cancel_event,
                                                          const FileDigest* known) {
    ExecutableFacts facts;
    facts.size = get_size_file(path);
    facts.version = get_exe_version(path);
    FileDigest read_as;
    facts.digest =
        file_sha256(absolute_path(path), sha256_piece_size, cancel_event, known, &read_as);
    // read_as is handed on only together with a digest; after a failed hash the default value
    // stays in the facts.
    if (facts.digest) facts.read_as = std::move(read_as);
    return facts;
}

// Two gates in turn: the release record, if there is one, and then the signature over version,
// size, name and digest. Without a record the signature alone decides.
bool ResourceManagement::verify_executable(const std::optional<std::string>& signature,
                                           const ExecutableFacts& facts,
                                           const std::string& exe_name,
                                           const CancelEvent* cancel_event) {
    if (release_record) {
        if (auto mismatch =
                record_mismatch(release_record->exe, facts.size, facts.version, facts.digest)) {
            updater_log().warning(fmt::format("File '{}' does not match the release record: {}",
                                              exe_name, *mismatch));
            return false;
        }
    }
    const SignedFields fields =
        executable_fields(facts.version, facts.size, exe_name, facts.digest);
    const bool valid =
        verify_metadata(signature, fields.key1, fields.key2, fields.key3, fields.key4);
    // A cancellation that came in during the signature check surfaces as an exception here, so the
    // caller does not act on the result.
    check_cancelled(cancel_event);
    return valid;
}

bool ResourceManagement::verify_archive(const std::optional<std::string>& signature,
                                        const std::string& path, const std::string& archive_name,
                                        const CancelEvent* cancel_event, const FileDigest* known) {
    // Cleared before any step that can fail, so a rejected archive does not leave the handle and
    // digest of an earlier one behind.
    verified_archive.reset();
    long long size = get_size_file(path);
    // Size and digest come from one handle, which stays open for the extraction: whatever takes
    // the archive's name afterwards is never read.
    const std::string absolute = absolute_path(path);
    std::unique_ptr<platform::FileReader> file;
    std::optional<std::string> digest;
    try {
        file = std::make_unique<platform::FileReader>(absolute);
        // The size read by name above is replaced by that of the open handle, so it describes the
        // same file as the digest.
        size = static_cast<long long>(file->facts().size);
    } catch (...) {
        updater_log().debug(fmt::format("Calculating SHA-256 for file: '{}'", absolute));
        updater_log().error(fmt::format("Failed to calculate SHA-256 for file: '{}'", absolute),
                            std::current_exception());
    }
    // If the file could not be opened, the digest stays empty and the checks below still run with
    // it.
    if (file) digest = file_sha256(*file, cancel_event, known);
    if (release_record) {
        // A release record without an archive entry is itself a mismatch: an archive the record
        // does not name is refused before its signature is looked at.
        const std::optional<std::string> mismatch =
            release_record->archive
                ? record_mismatch(*release_record->archive, size, "", digest)
                : std::optional<std::string>("the release record names no archive");
        if (mismatch) {
            updater_log().warning(fmt::format(
                "ZIP archive '{}' does not match the release record: {}", archive_name, *mismatch));
            return false;
        }
    }
    const SignedFields fields = archive_fields(size, archive_name, digest);
    const bool valid =
        verify_metadata(signature, fields.key1, fields.key2, fields.key3, fields.key4);
    if (valid) {
        // The facts are taken into a local first because a braced list is evaluated left to right:
        // written inside it, file->facts() would run after file had been moved away.
        const platform::FileFacts facts = file->facts();
        verified_archive = VerifiedArchive{std::move(file), facts, *digest};
    }
    check_cancelled(cancel_event);
    return valid;
}

}  // namespace korvane
