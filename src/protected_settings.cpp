// Placeholder: Fernet-protected settings arrive with their work.
#include "sys_manager.h"

namespace korvane {
// Encrypting and decrypting throw KorvaneError, which a caller can catch, while the two save
// functions end the process with code 1 and so never return to their caller.
std::string ResourceManagement::encrypt_data(const std::string&) { throw KorvaneError("not built yet"); }
std::string ResourceManagement::decrypt_data(const Json*) { throw KorvaneError("not built yet"); }
void ResourceManagement::save_http_config(const std::string&) { end_process(1); }
void ResourceManagement::save_ftp_config(const std::optional<std::string>&, const std::optional<std::string>&, const std::optional<std::string>&) { end_process(1); }
}  // namespace korvane
