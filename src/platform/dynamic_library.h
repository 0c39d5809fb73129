// Loading a module of the program's own at run time and finding an entry in it.
#pragma once

#include <string>

namespace korvane::platform {

// The file name of the module `name` on this system ("name.so", "name.dll").
std::string module_file_name(const std::string& name);

// Loads the module at `path` (it stays loaded until the process ends) and returns the address
// of `symbol` in it. Throws KorvaneError with the system's text when either fails.
void* load_module_symbol(const std::string& path, const std::string& symbol);

}  // namespace korvane::platform
