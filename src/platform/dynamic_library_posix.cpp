// POSIX only: modules through dlopen and dlsym.
#include <dlfcn.h>

#include "platform/dynamic_library.h"
#include "support/errors.h"

namespace korvane::platform {

// Forms a module's file name and turns a path and a symbol into an address, throwing KorvaneError
// with dlerror's text when either step fails.
std::string module_file_name(const std::string& name) { return name + ".so"; }

void* load_module_symbol(const std::string& path, const std::string& symbol) {
    // RTLD_NOW resolves undefined functions here, so a missing one fails the load, not a later
    // call.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        // dlerror clears its message when read, so one call's result is kept.
        const char* text = ::dlerror();
        throw KorvaneError("cannot load module '" + path + "': " + (text ? text : "unknown"));
    }
    ::dlerror();
    void* address = ::dlsym(module, symbol.c_str());
    if (!address) {
        const char* text = ::dlerror();
        throw KorvaneError("module '" + path + "' has no entry '" + symbol +
                           "': " + (text ? text : "unknown"));
    }
    return address;
}

}  // namespace korvane::platform
