// Opens the progress window around a scripted worker, for the window tests under a virtual
// display. Usage: gui_driver <scenario>. The close callback prints the result it was given and
// ends the process with the upgrade mode's exit code (0 success or cancelled, 1 otherwise); a
// window that cannot be shown prints "unavailable: ..." and exits with 3.
//
// Scenarios, for the states a real update does not stay in long enough to be tested:
//   finishing   passes the point of no return, creates the file "point_of_no_return" in the
//               working directory, waits (at most 30 seconds) until a file "release" appears
//               there, then completes; the result's message says whether a cancellation was
//               requested meanwhile
//   throw       the worker throws instead of returning a result
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "about.h"
#include "logger.h"
#include "update_gui.h"

namespace korvane {
namespace {

constexpr auto kStepPause = std::chrono::milliseconds(150);

void step(const ProgressCallback& publish, const ProgressStep& progress_step,
          const std::string& message) {
    emit_step(publish, progress_step, message);
    std::this_thread::sleep_for(kStepPause);
}

void check_and_download(const ProgressCallback& publish) {
    step(publish, steps::connection_initialized, "Connection for update initialized");
    step(publish, steps::local_version_loaded, "Source file version: 1.0.0.0");
    step(publish, steps::manifest_downloaded, "Update manifest downloaded");
    step(publish, steps::manifest_parsed, "Update manifest parsed");
    step(publish, steps::version_checked, "Version comparison completed");
}

void install(const ProgressCallback& publish) {
    step(publish, steps::update_found, "Downloading the update");
    step(publish, steps::update_file_downloaded, "File 'app.exe' downloaded");
    step(publish, steps::backup_created,
         "Created a backup of the executable file before the update");
    step(publish, steps::non_cancellable, "The update can no longer be safely cancelled");
}

UpdateResult finish(const ProgressCallback& publish, const UpdateResult& result) {
    if (result.success) {
        emit_step(publish, steps::completed, result.message, "completed");
    } else if (result.cancelled) {
        emit_step(publish, steps::cancelled, result.message, "cancelled");
    } else {
        emit_step(publish, steps::error, result.message, "error");
    }
    return result;
}

UpdateResult run_scenario(const std::string& scenario, const ProgressCallback& publish,
                          const CancelEvent& cancel_event) {
    check_and_download(publish);
    if (scenario == "finishing") {
        install(publish);
        std::ofstream("point_of_no_return").put('\n');
        for (int waited = 0; waited < 600 && !std::filesystem::exists("release"); ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const std::string message =
            cancel_event.is_set() ? "cancellation requested" : "no cancellation requested";
        return finish(publish, {true, true, message});
    }
    if (scenario == "throw") throw KorvaneError("Failed to read 'manifest.json': truncated");
    return finish(publish, {false, false, "Unknown scenario '" + scenario + "'"});
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
    using namespace korvane;
    about::capture_start(argv[0]);  // the window module is looked for beside the program
    const std::string scenario = argc > 1 ? argv[1] : "finishing";
    updater_log().add_handler(std::make_unique<StdoutRedirectHandler>());
    try {
        run_upgrade_gui(
            [&](const ProgressCallback& publish, const CancelEvent& cancel_event) {
                return run_scenario(scenario, publish, cancel_event);
            },
            [](std::optional<UpdateResult> result) {
                int exit_code = 0;
                if (!result) {
                    std::printf("result: none\n");
                    exit_code = 1;
                } else {
                    std::printf("result: success=%d updated=%d cancelled=%d message=%s\n",
                                result->success, result->updated, result->cancelled,
                                result->message.c_str());
                    if (!result->cancelled && !result->success) exit_code = 1;
                }
                std::fflush(stdout);
                std::_Exit(exit_code);
            });
    } catch (const KorvaneError& failure) {
        std::printf("unavailable: %s\n", failure.what());
        std::fflush(stdout);
        return 3;
    }
    std::printf("close callback returned\n");
    return 4;
}
