// Placeholder: the HTTP transport arrives with its work.
#include "connectors.h"

namespace korvane {
HttpConnection::HttpConnection() {}
void HttpConnection::get_url() {}
DownloadResult HttpConnection::download_file(const std::string&, const std::string&, long long, long long, long long, const CancelEvent*) { throw KorvaneError("not built yet"); }
}  // namespace korvane
