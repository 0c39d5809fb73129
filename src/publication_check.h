// The publisher's check of a publication as it is served: --verify-published fetches the manifest
// and the files as an installation would and names every fault that would stop an installation
// from updating.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys_manager_release.h"
#include "update_flow_trust_state.h"

namespace korvane {

class Updater;

// Where a publication is read from. fetch brings the file `name` of the publication's folder to
// a local file and returns its path; it throws KorvaneError (a missing file included).
class PublicationSource {
  public:
    virtual ~PublicationSource() = default;
    virtual std::string fetch(const std::string& name) = 0;
    // The Cache-Control header manifest.json was last served with; none where the transport has
    // no such header (FTP, a folder).
    std::optional<std::string> manifest_cache_control;
};

// The source `where` names, with `scratch` as the folder that fetched files land in:
//   none                       the server of updater.json, by its transport (the HTTP base URL,
//                              else the FTP server and update.ftp_path), as an update reads it;
//   "http://…" or "https://…"  that base URL, through the proxy the environment names;
//   anything else              a local folder.
// Throws KorvaneError.
std::unique_ptr<PublicationSource> publication_source(Updater& updater,
                                                      const std::optional<std::string>& where,
                                                      const std::string& scratch);

// The longest a cache may keep manifest.json before it asks the server again, for the
// publication to count as sound (a record must stay valid record_min_validity_seconds too).
inline constexpr long long manifest_max_cache_seconds = 3600;

// The largest `max-age` or `s-maxage` of a Cache-Control value; none when it has neither.
std::optional<long long> cache_max_age(const std::string& cache_control);

// Every fault of the publication at `source` for an installation of `updater`'s executable that
// holds `state` (the built-in keys and no sequence when no trust state is given): each one line,
// in the order found. None when every installation would update from it.
std::vector<std::string> publication_faults(Updater& updater, PublicationSource& source,
                                            const TrustState& state);

// Serves --verify-published [URL|DIR] [--trust-state FILE]: logs every fault as ERROR
// "Publication fault: {fault}" and ends with INFO "The publication would update every
// installation" (exit code 0) or ERROR "The publication has {n} fault(s)" (exit code 1).
// The fetched files go to a scratch folder in the working directory, removed at the end.
int verify_published(Updater& updater, const std::optional<std::string>& where,
                     const std::optional<std::string>& trust_state_path);

}  // namespace korvane
