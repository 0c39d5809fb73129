// One HTTP(S) GET into a local file with libcurl.
#include "transport/http_transfer.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "crypto/read_back_sha256.h"
#include "platform/files.h"
#include "support/errors.h"
#include "support/partial_file.h"
#include "support/utf8_path.h"
#include "transport/curl_handle.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Cancellation is looked at for every piece of this many bytes received.
constexpr std::size_t kPieceSize = 8192;
// libcurl's receive buffer: large reads and writes keep a download near the speed of the link.
constexpr long kReceiveBufferSize = 256 * 1024;
// Redirects followed before the attempt fails.
constexpr long kMaxRedirects = 10;
// The only schemes a request or a redirect may use.
constexpr const char* kAllowedProtocols = "http,https";

std::string failure_text(const HttpFetch& fetch, const std::string& reason) {
    return fmt::format("Failed to download file '{}' from HTTP storage: {}", fetch.base_name,
                       reason);
}

std::string status_text(const HttpFetch& fetch, long status_code) {
    return fmt::format("Failed to download file '{}' from HTTP storage. Response code: {}",
                       fetch.base_name, status_code);
}

// Parses the URL without guessing a scheme; characters that cannot stand in a URL are
// percent-encoded. A URL without a scheme fails here.
CurlUrl parse_url(const HttpFetch& fetch) {
    CurlUrl handle(curl_url());
    if (!handle) throw KorvaneError(failure_text(fetch, "cannot create a libcurl URL handle"));
    const CURLUcode rc =
        curl_url_set(handle.get(), CURLUPART_URL, fetch.url.c_str(), CURLU_URLENCODE);
    if (rc != CURLUE_OK) {
        throw KorvaneError(
            failure_text(fetch, fmt::format("the URL is not valid ({})", curl_url_strerror(rc))));
    }
    return handle;
}

// The value of the header line `line` when it is the header `name` (lower case, with the colon),
// without the blanks around it.
std::optional<std::string> header_value(std::string_view line, std::string_view name) {
    if (line.size() < name.size() ||
        !std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        })) {
        return std::nullopt;
    }
    std::string_view value = line.substr(name.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
        value.remove_suffix(1);
    }
    return std::string(value);
}

// The state one transfer shares with libcurl's callbacks. Callbacks never let an exception
// through libcurl: they keep it in `failure` and make libcurl abort.
class Transfer {
  public:
    Transfer(const HttpFetch& fetch, CURL* curl, bool& cancelled)
        : fetch_(fetch),
          curl_(curl),
          cancelled_(cancelled),
          budget_(fetch.base_name, path_to_utf8(path_from_utf8(fetch.local_path).parent_path()),
                  fetch.limits),
          pace_(fetch.limits.max_bytes_per_second) {}

    void run();
    void transfer();
    // Calls the fetch's cancellation hook; what it throws ends the transfer as a cancellation.
    void cancellation_point();

  private:
    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_body(char* data, size_t size, size_t count, void* self);
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    void headers_ended();
    void accept_partial();
    void keep_for_resume() noexcept;
    void write_body(const char* data, std::size_t length);
    void start_reading_back(std::uint64_t written) noexcept;
    // The digest of what this file received: carried in the resume record when there is one.
    ReceivedSha256& received() { return fetch_.resume ? fetch_.resume->received : received_; }
    long response_code() const;
    void configure(CURLU* url);
    // A refusal with status `code` that asks for a pause: ServerBackoffError when it names one.
    void throw_if_asked_to_wait(long code) const;

    const HttpFetch& fetch_;
    CURL* curl_;
    bool& cancelled_;
    ReceiveBudget budget_;
    SpeedCap pace_;
    std::optional<PartialFile> partial_;  // declared before the file, so removed after closing
    std::optional<platform::DownloadFile> file_;
    std::optional<ReadBackSha256> reading_;  // the digest, read back behind the writer
    ReceivedSha256 received_;                // the bytes received, without a resume record
    std::uint64_t written_ = 0;              // bytes in the file, those of earlier attempts too
    CurlList request_headers_;
    bool resuming_ = false;  // the request asks for the rest of the file on disk
    std::string etag_;       // validators and range of the response being read
    std::string last_modified_;
    std::string content_range_;
    std::string cache_control_;
    bool encoded_ = false;       // the final response names a content coding
    bool accepted_ = false;      // the final response is a 200 and the file is open
    bool not_modified_ = false;  // the final response is a 304 to a conditional request
    long refused_status_ = 0;    // the final status when it is not 200
    std::string retry_after_;    // "Retry-After: <value>" (or X-Retry-After) of the final response
    std::exception_ptr failure_;
};

void Transfer::cancellation_point() {
    if (!fetch_.check_cancel) return;
    try {
        fetch_.check_cancel();
    } catch (...) {
        cancelled_ = true;
        throw;
    }
}

long Transfer::response_code() const {
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    const size_t length = size * count;
    if (transfer.accepted_) return length;  // trailers after the body
    const std::string_view line(data, length);
    if (line.size() > 5 && line.substr(0, 5) == "HTTP/") {
        transfer.encoded_ = false;
        transfer.etag_.clear();
        transfer.last_modified_.clear();
        transfer.content_range_.clear();
        transfer.retry_after_.clear();
        transfer.cache_control_.clear();
    }
    if (const auto coding = header_value(line, "content-encoding:")) {
        if (coding->substr(0, 8) != "identity") transfer.encoded_ = true;
    }
    if (const auto value = header_value(line, "etag:")) transfer.etag_ = *value;
    if (const auto value = header_value(line, "last-modified:")) transfer.last_modified_ = *value;
    if (const auto value = header_value(line, "content-range:")) transfer.content_range_ = *value;
    if (const auto value = header_value(line, "retry-after:")) {
        transfer.retry_after_ = "Retry-After: " + *value;
    } else if (const auto other = header_value(line, "x-retry-after:")) {
        if (transfer.retry_after_.empty()) transfer.retry_after_ = "X-Retry-After: " + *other;
    }
    if (const auto value = header_value(line, "cache-control:")) transfer.cache_control_ = *value;
    const bool end_of_headers =
        (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
    if (!end_of_headers) return length;
    try {
        transfer.headers_ended();
    } catch (...) {
        transfer.failure_ = std::current_exception();
        return 0;
    }
    return transfer.refused_status_ != 0 ? 0 : length;
}

// Judges a response once its headers are in. Informational and redirect responses are left to
// libcurl, which follows a redirect or hands a body it does not follow to on_body.
void Transfer::headers_ended() {
    const long code = response_code();
    if (code == 304 && fetch_.conditional && fetch_.conditional->kept) {
        cancellation_point();
        fetch_.conditional->not_modified = true;
        not_modified_ = true;
        return;
    }
    if (code / 100 == 1 || code / 100 == 3) return;
    cancellation_point();
    if (code == 206 && resuming_) return accept_partial();
    if (code == 416 && resuming_) {
        // The file on the server no longer reaches past what is on disk: start over next time.
        *fetch_.resume = HttpResume{};
        std::error_code ignored;
        fs::remove(path_from_utf8(fetch_.local_path), ignored);
    }
    if (code != 200) {
        refused_status_ = code;
        return;
    }
    if (fetch_.on_accepted) fetch_.on_accepted(code);
    if (fetch_.conditional) {
        fetch_.conditional->not_modified = false;
        fetch_.conditional->received = {
            is_sendable_header_value(etag_) ? etag_ : "",
            is_sendable_header_value(last_modified_) ? last_modified_ : ""};
    }
    if (fetch_.cache_control) *fetch_.cache_control = cache_control_;
    if (fetch_.resume) {
        // The whole file: a resumed request answered so has changed on the server. A weak ETag
        // cannot guard a range, so the date stands in for it.
        HttpResume& resume = *fetch_.resume;
        resume.have = 0;
        resume.resumed = false;
        resume.validator = !etag_.empty() && etag_.substr(0, 2) != "W/" ? etag_ : last_modified_;
    }
    // The declared length counts only when it is the length of the file itself.
    curl_off_t declared = -1;
    if (!encoded_ &&
        curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
        declared >= 0) {
        budget_.declared(static_cast<std::uint64_t>(declared));
    }
    partial_.emplace(fetch_.local_path);
    file_.emplace(fetch_.local_path, platform::DownloadFile::Mode::fresh);
    received().reset();
    start_reading_back(0);
    accepted_ = true;
}

// The rest of the file, appended to what the earlier attempts left. The range must start where
// the file ends and carry no content coding; otherwise the file is dropped and the next attempt
// starts over.
void Transfer::accept_partial() {
    HttpResume& resume = *fetch_.resume;
    const std::string expected = fmt::format("bytes {}-", resume.have);
    if (encoded_ || content_range_.substr(0, expected.size()) != expected) {
        resume = HttpResume{};
        std::error_code ignored;
        fs::remove(path_from_utf8(fetch_.local_path), ignored);
        throw KorvaneError(failure_text(
            fetch_, "the server answered with a range that does not continue the file"));
    }
    // Only the very file the last attempt left, with no other name and unchanged since.
    try {
        file_.emplace(fetch_.local_path, platform::DownloadFile::Mode::continued);
        // Bytes on disk that this download did not count as received are not its own.
        if (file_->facts() != resume.left || resume.received.size() != resume.have) file_.reset();
    } catch (const KorvaneError&) {
        file_.reset();
    }
    if (!file_) {
        resume = HttpResume{};
        std::error_code ignored;
        fs::remove(path_from_utf8(fetch_.local_path), ignored);
        throw KorvaneError(failure_text(
            fetch_, "the partial file on disk is no longer the one the last attempt left"));
    }
    if (fetch_.on_accepted) fetch_.on_accepted(206);
    budget_.resumed_at(resume.have);
    curl_off_t declared = -1;
    if (curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
        declared >= 0) {
        budget_.declared(resume.have + static_cast<std::uint64_t>(declared));
    }
    partial_.emplace(fetch_.local_path);
    start_reading_back(resume.have);
    resume.resumed = true;
    accepted_ = true;
}

// After a failure that was not a cancellation: a resumable file with bytes in it stays for the
// next attempt, with the count of what is really on disk.
void Transfer::keep_for_resume() noexcept {
    if (!fetch_.resume || !accepted_) return;
    HttpResume& resume = *fetch_.resume;
    try {
        const platform::FileFacts left = file_->facts();
        file_->close();
        if (left.size == 0 || resume.validator.empty() || left.size != resume.received.size()) {
            resume = HttpResume{};
            return;  // the guard removes the file
        }
        resume.have = left.size;
        resume.left = left;
        partial_->commit();
    } catch (...) {
        resume = HttpResume{};
    }
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    const size_t length = size * count;
    if (transfer.not_modified_) return length;  // a 304 has no body; anything sent is dropped
    if (!transfer.accepted_) {
        // A final response that is neither a 200 nor followed: its body is not wanted.
        if (transfer.refused_status_ == 0) transfer.refused_status_ = transfer.response_code();
        return 0;
    }
    try {
        transfer.write_body(data, length);
    } catch (...) {
        transfer.failure_ = std::current_exception();
        return 0;
    }
    return length;
}

void Transfer::write_body(const char* data, std::size_t length) {
    // Cancellation is looked at for every piece of 8 KiB received; the data then goes to the file
    // in one write, however large the block libcurl hands over.
    for (std::size_t offset = 0; offset < length; offset += kPieceSize) cancellation_point();
    budget_.received(length);
    file_->write(data, length);
    received().update(data, length);
    written_ += length;
    if (reading_) reading_->written(written_);
    if (fetch_.resume) fetch_.resume->have += length;
    pace_.received(length, [this] { cancellation_point(); });
}

// The digest, read back from the open file behind the writer from its first byte; `written`
// bytes are in it already. Without it (no thread, no second handle) the verification reads the
// file itself.
void Transfer::start_reading_back(std::uint64_t written) noexcept {
    written_ = written;
    if (!fetch_.digest) return;
    try {
        reading_.emplace(file_->reader(), written);
    } catch (...) {
        reading_.reset();
    }
}

// Lets a cancellation end a transfer that is connecting or waiting for a silent server.
int Transfer::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(self);
    try {
        transfer.cancellation_point();
    } catch (...) {
        transfer.failure_ = std::current_exception();
        return 1;
    }
    return 0;
}

void Transfer::configure(CURLU* url) {
    CURL* c = curl_;
    const HttpTimeLimits& limits = fetch_.time_limits;
    resuming_ = fetch_.resume && fetch_.resume->have > 0 && !fetch_.resume->validator.empty();
    std::vector<std::string> headers;
    if (!fetch_.request_kind.empty())
        headers.push_back("X-Korvane-Request: " + fetch_.request_kind);
    if (resuming_) {
        // Only the rest, and only if the file is still the one the bytes on disk came from; a
        // range of an encoded body would not continue the file, so no coding is offered.
        const std::string range = fmt::format("{}-", fetch_.resume->have);
        if (!set_curl_option(c, CURLOPT_RANGE, range.c_str())) {
            throw KorvaneError(failure_text(fetch_, "cannot set up the libcurl request"));
        }
        headers.push_back("If-Range: " + fetch_.resume->validator);
    }
    if (fetch_.conditional) {
        headers.emplace_back("Cache-Control: no-cache");
        if (const auto& kept = fetch_.conditional->kept) {
            if (!kept->etag.empty()) headers.push_back("If-None-Match: " + kept->etag);
            if (!kept->last_modified.empty()) {
                headers.push_back("If-Modified-Since: " + kept->last_modified);
            }
        }
    }
    for (const auto& header : headers) {
        curl_slist* list = curl_slist_append(request_headers_.get(), header.c_str());
        if (!list) throw KorvaneError(failure_text(fetch_, "cannot set up the libcurl request"));
        request_headers_.release();
        request_headers_.reset(list);
    }
    if ((request_headers_ && !set_curl_option(c, CURLOPT_HTTPHEADER, request_headers_.get())) ||
        (!fetch_.user_agent.empty() &&
         !set_curl_option(c, CURLOPT_USERAGENT, fetch_.user_agent.c_str()))) {
        throw KorvaneError(failure_text(fetch_, "cannot set up the libcurl request"));
    }
    const bool ok =
        set_curl_option(c, CURLOPT_CURLU, url) && set_curl_option(c, CURLOPT_HTTPGET, 1L) &&
        set_curl_option(c, CURLOPT_NOSIGNAL, 1L) &&
        set_curl_option(c, CURLOPT_PROTOCOLS_STR, kAllowedProtocols) &&
        set_curl_option(c, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols) &&
        set_curl_option(c, CURLOPT_FOLLOWLOCATION, 1L) &&
        set_curl_option(c, CURLOPT_MAXREDIRS, kMaxRedirects) &&
        set_curl_option(c, CURLOPT_SSL_VERIFYPEER, 1L) &&
        set_curl_option(c, CURLOPT_SSL_VERIFYHOST, 2L) &&
        // Trust the system's certificate store where it is not a CA file: on Windows the root
        // store a Windows user manages (libcurl ignores the option elsewhere).
        set_curl_option(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)) &&
        // Offer the codings libcurl can decode and let it decode them: the file on disk is the
        // published file byte for byte.
        set_curl_option(c, CURLOPT_ACCEPT_ENCODING, resuming_ ? nullptr : "") &&
        set_curl_option(
            c, CURLOPT_BUFFERSIZE,
            receive_buffer_for(fetch_.limits.max_bytes_per_second, kReceiveBufferSize)) &&
        set_curl_option(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_ms) &&
        set_curl_option(c, CURLOPT_LOW_SPEED_LIMIT, fetch_.limits.min_speed_bytes) &&
        set_curl_option(c, CURLOPT_LOW_SPEED_TIME,
                        limits.low_speed_seconds > 0 ? limits.low_speed_seconds
                                                     : fetch_.limits.min_speed_seconds) &&
        set_curl_option(
            c, CURLOPT_TIMEOUT_MS,
            static_cast<long>(fetch_.limits.deadline ? fetch_.limits.deadline->count() : 0)) &&
        set_curl_option(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
        set_curl_option(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header) &&
        set_curl_option(c, CURLOPT_HEADERDATA, this) &&
        set_curl_option(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body) &&
        set_curl_option(c, CURLOPT_WRITEDATA, this) &&
        set_curl_option(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress) &&
        set_curl_option(c, CURLOPT_XFERINFODATA, this) &&
        set_curl_option(c, CURLOPT_NOPROGRESS, 0L) && apply_proxy_route(c, fetch_.proxy);
    if (!ok) throw KorvaneError(failure_text(fetch_, "cannot set up the libcurl request"));
}

void Transfer::throw_if_asked_to_wait(long code) const {
    if ((code != 429 && code != 503) || retry_after_.empty()) return;
    const std::string value = retry_after_.substr(retry_after_.find(':') + 2);
    if (const auto until = retry_after_until(value, WallClock::now())) {
        throw ServerBackoffError(status_text(fetch_, code), *until,
                                 fmt::format("status {}, {}", code, retry_after_));
    }
}

void Transfer::run() {
    try {
        transfer();
    } catch (...) {
        if (!cancelled_) keep_for_resume();
        throw;
    }
}

void Transfer::transfer() {
    CurlUrl url = parse_url(fetch_);
    configure(url.get());
    const CURLcode rc = curl_easy_perform(curl_);
    if (failure_) std::rethrow_exception(failure_);
    if (refused_status_ != 0) {
        throw_if_asked_to_wait(refused_status_);
        throw KorvaneError(status_text(fetch_, refused_status_));
    }
    if (rc != CURLE_OK) throw KorvaneError(failure_text(fetch_, curl_easy_strerror(rc)));
    if (not_modified_) {
        cancellation_point();
        return;
    }
    if (!accepted_) {
        // A final response without a body that libcurl did not follow.
        cancellation_point();
        throw KorvaneError(status_text(fetch_, response_code()));
    }
    file_->close();
    cancellation_point();
    if (reading_) {
        *fetch_.digest = reading_->finish(written_, [this] { cancellation_point(); });
        reading_.reset();
    }
    if (fetch_.received_sha256) *fetch_.received_sha256 = received().finish();
    partial_->commit();
}

}  // namespace

bool is_sendable_header_value(const std::string& value) {
    return !value.empty() && value.size() <= 512 &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

std::string url_path_segment(const std::string& name) {
    static constexpr const char* kKept = "-._~!$&'()*+,;=:@";
    std::string out;
    for (unsigned char c : name) {
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c != 0 &&
                   std::string_view(kKept).find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

void fetch_to_file(const HttpFetch& fetch) {
    if (fetch.digest) fetch.digest->reset();
    if (fetch.received_sha256) fetch.received_sha256->clear();
    CurlEasy curl = make_curl_easy();
    bool cancelled = false;
    try {
        Transfer transfer(fetch, curl.get(), cancelled);
        transfer.run();
    } catch (...) {
        if (!cancelled) throw;
        // The file was closed with the transfer; releasing the handle closes the response.
        curl.reset();
        std::error_code ignored;
        fs::remove(path_from_utf8(fetch.local_path), ignored);
        throw;
    }
}

}  // namespace korvane
