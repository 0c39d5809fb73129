// The per-user state folder of an installation and the choice of where working files go.
#include "sys_manager_state.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "about.h"
#include "logger.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/process_exit.h"

namespace korvane {

std::string working_files_directory(const std::string& directory) {
    std::optional<std::string> refusal;
    std::string chosen = directory;
    {
        // The probe writes, so each directory is asked once; threads of one run share the answer.
        static std::mutex guard;
        static std::map<std::string, std::string> decided;
        std::lock_guard<std::mutex> lock(guard);
        if (auto it = decided.find(directory); it != decided.end()) return it->second;
        if (refused_for_rights(directory)) {
            try {
                const std::string state = own_state_directory();
                chosen = state;
                updater_log().warning(fmt::format(
                    "The directory '{}' cannot be written; this run keeps its working files in "
                    "'{}'",
                    directory, state));
            } catch (const StateFolderRefused& refused) {
                refusal = refused.what();
            } catch (const std::exception& failure) {
                updater_log().warning(
                    fmt::format("The directory '{}' cannot be written, and no per-user folder can "
                                "hold the working files instead: {}",
                                directory, failure.what()));
            }
        }
        decided.emplace(directory, chosen);
    }
    if (refusal) {
        // Nothing of this run lies in the refused folder, so there is nothing to clean up: the
        // process ends here, as configs ends it for a configuration it cannot use.
        updater_log().error(
            fmt::format("The directory '{}' cannot be written, and {}", directory, *refusal));
        end_process(1);
    }
    return chosen;
}

}  // namespace korvane
