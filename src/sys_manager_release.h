// The publisher's side of release records: the signers, the record's sequence and expiry from
// the --mkey options, and the key rotation file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/openssl_handles.h"
#include "formats/delta_extensions.h"
#include "formats/release_record.h"
#include "formats/release_rollout.h"
#include "sys_manager_options.h"
#include "sys_manager_publish.h"

namespace korvane {

// The least time a release record should stay valid once published: the next release is due
// before installations refuse this one.
inline constexpr long long record_min_validity_seconds = 30LL * 24 * 3600;

// A private key that signs records, with its key id.
struct RecordSigner {
    EvpPkey key;
    std::string key_id;
};

// The signers: the --record-key keys when there are any, otherwise `mkey`. Throws KorvaneError
// naming the option whose key cannot be read (never the key).
std::vector<RecordSigner> record_signers(const std::string& mkey,
                                         const std::vector<std::string>& record_keys);

// One signature per signer over `statement`.
std::vector<RecordSignature> sign_statement(const std::vector<RecordSigner>& signers,
                                            const std::string& statement);

// --sequence, or else the default for a release written into `output_folder`: the signing time
// in seconds since 1970, or one more than the sequence of the release record in the folder's
// manifest.json when that is higher, so that the default always grows for one folder (two
// releases signed there within a second never share a sequence). Throws KorvaneError.
std::uint64_t record_sequence(const PublishOptions& options, const std::string& output_folder);

// The sequence of the release record (of either format) in the manifest.json of `folder`; none
// when there is no manifest, or it holds no record that reads as one.
std::optional<std::uint64_t> published_sequence(const std::string& folder);

// --expires ("YYYY-MM-DDTHH:MM:SSZ" or "YYYY-MM-DD"), none without it. Throws KorvaneError.
std::optional<std::int64_t> record_expiry(const PublishOptions& options);

// Whether the release record is written in its first format too (--record-formats "1,2", the
// default) or only in the second ("2"). Throws KorvaneError for any other value.
bool writes_first_record_format(const PublishOptions& options);

// The manifest's name for the release's channel: manifest.json, or manifest.<channel>.json for
// --channel. Throws KorvaneError for a name that is not a channel's.
std::string published_manifest_name(const PublishOptions& options);

// The extension lines of the release's channel and staged rollout (--channel, --rollout-*) for
// `record`. The previous release a rollout offers the installations outside its share is the
// one the manifest in `out` publishes (when it is another release, with its paths), or the
// previous release that manifest names (when it publishes this one: a hold, say). Throws
// KorvaneError for options that do not read.
std::vector<RecordExtension> release_extensions(const PublishOptions& options,
                                                const ReleaseRecord& record,
                                                const std::string& archive_name);
// The release facts of --notes (the file's text), --critical and --minimum as extension lines
// of the record. Throws KorvaneError naming the option.
std::vector<RecordExtension> release_fact_extensions(const PublishOptions& options);

// --dry-run: logs INFO with the statements that would be signed (each record format the
// manifest `written` carries), the manifest's members and the files that would be written in
// their order (`files`, then manifest.json, below --out or in the working directory), and a
// WARNING when `record` expires within record_min_validity_seconds or has expired, or when its
// sequence is not above that of the manifest already in the output folder. Writes nothing.
void report_dry_run(const ReleaseRecord& record, const Json& written,
                    const std::vector<PublishedFile>& files, const PublishOptions& options);

// The key rotation steps kept in key_rotation_file in the working directory (none when there is
// no file), each a whole key-set record. Throws KorvaneError for a file that does not read as
// such records.
std::vector<std::string> read_key_rotation_steps();

// Appends the next key rotation step to key_rotation_file: the keys of options.rotate with
// options.threshold (1 without) and the revoked key ids of options.revoke, signed by `signers`.
// Logs INFO with the step. Throws KorvaneError.
void write_key_rotation_step(const std::vector<RecordSigner>& signers,
                             const PublishOptions& options);

// The smaller ways to the build of `record` (its files in the working directory), written into
// the publication folder `out` (formats/delta_publication.h): the compressed copies of the
// executable and the archive, and the patches from the executables in the folders `earlier`.
// Logs INFO with what was written. Throws KorvaneError.
formats::DeltaFiles write_delta_files(const ReleaseRecord& record, const std::string& out,
                                      const std::vector<std::string>& earlier);

}  // namespace korvane
