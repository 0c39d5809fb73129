// The launcher: asks for administrator rights where this user cannot write, takes the run lock,
// copies the program and its configuration into _temp and starts the copy, which inherits the lock.
#include <fmt/format.h>

#include <filesystem>

#include "about.h"
#include "korvane.h"
#include "logger.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/paths.h"
#include "sys_manager_lock.h"

namespace korvane {

std::optional<std::string> elevated_from(const std::vector<std::string>& args) {
    const std::string marker = kElevatedMarker;
    for (const std::string& arg : args) {
        if (arg.rfind(marker, 0) == 0) return arg.substr(marker.size());
    }
    return std::nullopt;
}

void ask_for_rights_if_needed(const std::vector<std::string>& args) {
    std::optional<std::string> refused;
    for (const std::string& directory : {application_directory(), about::work_directory()}) {
        if (!platform::directory_is_writable(directory)) {
            refused = directory;
            break;
        }
    }
    if (!refused) return;
    if (elevated_from(args)) {
        updater_log().error(fmt::format(
            "The directory '{}' cannot be written even with administrator rights; the update "
            "ends without changing anything",
            *refused));
        end_process(1);
    }
    if (!platform::can_ask_for_elevation()) {
        updater_log().error(fmt::format(
            "The directory '{}' cannot be written by this user; the update needs a user who may "
            "change it and ends without changing anything",
            *refused));
        end_process(1);
    }
    updater_log().info(
        fmt::format("The directory '{}' cannot be written by this user; the updater starts again "
                    "with administrator rights (runas)",
                    *refused));
    platform::ProcessSpec relaunch;
    relaunch.program = absolute_path(about::argument_zero());
    relaunch.arguments = args;
    relaunch.arguments.push_back(kElevatedMarker + about::work_directory());
    relaunch.working_directory = about::work_directory();
    bool started = false;
    try {
        started = platform::start_elevated(relaunch);
    } catch (...) {
        updater_log().error("Failed to start the updater with administrator rights",
                            std::current_exception());
        end_process(1);
    }
    if (!started) {
        updater_log().error(
            "Administrator rights were refused at the prompt; the update was not started and "
            "nothing was changed");
        end_process(1);
    }
    end_process(0);
}

void Updater::launch_temporary_copy(const std::string& main_file, const std::string& temp_dir,
                                    const std::optional<std::vector<std::string>>& args) {
    read_config_file(UpdaterLayout::config_name(), true);
    try {
        take_run_lock_or_end(layout, false);
        if (platform::make_real_directory(temp_dir)) {
            updater_log().warning(fmt::format(
                "'{}' was a link; the link was removed and a directory made in its place",
                temp_dir));
        }
        const std::string name = base_name(about::argument_zero());
        const fs::path source = path_from_utf8(about::work_directory()) / path_from_utf8(name);
        if (!fs::is_regular_file(source)) {
            throw KorvaneError(fmt::format("no file '{}' in the working directory", name));
        }
        const fs::path copy = path_from_utf8(temp_dir) / path_from_utf8(base_name(main_file));
        // What an earlier run left in _temp is removed first, a link as a link, never written
        // through. The copies are then new files: the Windows standard library takes any two
        // files of one drive for the same file and refuses to copy over an existing one.
        const fs::path config_copy =
            path_from_utf8(temp_dir) / path_from_utf8(UpdaterLayout::config_name());
        for (const fs::path& destination : {copy, config_copy}) {
            platform::remove_file(path_to_utf8(destination));
        }
        fs::copy_file(source, copy);
        fs::copy_file(path_from_utf8(config_file()), config_copy);
        platform::ProcessSpec launch;
        launch.program = absolute_path(copy);
        if (args) launch.arguments = *args;
        launch.working_directory = directory_part(main_file);
        // The copy inherits the lock and learns its handle from the environment.
        const platform::FileLock* lock = held_run_lock();
        launch.inherited_handle = lock->native_handle();
        auto environment = platform::environment_variables();
        environment.insert_or_assign(kRunLockVariable, lock->token());
        launch.environment = environment;
        platform::start_process(launch);
    } catch (...) {
        updater_log().critical("Failed to start the update", std::current_exception());
        end_process(1);
    }
    end_process(0);
}

}  // namespace korvane
