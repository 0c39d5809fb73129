// One HTTP(S) GET streamed into a local file: the attempt proper of the HTTP transport.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "crypto/file_sha256.h"
#include "transport/proxy_route.h"
#include "transport/server_backoff.h"
#include "transport/transfer_limits.h"

namespace korvane {

// The base name of a file as it stands in a URL path: every byte other than the unreserved
// characters and the sub-delimiters, ":" and "@" percent-encoded ("%", "?", "#" included).
std::string url_path_segment(const std::string& name);

// Time limits of one HTTP attempt; a server that stays silent longer fails the attempt.
struct HttpTimeLimits {
    long connect_ms = 15000;     // connecting, the TLS handshake included
    long low_speed_seconds = 0;  // when not 0, replaces the minimum speed's window (tests)
};

// What the earlier attempts of one download left on disk, carried from attempt to attempt: the
// bytes already in the file and the validator (a strong ETag, else Last-Modified) of the response
// they came from. An attempt with bytes and a validator asks only for the rest, guarded by
// If-Range; an attempt that fails after some bytes arrived keeps the file for the next one.
struct HttpResume {
    std::uint64_t have = 0;
    std::string validator;
    platform::FileFacts left;  // the partial file as the failed attempt closed it
    bool resumed = false;      // the file on disk was completed by a partial response
    ReceivedSha256 received;   // the digest of the bytes received into the file so far
};

// The validators of a response, as the server sent them: its ETag and Last-Modified (either may
// be empty).
struct HttpValidators {
    std::string etag;
    std::string last_modified;
    bool operator==(const HttpValidators&) const = default;
};

// A request for a file that the client keeps a verified copy of (the manifest): it carries
// "Cache-Control: no-cache", so that caches on the way ask the origin again, and, when `kept`
// has any, the kept copy's validators (If-None-Match, If-Modified-Since). A 304 answer leaves the
// file untouched and sets `not_modified`; a 200 leaves its validators in `received`.
struct HttpConditional {
    std::optional<HttpValidators> kept;
    bool not_modified = false;
    HttpValidators received;
};

// A header value that may be sent back to a server: 1 to 512 bytes of printable ASCII.
bool is_sendable_header_value(const std::string& value);

// What one attempt fetches and where it goes. The URL is never logged or put in a message.
struct HttpFetch {
    std::string url;         // base URL followed by the encoded base name
    std::string local_path;  // where the file lands
    std::string base_name;   // for log lines and messages
    HttpTimeLimits time_limits;
    // Minimum speed, deadline, size cap and free-space margin; the cap counts decoded bytes.
    TransferLimits limits;
    // Called before each piece and while connecting or waiting; what it throws stops the
    // transfer, deletes the file at `local_path` and passes on unchanged.
    std::function<void()> check_cancel;
    // Called with the status once a 200 response is accepted, before the file is opened.
    std::function<void(long status)> on_accepted;
    // When set, the file may be resumed: see HttpResume. When not, a failed attempt removes it.
    HttpResume* resume = nullptr;
    // When set, receives the SHA-256 digest of the file, read back from disk behind the writer
    // (the bytes of earlier attempts included) with the facts of the closed file; left empty when
    // the reading failed and for a failed attempt.
    std::optional<FileDigest>* digest = nullptr;
    // When set, receives the SHA-256 digest of the bytes as they arrived (those of the earlier
    // attempts the file continues included), for the caller to hold against the file on disk.
    std::string* received_sha256 = nullptr;
    // How the request reaches the server (its proxy is never logged or put in a message either).
    ProxyRoute proxy;
    // When set, the request is conditional: see HttpConditional. Never with `resume`.
    HttpConditional* conditional = nullptr;
    // Who asks and why: the User-Agent and the X-Korvane-Request header of the request (and of
    // every redirect it follows); empty: none sent.
    std::string user_agent;
    std::string request_kind;
    // When set, receives the Cache-Control header of the accepted response (empty without one).
    std::string* cache_control = nullptr;
};

// Sends the GET, follows redirects over http and https only, judges the final status after the
// headers and writes the body of a 200 to `local_path`, checking for cancellation for every 8192
// bytes. A resumed request also accepts a 206 whose range starts where the file ends and appends
// it; a 200 to it means the file changed and starts the file over. A conditional request also
// accepts a 304 when it sent validators, and returns without touching the file. Any other status
// fails
// without reading the body or touching the file. A declared length or a body beyond the limits
// throws SizeLimitError; a file opened by a failed attempt is removed. The file is always made
// new (never an existing file written); it is continued only when it is the one-named file the
// last attempt left, unchanged since. Returns when the whole file is on disk. Throws KorvaneError
// for any failure; a 429 or 503 whose Retry-After (or X-Retry-After) names a later time throws
// ServerBackoffError with that time (held to 24 hours) and the same message.
void fetch_to_file(const HttpFetch& fetch);

}  // namespace korvane
