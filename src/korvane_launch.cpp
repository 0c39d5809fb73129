// The launcher: copies the program and its configuration into _temp and starts the copy.
#include <fmt/format.h>

#include <filesystem>

#include "about.h"
#include "korvane.h"
#include "logger.h"
#include "platform/process.h"
#include "support/paths.h"

namespace korvane {

void Updater::launch_temporary_copy(const std::string& main_file, const std::string& temp_dir,
                                    const std::optional<std::vector<std::string>>& args) {
    read_config_file("updater.json", true);
    try {
        fs::create_directories(temp_dir);
        const std::string name = base_name(about::argument_zero());
        const fs::path source = fs::path(about::work_directory()) / name;
        if (!fs::is_regular_file(source)) {
            throw KorvaneError(fmt::format("no file '{}' in the working directory", name));
        }
        const fs::path copy = fs::path(temp_dir) / base_name(main_file);
        fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
        fs::copy_file(fs::path(about::work_directory()) / "updater.json",
                      fs::path(temp_dir) / "updater.json", fs::copy_options::overwrite_existing);
        platform::ProcessSpec launch;
        launch.program = absolute_path(copy);
        if (args) launch.arguments = *args;
        launch.working_directory = directory_part(main_file);
        platform::start_process(launch);
    } catch (...) {
        updater_log().critical("Failed to start the update", std::current_exception());
        end_process(1);
    }
    end_process(0);
}

}  // namespace korvane
