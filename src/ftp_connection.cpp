// Placeholder: the FTP transport arrives with its work.
#include "connectors.h"

namespace korvane {
// A session cannot be entered and a download cannot start, because both calls throw KorvaneError
// at once; construction only stores the credentials, and leave() and get_ftp_userdata() change
// nothing, so neither needs a prior call.
class FtpSession {};
FtpContextManager::FtpContextManager(std::string s, std::string u, std::string p) : server(std::move(s)), username(std::move(u)), password(std::move(p)) {}
FtpContextManager::~FtpContextManager() = default;
FtpSession& FtpContextManager::enter() { throw KorvaneError("not built yet"); }
void FtpContextManager::leave(bool) noexcept {}
FtpConnection::FtpConnection() {}
void FtpConnection::get_ftp_userdata() {}
DownloadResult FtpConnection::download_file(const std::string&, const std::string&, long long, long long, long long, const CancelEvent*) { throw KorvaneError("not built yet"); }
}  // namespace korvane
