// Placeholder: the installation arrives with its work.
#include "korvane.h"

namespace korvane {
// An upgrade attempt ends in KorvaneError before it touches a file, while recovery, restoring and
// unpacking return without effect and the rollback answers true unconditionally.
bool Updater::upgrade(const std::string&, long long, const ProgressCallback&, const CancelEvent*) { throw KorvaneError("not built yet"); }
void Updater::recover_interrupted_installation() {}
void ResourceManagement::restore_file() {}
bool ResourceManagement::rollback_cancelled_update() { return true; }
void ResourceManagement::unzip_and_get_files(const std::string&, const CancelEvent*, const ProgressCallback&) {}
}  // namespace korvane
