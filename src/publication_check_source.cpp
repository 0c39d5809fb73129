// Where --verify-published reads a publication: the configured server, a base URL or a folder.
#include <fmt/format.h>

#include <filesystem>

#include "about.h"
#include "connectors.h"
#include "korvane.h"
#include "platform/files.h"
#include "publication_check.h"
#include "support/paths.h"
#include "transport/ftp_session.h"
#include "transport/http_transfer.h"
#include "update_flow.h"

namespace korvane {
namespace {

// `name` ("files/<sha256>/app.exe" too) as the path of a URL, each segment encoded.
std::string url_path(const std::string& name) {
    std::string path;
    std::size_t start = 0;
    for (;;) {
        // Encoding works on one segment at a time, so the slashes between them stay separators.
        // "files/ab/app.exe" is encoded as "files", "ab" and "app.exe" and joined again.
        const std::size_t slash = name.find('/', start);
        // For the last segment slash is npos; the count is then far larger than the text, and
        // substr stops at its end.
        path += url_path_segment(name.substr(start, slash - start));
        if (slash == std::string::npos) return path;
        path += '/';
        start = slash + 1;
    }
}

// The local file a fetched `name` lands in: its path with "/" made "_", below `scratch`.
std::string landing_path(const std::string& scratch, const std::string& name) {
    // "files/ab/app.exe" becomes "files_ab_app.exe", so no subfolders have to be made below the
    // scratch folder.
    std::string flat = name;
    for (char& c : flat) {
        if (c == '/') c = '_';
    }
    const std::string path = path_to_utf8(path_from_utf8(scratch) / path_from_utf8(flat));
    // Removes an earlier file of that name first, so a failed fetch cannot leave old content
    // behind to be read as new.
    platform::remove_file(path);
    return path;
}

// Returns the path inside the folder itself: nothing is copied, so the scratch folder stays unused
// and callers must not change the file. manifest_cache_control is left empty, which check_caching
// accepts.
class FolderSource : public PublicationSource {
  public:
    explicit FolderSource(std::string folder) : folder_(std::move(folder)) {}
    std::string fetch(const std::string& name) override {
        const std::string path = path_to_utf8(path_from_utf8(folder_) / path_from_utf8(name));
        // With an error code the test returns false instead of throwing a filesystem error, so a
        // missing or unreachable file ends in the KorvaneError below.
        std::error_code ec;
        if (!fs::is_regular_file(path_from_utf8(path), ec)) {
            throw KorvaneError(fmt::format("'{}' is not a file", absolute_path(path)));
        }
        return path;
    }

  private:
    std::string folder_;
};

class HttpSource : public PublicationSource {
  public:
    HttpSource(std::string base_url, ProxyRoute route, std::string exe_name, std::string scratch)
        : base_url_(std::move(base_url)),
          route_(std::move(route)),
          exe_name_(std::move(exe_name)),
          scratch_(std::move(scratch)) {
        if (base_url_.empty() || base_url_.back() != '/') base_url_ += '/';
    }
    std::string fetch(const std::string& name) override {
        const std::string local = landing_path(scratch_, name);
        std::string cache_control;
        const bool manifest = name == UpdaterLayout::manifest_name();
        HttpFetch request;
        request.url = base_url_ + url_path(name);
        request.local_path = local;
        request.base_name = name;
        request.limits = download_limits(name, exe_name_);
        request.proxy = route_;
        // The server sees the requests of an update, which this check stands in for.
        request.user_agent = user_agent();
        request.request_kind = request_kind(RequestPurpose{});
        // The request holds a pointer to the local string above, which lives until the fetch has
        // returned. Only the manifest's header is asked for, so fetching other files does not
        // overwrite it.
        if (manifest) request.cache_control = &cache_control;
        fetch_to_file(request);
        if (manifest) manifest_cache_control = cache_control;
        return local;
    }

  private:
    std::string base_url_;  // never logged: it may carry credentials
    ProxyRoute route_;
    std::string exe_name_;
    std::string scratch_;
};

// Keeps a reference to the connection, which must outlive the source. Each fetch enters a context
// of its own with the limits for that file.
class FtpSource : public PublicationSource {
  public:
    FtpSource(FtpConnection& ftp, std::string folder, std::string scratch)
        : ftp_(ftp), folder_(std::move(folder)), scratch_(std::move(scratch)) {}
    std::string fetch(const std::string& name) override {
        const std::string local = landing_path(scratch_, name);
        const TransferLimits limits = download_limits(name, ftp_.exe_name);
        auto context = ftp_.ftp_context();
        FtpSession& session = context->enter(limits);
        platform::NewFile file(local);
        std::uint64_t received = 0;
        session.retrieve(folder_ + "/" + name, [&](std::string_view block) {
            // Counted before writing, so the block that crosses the limit never reaches the file.
            // With a limit of 100 bytes, blocks of 60 and 50 give 110, and the second one throws.
            received += block.size();
            if (limits.max_bytes && received > *limits.max_bytes) {
                throw SizeLimitError(
                    fmt::format("'{}' is larger than {} bytes", name, *limits.max_bytes));
            }
            file.write(block.data(), block.size());
        });
        file.finish(platform::NewFile::Flush::later);
        // Comes last, so an exception while receiving, writing or finishing the file leaves the
        // context uncommitted.
        context->commit();
        return local;
    }

  private:
    FtpConnection& ftp_;
    std::string folder_;
    std::string scratch_;
};

bool is_url(const std::string& text) {
    return text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0;
}

}  // namespace

std::unique_ptr<PublicationSource> publication_source(Updater& updater,
                                                      const std::optional<std::string>& where,
                                                      const std::string& scratch) {
    if (where && is_url(*where)) {
        const std::string scheme = where->substr(0, where->find(':'));
        return std::make_unique<HttpSource>(*where, choose_proxy_route(std::nullopt, scheme),
                                            updater.exe_name, scratch);
    }
    if (where) return std::make_unique<FolderSource>(*where);
    // Reached only when no place was given, so checking a URL or a folder does not set up the
    // configured connection.
    initialize_connection(updater, updater.http_connect, updater.ftp_connect);
    if (updater.update_method == "http") {
        const Json& base = updater.http_connect.base_url;
        if (!base.is_string()) throw KorvaneError("the base URL of HTTP storage is not text");
        return std::make_unique<HttpSource>(
            base.get<std::string>(), updater.http_connect.proxy_route(), updater.exe_name, scratch);
    }
    // Any method other than "http" ends here. The source refers to the updater's own FTP
    // connection, so the updater must outlive it.
    return std::make_unique<FtpSource>(updater.ftp_connect, updater.remote_path, scratch);
}

}  // namespace korvane
