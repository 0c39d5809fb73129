// One HTTP(S) GET streamed into a local file: the attempt proper of the HTTP transport.
#pragma once

#include <string>

#include "connectors.h"
#include "update_flow.h"

namespace korvane {

// The base name of a file as it stands in a URL path: every byte other than the unreserved
// characters and the sub-delimiters, ":" and "@" percent-encoded ("%", "?", "#" included).
std::string url_path_segment(const std::string& name);

// What one attempt fetches and where it goes. The URL is never logged or put in a message.
struct HttpFetch {
    std::string url;         // base URL followed by the encoded base name
    std::string local_path;  // where the file lands
    std::string base_name;   // for log lines and messages
    HttpTimeLimits time_limits;
    const CancelEvent* cancel_event = nullptr;
};

// Sends the GET, follows redirects over http and https only, judges the final status after the
// headers and writes the body of a 200 to `local_path` in pieces of at most 8192 bytes, checking
// for cancellation before each. Any other status fails without reading the body or touching the
// file. Returns when the whole file is on disk. Throws UpdateCancelled after closing the
// response and deleting the file at `local_path`; throws KorvaneError for any other failure.
void fetch_to_file(const HttpFetch& fetch);

}  // namespace korvane
