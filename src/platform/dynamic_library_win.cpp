// Windows only: modules through LoadLibraryExW and GetProcAddress.
#include "platform/dynamic_library.h"
#include "platform/wide_win.h"
#include "support/errors.h"

namespace korvane::platform {

std::string module_file_name(const std::string& name) { return name + ".dll"; }

void* load_module_symbol(const std::string& path, const std::string& symbol) {
    // The module's own directory is searched for what it imports, not the current directory.
    HMODULE module =
        ::LoadLibraryExW(win::widen(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        throw KorvaneError("cannot load module '" + path + "': " + win::last_error_text());
    }
    FARPROC address = ::GetProcAddress(module, symbol.c_str());
    if (!address) {
        throw KorvaneError("module '" + path + "' has no entry '" + symbol +
                           "': " + win::last_error_text());
    }
    return reinterpret_cast<void*>(address);
}

}  // namespace korvane::platform
