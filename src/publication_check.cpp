// --verify-published: the manifest, its release record and key rotation, and the files it names,
// checked as an installation checks them, and what only the publisher can still fix.
#include "publication_check.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "about.h"
#include "crypto/ed25519.h"
#include "crypto/file_sha256.h"
#include "deployment.h"
#include "formats/json_text.h"
#include "formats/pe_version.h"
#include "korvane.h"
#include "logger.h"
#include "platform/files.h"
#include "support/hex_text.h"
#include "support/paths.h"
#include "support/unix_time.h"
#include "update_flow.h"

namespace korvane {
namespace {

// The facts of one fetched file that its signatures cover.
struct FetchedFile {
    std::uint64_t size = 0;
    std::string sha256;
    std::string version;  // the executable's only
};

// Collects problems in faults_ instead of stopping at the first, so one run can report several. It
// keeps references to the updater, the source and the trust state, which must outlive it.
class Checker {
  public:
    Checker(Updater& updater, PublicationSource& source, const TrustState& state)
        : updater_(updater), source_(source), state_(state) {}

    // The order matters. Fetching the manifest is what fills the source's manifest_cache_control,
    // which check_caching reads, and check_record supplies both the keys and record_ for the two
    // file checks. Without a manifest there is nothing to compare, so the run ends with the faults
    // so far.
    std::vector<std::string> run() {
        const auto manifest = fetch_manifest();
        if (!manifest) return faults_;
        check_caching();
        const TrustedKeys trusted = check_record(*manifest);
        const auto keys = file_signature_keys(trusted);
        check_executable(*manifest, keys);
        check_archive(*manifest, keys);
        return faults_;
    }

  private:
    void fault(std::string text) { faults_.push_back(std::move(text)); }

    // The fetched file, or none after a fault naming it.
    std::optional<std::string> fetch(const std::string& name) {
        // Whatever the source throws becomes a fault, so a file that cannot be fetched does not
        // keep the other files from being checked.
        try {
            return source_.fetch(name);
        } catch (...) {
            fault(fmt::format("'{}' cannot be fetched: {}", name,
                              failure_summary(std::current_exception())));
            return std::nullopt;
        }
    }

    std::optional<Json> fetch_manifest() {
        const auto path = fetch(UpdaterLayout::manifest_name());
        if (!path) return std::nullopt;
        try {
            auto manifest = read_bounded_json_file(*path, {manifest_max_bytes, 64});
            // A missing value and valid JSON of another type, such as a list, both fall through to
            // the fault below. Later code relies on the manifest being an object.
            if (manifest && manifest->is_object()) return manifest;
            fault("'manifest.json' is not a JSON object");
        } catch (...) {
            fault(fmt::format("'manifest.json' cannot be read: {}",
                              failure_summary(std::current_exception())));
        }
        return std::nullopt;
    }

    // A source without the header, or a header without an age, gives no fault. With the limit of
    // 3600, "max-age=3600" passes and "max-age=7200" is reported.
    void check_caching() {
        if (!source_.manifest_cache_control) return;
        const auto age = cache_max_age(*source_.manifest_cache_control);
        if (age && *age > manifest_max_cache_seconds) {
            fault(fmt::format(
                "'manifest.json' is served with Cache-Control '{}': caches may serve the old "
                "manifest for {} seconds, more than {}",
                *source_.manifest_cache_control, *age, manifest_max_cache_seconds));
        }
    }

    // The keys the record leads to (the given ones when it cannot be verified).
    TrustedKeys check_record(const Json& manifest) {
        // Gives a pointer into the manifest, or null when the member is absent, so both record
        // formats can be passed on as optional. The pointers hold only while the manifest lives.
        const auto member = [&](const char* name) -> const Json* {
            const auto it = manifest.find(name);
            return it == manifest.end() ? nullptr : &*it;
        };
        const Json* first = member(release_record_member);
        const Json* second = member(release_record_2_member);
        if (!first && !second) {
            fault(
                fmt::format("'manifest.json' has no release record ('{}'): installations that "
                            "verified one refuse it",
                            release_record_member));
            return state_.keys;
        }
        // A manifest with only the second format is a fault, yet the check goes on and verifies
        // that record.
        if (!first) {
            fault(
                fmt::format("'manifest.json' has no release record of format 1 ('{}'): "
                            "installations that read only it refuse the manifest",
                            release_record_member));
        }
        // Starts from the keys the installation already holds. If parsing or walking the rotation
        // chain throws, the assignment never happens and the file checks go on with these keys.
        TrustedKeys trusted = state_.keys;
        try {
            ReleaseRecord record = read_release_records(first, second);
            if (const Json* chain = member(key_rotation_member)) {
                trusted = walk_key_chain(state_.keys, parse_key_chain(*chain));
            }
            // The signatures are checked before expiry, sequence and names, so those three judge
            // only a statement that the trusted keys have signed.
            verify_signed_statement(trusted, record.statement, record.signatures,
                                    fmt::format("release record {}", record.sequence));
            check_expiry(record);
            check_sequence(record);
            check_record_names(manifest, record);
            // Set last, so record_ stays empty when the record is refused, and the file checks
            // then skip their comparison with it. The checks above add faults without throwing, so
            // an expired record, for instance, is still kept and compared.
            record_ = std::move(record);
        } catch (...) {
            fault(fmt::format("the release record is refused: {}",
                              failure_summary(std::current_exception())));
        }
        return trusted;
    }

    // A record without an expiry time passes. One that expires exactly now counts as expired. The
    // days are rounded down: 200000 seconds left gives 200000 / 86400 = 2, and less than a day
    // reads as 0.
    void check_expiry(const ReleaseRecord& record) {
        if (!record.expires) return;
        const std::int64_t now = unix_seconds_now();
        if (*record.expires <= now) {
            fault(fmt::format("the release record expired at {}", utc_time_text(*record.expires)));
        } else if (*record.expires - now < record_min_validity_seconds) {
            fault(fmt::format(
                "the release record expires at {}, in {} days: installations refuse it from then",
                utc_time_text(*record.expires), (*record.expires - now) / 86400));
        }
    }

    // Two lower bounds apply: the one built in, and the highest sequence in the trust state if it
    // has one. With 7 in the trust state, 6 is a fault and 8 passes.
    void check_sequence(const ReleaseRecord& record) {
        if (record.sequence < deployment::minimum_sequence) {
            fault(fmt::format("sequence {} is lower than {}, the lowest this build accepts",
                              record.sequence, deployment::minimum_sequence));
        }
        if (!state_.sequence) return;
        if (record.sequence < *state_.sequence) {
            fault(fmt::format(
                "sequence {} is lower than {}, the highest the trust state has verified",
                record.sequence, *state_.sequence));
        } else if (record.sequence == *state_.sequence &&
                   sha256_of_bytes(release_statement(record)) != state_.record_sha256) {
            fault(
                fmt::format("sequence {} was verified before with other content", record.sequence));
        }
    }

    void check_record_names(const Json& manifest, const ReleaseRecord& record) {
        const std::string& exe_name = updater_.exe_name;
        if (record.exe.name != exe_name) {
            fault(fmt::format("the release record is for '{}', the installations run '{}'",
                              record.exe.name, exe_name));
        }
        // The record and the manifest must agree on whether there is an archive, so either one
        // naming it alone is a fault. Neither naming it is fine.
        const std::string archive = archive_name_for(exe_name);
        if (record.archive && !manifest.contains(archive)) {
            fault(
                fmt::format("the release record names archive '{}', 'manifest.json' has no "
                            "entry for it",
                            record.archive->name));
        }
        if (!record.archive && manifest.contains(archive)) {
            fault(fmt::format(
                "'manifest.json' names archive '{}', the release record names no archive",
                archive));
        }
    }

    // Keeps the steps in the order of the list. The exceptions end in check_record, which reports
    // them as a refused release record.
    static std::vector<KeySetRecord> parse_key_chain(const Json& member) {
        if (!member.is_array()) throw RecordFormatError("the key rotation is not a list");
        std::vector<KeySetRecord> chain;
        for (const Json& item : member) {
            if (!item.is_string()) throw RecordFormatError("a key rotation step is not text");
            chain.push_back(parse_key_set_record(item.get_ref<const std::string&>()));
        }
        return chain;
    }

    // The entry `name` of the manifest with its "signature" text; none after a fault.
    std::optional<std::string> signature_of(const Json& manifest, const std::string& name) {
        const auto entry = manifest.find(name);
        if (entry == manifest.end() || !entry->is_object()) {
            fault(fmt::format("'manifest.json' has no entry for '{}'", name));
            return std::nullopt;
        }
        // The signature is only checked to be text here; whether it is valid hex shows in
        // signed_by.
        const auto signature = entry->find("signature");
        if (signature == entry->end() || !signature->is_string()) {
            fault(fmt::format("the entry for '{}' has no signature", name));
            return std::nullopt;
        }
        return signature->get<std::string>();
    }

    // One matching key is enough, so a file passes under whichever of the accepted keys signed it.
    // A signature that is not valid hex, or an empty key list, gives false, and the caller reports
    // that as a mismatch.
    bool signed_by(const std::vector<PublicKey>& keys, const std::string& signature,
                   const SignedFields& fields) {
        const auto bytes = from_hex(signature);
        if (!bytes) return false;
        const std::string metadata = metadata_string(fields);
        for (const auto& raw : keys) {
            const EvpPkey key = ed25519_public_key(raw);
            if (ed25519_verify(key.get(), *bytes, metadata)) return true;
        }
        return false;
    }

    // The facts are taken from the fetched bytes and not from the manifest, so the signature is
    // tested against what is really served. The version is read only for the executable, as the
    // archive and the content-addressed copies are compared without one. If any fact cannot be
    // read, none are returned.
    std::optional<FetchedFile> fetch_facts(const std::string& name, bool executable) {
        const auto path = fetch(name);
        if (!path) return std::nullopt;
        FetchedFile file;
        try {
            file.size = fs::file_size(path_from_utf8(*path));
            file.sha256 = sha256_of_file(*path);
            if (executable) file.version = file_version_text(read_fixed_file_info(*path));
        } catch (...) {
            fault(fmt::format("'{}' cannot be read as served: {}", name,
                              failure_summary(std::current_exception())));
            return std::nullopt;
        }
        return file;
    }

    void compare_with_record(const std::string& name, const FetchedFile& file,
                             const ReleaseFile& expected) {
        if (file.size != expected.size || file.sha256 != expected.sha256) {
            fault(
                fmt::format("'{}' as served ({} bytes, SHA-256 {}) is not the file the release "
                            "record names ({} bytes, SHA-256 {})",
                            name, file.size, file.sha256, expected.size, expected.sha256));
        }
    }

    void check_executable(const Json& manifest, const std::vector<PublicKey>& keys) {
        const std::string& name = updater_.exe_name;
        const auto signature = signature_of(manifest, name);
        if (!signature) return;
        const auto file = fetch_facts(name, true);
        if (!file) return;
        // Indexing a const JSON object with a missing key is undefined; signature_of has already
        // established that this entry exists.
        const Json& entry = manifest[name];
        const auto version = entry.find("version");
        // A version that is missing or not text becomes an empty string, which is then reported as
        // different from the file's own version.
        const std::string listed =
            version != entry.end() && version->is_string() ? version->get<std::string>() : "";
        if (listed != file->version) {
            fault(fmt::format("'{}' as served has version {}, 'manifest.json' gives '{}'", name,
                              file->version, listed));
        }
        // The signed fields use the version read from the file, so a wrong version in the manifest
        // is a fault of its own and does not also make the signature fail.
        if (!signed_by(keys, *signature,
                       executable_fields(file->version, static_cast<long long>(file->size), name,
                                         file->sha256))) {
            fault(fmt::format("'{}' as served does not match its signature in 'manifest.json'",
                              name));
        }
        // Without a verified record there is nothing to compare with, and only the signature from
        // the manifest counts.
        if (record_) compare_with_record(name, *file, record_->exe);
        if (record_) check_content_path(record_->exe_path, record_->exe);
    }

    // The content-addressed copy that installations reading the record's paths fetch instead of
    // the fixed-name one.
    void check_content_path(const std::optional<std::string>& path, const ReleaseFile& expected) {
        if (!path) return;
        // The copy has no signature check of its own; it has to match the size and SHA-256 in the
        // signed record.
        if (const auto file = fetch_facts(*path, false)) {
            compare_with_record(*path, *file, expected);
        }
    }

    void check_archive(const Json& manifest, const std::vector<PublicKey>& keys) {
        const std::string name = archive_name_for(updater_.exe_name);
        // An archive is optional, so its absence is no fault here. Whether the record expects one
        // is for check_record_names to report.
        if (!manifest.contains(name)) return;
        const auto signature = signature_of(manifest, name);
        if (!signature) return;
        const auto file = fetch_facts(name, false);
        if (!file) return;
        if (!signed_by(keys, *signature,
                       archive_fields(static_cast<long long>(file->size), name, file->sha256))) {
            fault(fmt::format("'{}' as served does not match its signature in 'manifest.json'",
                              name));
        }
        // A manifest may name an archive that the record does not; that fault is already listed,
        // so the comparison is just skipped.
        if (record_ && record_->archive) {
            compare_with_record(name, *file, *record_->archive);
            check_content_path(record_->archive_path, *record_->archive);
        }
    }

    Updater& updater_;
    PublicationSource& source_;
    // Const, so the sequence and keys verified here are not written back: a check leaves the
    // caller's trust state as it was.
    const TrustState& state_;
    std::optional<ReleaseRecord> record_;  // once verified
    std::vector<std::string> faults_;
};

// The scratch folder of one check, removed when it ends.
class ScratchFolder {
  public:
    // Removes what an interrupted earlier run may have left, so its files cannot mix with this
    // one's. Everything below the path is lost, so it must be a folder used for nothing else.
    explicit ScratchFolder(std::string path) : path_(std::move(path)) {
        platform::remove_tree(path_);
        platform::make_real_directory(path_);
    }
    // An exception leaving a destructor would end the program, so a failed removal is only logged
    // and does not change the result of the check.
    ~ScratchFolder() {
        try {
            platform::remove_tree(path_);
        } catch (...) {
            updater_log().warning(fmt::format("The folder '{}' could not be removed", path_),
                                  std::current_exception());
        }
    }
    // A copy would remove the folder while the other object still uses it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace

std::optional<long long> cache_max_age(const std::string& cache_control) {
    std::optional<long long> longest;
    std::string lower = cache_control;
    // Directive names in Cache-Control are case-insensitive, so "Max-Age=60" has to match too. The
    // cast to unsigned char is needed because tolower is undefined for negative values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* directive : {"max-age=", "s-maxage="}) {
        for (std::size_t at = lower.find(directive); at != std::string::npos;
             at = lower.find(directive, at + 1)) {
            // Accepts a match only at the start or after a space or comma, so the tail of a longer
            // name such as "x-max-age=5" is not taken for the directive.
            if (at > 0 && lower[at - 1] != ' ' && lower[at - 1] != ',') continue;
            std::size_t digit = at + std::char_traits<char>::length(directive);
            // Steps over an opening quote, so max-age="60" gives 60.
            if (digit < lower.size() && lower[digit] == '"') ++digit;
            long long value = 0;
            // Tells "max-age=0", a real age of zero, from "max-age=" without digits, which is
            // ignored.
            bool any = false;
            for (; digit < lower.size() && std::isdigit(static_cast<unsigned char>(lower[digit]));
                 ++digit) {
                any = true;
                // Stops adding digits once the value is above 10^12. The largest possible result
                // is about 10^13, so a very long number cannot overflow and still counts as far
                // too long.
                value = value > 1'000'000'000'000LL ? value : value * 10 + (lower[digit] - '0');
            }
            // The longest age wins, whichever directive has it: "max-age=60, s-maxage=7200" gives
            // 7200.
            if (any && (!longest || value > *longest)) longest = value;
        }
    }
    return longest;
}

std::vector<std::string> publication_faults(Updater& updater, PublicationSource& source,
                                            const TrustState& state) {
    // Each call uses a new Checker, so no faults or record carry over from an earlier check.
    return Checker(updater, source, state).run();
}

int verify_published(Updater& updater, const std::optional<std::string>& where,
                     const std::optional<std::string>& trust_state_path) {
    std::vector<std::string> faults;
    try {
        TrustState state;
        state.keys = builtin_trusted_keys();
        // A trust state file replaces the whole state, the built-in keys included; the two are not
        // merged.
        if (trust_state_path) state = read_trust_state(*trust_state_path);
        // Declared before the source, so it is destroyed after it, and the folder is removed on
        // leaving the block even when something throws.
        const ScratchFolder scratch(
            path_to_utf8(path_from_utf8(about::work_directory()) / "_verify_published"));
        const auto source = publication_source(updater, where, scratch.path());
        faults = publication_faults(updater, *source, state);
    } catch (...) {
        // Reached when the check could not be set up, for example because the trust state cannot
        // be read or the folder cannot be made. The exit code is 1, the same as for a publication
        // with faults.
        updater_log().error("Failed to check the publication", std::current_exception());
        return 1;
    }
    for (const auto& fault : faults) updater_log().error("Publication fault: " + fault);
    if (faults.empty()) {
        updater_log().info("The publication would update every installation");
        return 0;
    }
    updater_log().error(fmt::format("The publication has {} fault(s)", faults.size()));
    return 1;
}

}  // namespace korvane
