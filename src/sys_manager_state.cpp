// The per-user state folder of an installation and the choice of where working files go.
#include "sys_manager_state.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "about.h"
#include "logger.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "support/errors.h"
#include "support/paths.h"

namespace korvane {

std::string working_files_directory(const std::string& directory) {
    // The probe writes, so each directory is asked once; threads of one run share the answer.
    static std::mutex guard;
    static std::map<std::string, std::string> decided;
    std::lock_guard<std::mutex> lock(guard);
    if (auto it = decided.find(directory); it != decided.end()) return it->second;

    std::string chosen = directory;
    if (refused_for_rights(directory)) {
        try {
            const std::string state = installation_state_directory();
            fs::create_directories(path_from_utf8(state));
            chosen = state;
            updater_log().warning(fmt::format(
                "The directory '{}' cannot be written; this run keeps its working files in '{}'",
                directory, state));
        } catch (const std::exception& failure) {
            updater_log().warning(
                fmt::format("The directory '{}' cannot be written, and no per-user folder can "
                            "hold the working files instead: {}",
                            directory, failure.what()));
        }
    }
    decided.emplace(directory, chosen);
    return chosen;
}

}  // namespace korvane
