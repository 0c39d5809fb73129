// Start-of-process facts: the working directory and argument zero.
#include "about.h"

#include <filesystem>

#include "support/paths.h"

namespace korvane::about {
namespace {

// One function-local static holds what capture_start records, and the accessors return references
// into it. The absolute_path overloads here all resolve against that stored directory, so a
// relative path keeps its meaning when the process later changes directory. capture_start
// therefore has to run before such a change, and nothing here locks the shared state.
struct StartFacts {
    std::string work_directory;
    std::string argument_zero;
};

StartFacts& facts() {
    static StartFacts value;
    return value;
}

}  // namespace

void capture_start(const char* argv0) {
    std::error_code ec;
    facts().work_directory = path_to_utf8(std::filesystem::current_path(ec));
    facts().argument_zero = argv0 ? argv0 : "";
}

const std::string& work_directory() {
    // Empty means that capture_start has not run or could not read the directory; the directory
    // current at this call is then kept for later ones.
    if (facts().work_directory.empty()) {
        std::error_code ec;
        facts().work_directory = path_to_utf8(std::filesystem::current_path(ec));
    }
    return facts().work_directory;
}

const std::string& argument_zero() { return facts().argument_zero; }

}  // namespace korvane::about

namespace korvane {

std::string absolute_path(const std::filesystem::path& path) {
    return absolute_path(path, path_from_utf8(about::work_directory()));
}

std::string absolute_path(const std::string& path) { return absolute_path(path_from_utf8(path)); }

std::string absolute_path(const char* path) { return absolute_path(path_from_utf8(path)); }

std::string application_directory() { return absolute_path(".."); }

}  // namespace korvane
