// manifest.json: reading it, finding the archive's entry, verifying signatures and writing it.
#include <fmt/format.h>

#include <filesystem>

#include "about.h"
#include "crypto/ed25519.h"
#include "formats/manifest_entry.h"
#include "logger.h"
#include "support/hex_text.h"
#include "support/paths.h"
#include "sys_manager.h"
#include "sys_manager_publish.h"
#include "sys_manager_release.h"

namespace korvane {
namespace {

// The signature of one metadata string as lower-case hexadecimal, or "None" when signing fails.
std::string sign_metadata(EVP_PKEY* private_key, const std::string& metadata) {
    // Cancellation is passed on because the catch-all below would otherwise turn it into a "None"
    // signature and let publishing go on. "None" is not hexadecimal, so verify_metadata refuses an
    // entry that carries it.
    try {
        return to_hex(ed25519_sign(private_key, metadata));
    } catch (const UpdateCancelled&) {
        throw;
    } catch (...) {
        updater_log().error("Failed to get the signature for the file", std::current_exception());
        return "None";
    }
}

}  // namespace

// Leaves `manifest` empty when the file is refused as unreadable, and returns normally;
// get_name_zip then reports the missing object.
void ResourceManagement::read_manifest() {
    const std::string path = manifest_file();
    try {
        manifest = read_bounded_json_file(path, manifest_read_limits);
    } catch (const ConfigReadError&) {
        // Too large, too deep or not UTF-8 text: no manifest either.
        updater_log().warning("The update manifest cannot be read", std::current_exception());
        manifest.reset();
    }
    // Formatted only for a DEBUG log: the dump costs a pass over the whole manifest.
    if (updater_log().level() <= LogLevel::debug) {
        // The replace handler matters here: with the default one, dump throws on a string that is
        // not valid UTF-8, and a log line would end the read. The indent of -1 keeps the output on
        // one line.
        updater_log().debug(fmt::format(
            "Data read from file '{}': {}", absolute_path(path),
            manifest ? manifest->dump(-1, ' ', false, Json::error_handler_t::replace) : "None"));
    }
}

// False means either that the manifest has no such entry (logged at DEBUG) or that there is no
// usable manifest (logged as an ERROR). `zip_name` is set only on success and otherwise keeps its
// earlier value.
bool ResourceManagement::get_name_zip() {
    const std::string key = archive_name_for(exe_name);
    const std::string where = manifest_file();
    try {
        // contains() on a JSON value that is not an object simply returns false, so without this
        // test a malformed manifest would look like one that merely lacks the archive.
        if (!manifest || !manifest->is_object()) {
            throw KorvaneError("the manifest is not a JSON object");
        }
        if (manifest->contains(key)) {
            zip_name = key;
            updater_log().debug(fmt::format("Key '{}' found in '{}'", key, where));
            return true;
        }
        updater_log().debug(fmt::format("Key '{}' not found in '{}'", key, where));
        return false;
    } catch (const UpdateCancelled&) {
        throw;
    } catch (...) {
        updater_log().error(fmt::format("Error while searching for key '{}' in {}", key, where),
                            std::current_exception());
        return false;
    }
}

// A well-formed signature that matches no key gives false. A missing signature or one that is not
// hexadecimal throws instead, and so goes through exit_on_error with its message.
bool ResourceManagement::verify_metadata(const std::optional<std::string>& signature,
                                         const std::string& key1, const std::string& key2,
                                         const std::string& key3,
                                         const std::optional<std::string>& key4) {
    return exit_on_error("Failed to verify the signature of the downloaded file", [&] {
        if (!signature) throw KorvaneError("the manifest gives no signature for the file");
        const auto signature_bytes = from_hex(*signature);
        if (!signature_bytes) {
            throw KorvaneError(fmt::format(
                "the signature ({} characters) is not an even number of hexadecimal digits",
                signature->size()));
        }
        // Must produce the same text that create_manifest signed, so the keys have to come in the
        // same order as the fields there; a single differing byte makes the verification fail.
        const std::string metadata = metadata_string(key1, key2, key3, key4);
        // The built-in key is used only while no accepted keys are set. Once there are some, they
        // replace it: it counts only if it is among them.
        if (accepted_signature_keys.empty()) {
            const EvpPkey public_key = ed25519_public_key(signature_public_key());
            return ed25519_verify(public_key.get(), *signature_bytes, metadata);
        }
        // One matching key is enough, so a signature by an older or a newer key passes as long as
        // that key is in the list.
        for (const auto& raw_key : accepted_signature_keys) {
            const EvpPkey public_key = ed25519_public_key(raw_key);
            if (ed25519_verify(public_key.get(), *signature_bytes, metadata)) return true;
        }
        return false;
    });
}

// It stays one function of about 120 lines: the publisher's four stages (the key, the record's
// settings, the archive's name, the manifest) each end with their own line and exit code, and
// the key and the record's settings live through all of them.
void ResourceManagement::create_manifest(const std::string& key, const PublishOptions& options) {
    // The trace names neither the key nor any part of it.
    const EvpPkey private_key = exit_on_error(
        "Failed to read the private signature key",
        [&] {
            // The error text says only what is wrong with the format, so that the key does not
            // reach the log through the exception.
            const auto raw = from_hex(key);
            if (!raw) throw SignatureError("the private signature key is not hexadecimal text");
            return ed25519_private_key(*raw);
        },
        ExitKind::without_clean_up);

    // The release record's signers, sequence and expiry, or the key rotation step instead.
    std::vector<RecordSigner> signers;
    std::uint64_t sequence = 0;
    std::optional<std::int64_t> expires;
    bool first_format = true;
    std::string manifest_name;
    std::vector<RecordExtension> facts;
    const bool rotated = exit_on_error(
        "Failed to prepare the release record",
        [&] {
            // Read before the rotation branch because a rotation step needs the signers too. The
            // other settings are all worked out here as well, so a bad option ends the run before
            // any file is hashed or written.
            signers = record_signers(key, options.record_keys);
            // A rotation writes its step at once, while a dry run must write nothing, so the pair
            // is refused before that write.
            if (options.rotate && options.dry_run) {
                throw KorvaneError("--dry-run is not for --rotate");
            }
            if (options.rotate) {
                write_key_rotation_step(signers, options);
                return true;
            }
            // The sequence is looked up for the directory being published to: the --out directory
            // if given, otherwise the working directory.
            sequence = record_sequence(options, options.out.value_or(about::work_directory()));
            expires = record_expiry(options);
            first_format = writes_first_record_format(options);
            manifest_name = published_manifest_name(options);
            facts = release_fact_extensions(options);
            return false;
        },
        ExitKind::without_clean_up);
    // A rotation run ends here and leaves the manifest as it is; the new step enters it with the
    // next normal run, through read_key_rotation_steps below.
    if (rotated) return;

    std::optional<std::string> archive;
    try {
        archive = archive_name_for(exe_name);
    } catch (const UpdateCancelled&) {
        throw;
    } catch (...) {
        updater_log().error("Failed to get the archive name", std::current_exception());
    }

    try {
        const std::string version = get_exe_version(exe_name);
        const long long size = get_size_file(exe_name);
        const auto digest = file_sha256(absolute_path(exe_name));
        // Without a digest there is nothing to sign, so the function returns with a warning and
        // leaves an existing manifest in place.
        if (!digest) {
            updater_log().warning("'manifest.json' will not be generated");
            return;
        }
        ReleaseRecord record;
        record.format = 2;
        record.sequence = sequence;
        record.expires = expires;
        record.exe = {exe_name, version, static_cast<std::uint64_t>(size), *digest};
        std::vector<PublishedFile> files;
        // Only a publication into a directory gives files a path derived from their digest. That
        // path goes both into the record, which is signed, and into `files`, from which
        // write_publication works, so the two must stay equal.
        if (options.out) {
            record.exe_path = content_path(*digest, exe_name);
            files.push_back({exe_name, exe_name, *record.exe_path});
        }
        Json written = Json::object();
        // The signature covers version, size, name and digest, but the entry states only the
        // version; whoever verifies it has to take size and digest from the file itself.
        written[exe_name] = Json{
            {"version", version},
            {"signature", sign_metadata(private_key.get(), metadata_string(executable_fields(
                                                               version, size, exe_name, digest)))},
        };

        if (archive) {
            std::error_code ec;
            // The error_code form keeps a missing archive from throwing, which would end in the
            // fatal exit below. The manifest then describes the executable alone.
            const auto archive_size = fs::file_size(path_from_utf8(*archive), ec);
            if (ec) {
                updater_log().warning(fmt::format("Archive {} not found", *archive));
            } else {
                const auto archive_digest = file_sha256(absolute_path(*archive));
                // Unlike a missing archive, one that exists but cannot be hashed stops the whole
                // manifest, so that no manifest appears that silently leaves it out.
                if (!archive_digest) {
                    updater_log().warning("'manifest.json' will not be generated");
                    return;
                }
                const std::string metadata = metadata_string(
                    archive_fields(static_cast<long long>(archive_size), *archive, archive_digest));
                // The member's name is the archive's name, the key under which get_name_zip looks
                // for it.
                written[*archive] = Json{{"signature", sign_metadata(private_key.get(), metadata)}};
                record.archive = ReleaseFile{*archive, "", archive_size, *archive_digest};
                if (options.out) {
                    record.archive_path = content_path(*archive_digest, *archive);
                    files.push_back({*archive, *archive, *record.archive_path});
                }
            }
        }
        // All extensions have to be in the record before the statements are built further down,
        // because a line added later would be neither in the signed text nor in the manifest.
        record.extensions = release_extensions(options, record, archive_name_for(exe_name));
        record.extensions.insert(record.extensions.end(), facts.begin(), facts.end());
        // The compressed copies with every publication, and the patches from earlier builds:
        // extension lines of the second format, which the first never carries (not in a dry
        // run, which writes nothing).
        if (!options.dry_run && (options.out || !options.delta_from.empty())) {
            // Writes files already at this point, before the manifest, into the --out directory or
            // else the current one.
            const formats::DeltaFiles delta =
                write_delta_files(record, options.out.value_or("."), options.delta_from);
            for (auto& [name, value] : formats::delta_extension_lines(delta)) {
                record.extensions.push_back({name, value, false});
            }
        }
        // The first format for the updaters that read only it, the second for the rest; both
        // state the same facts.
        if (first_format) {
            // The statement is built once and the same string is both signed and stored; building
            // it a second time would risk a signature over different text.
            const std::string statement = release_statement(record);
            written[release_record_member] =
                signed_record_text(statement, sign_statement(signers, statement));
        }
        // Written in every run that gets this far, whereas the first format depends on the
        // options.
        const std::string statement_2 = release_statement_2(record);
        written[release_record_2_member] =
            signed_record_text(statement_2, sign_statement(signers, statement_2));
        // The member is added only when there are steps, so a project that never rotated its key
        // gets no empty entry.
        if (const auto steps = read_key_rotation_steps(); !steps.empty()) {
            written[key_rotation_member] = steps;
        }
        // Placed after everything is built and signed, so that the report shows the finished
        // manifest, and before the first write of it.
        if (options.dry_run) {
            report_dry_run(record, written, files, options);
            return;
        }
        // With --out the content files and the manifest are handed over together; without it only
        // the manifest is written, since the executable and archive stay where they are.
        if (options.out) {
            write_publication(*options.out, files, written, manifest_name);
        } else {
            write_json_file(manifest_name, written);
        }
        updater_log().info(fmt::format(
            "Release record {} written{}; once every published manifest carries a release "
            "record, updaters built with KORVANE_REQUIRE_RELEASE_RECORD=ON refuse manifests "
            "without one",
            sequence, expires ? fmt::format(", valid until {}", utc_time_text(*expires)) : ""));
    } catch (const UpdateCancelled&) {
        throw;
    } catch (...) {
        fatal_exit("Failed to create 'manifest.json'");
    }
}

}  // namespace korvane
