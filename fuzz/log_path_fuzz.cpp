// Feeds arbitrary log folder settings to the expansion ("~", %NAME%, ${NAME}, $NAME) and the
// normalisation that follows it: neither may fail, and normalising twice changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "logger.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string setting(reinterpret_cast<const char*>(data), size);
    const std::string folder = korvane::normalize_log_path(korvane::expand_log_path(setting));
    if (folder.empty() || korvane::normalize_log_path(folder) != folder) std::abort();
    return 0;
}
