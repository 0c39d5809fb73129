// The name of the transient copy of a file.
#include "support/transient_copy.h"

namespace korvane {
namespace {

constexpr const char* kInfix = ".korvane-";
constexpr const char* kSuffix = ".tmp";

}  // namespace

std::string transient_copy_of(const std::string& path, long long pid) {
    return path + kInfix + std::to_string(pid) + kSuffix;
}

bool is_transient_copy_name(const std::string& name, const std::string& file_name) {
    const std::string prefix = file_name + kInfix;
    const std::string suffix = kSuffix;
    return name.rfind(prefix, 0) == 0 && name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace korvane
