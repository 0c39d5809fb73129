// Placeholder: manifest, file facts and signatures arrive with their work.
#include "sys_manager.h"

namespace korvane {
// Each of these ResourceManagement members throws KorvaneError at once, whatever its arguments, so
// none returns a value, reads a file or changes the object. Callers get control back through the
// exception, never through an empty optional or a false that could pass for a real answer.
void ResourceManagement::read_manifest() { throw KorvaneError("not built yet"); }
std::string ResourceManagement::get_exe_version(const std::string&) { throw KorvaneError("not built yet"); }
long long ResourceManagement::get_size_file(const std::string&) { throw KorvaneError("not built yet"); }
bool ResourceManagement::get_name_zip() { throw KorvaneError("not built yet"); }
std::optional<std::string> ResourceManagement::file_sha256(const std::string&, std::size_t, const CancelEvent*) { throw KorvaneError("not built yet"); }
bool ResourceManagement::verify_metadata(const std::optional<std::string>&, const std::string&, const std::string&, const std::string&, const std::optional<std::string>&) { throw KorvaneError("not built yet"); }
void ResourceManagement::create_manifest(const std::string&) { throw KorvaneError("not built yet"); }
}  // namespace korvane
