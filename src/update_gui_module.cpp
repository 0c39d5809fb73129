// Finds and loads the window module, which alone links the toolkit.
#include <filesystem>

#include "about.h"
#include "platform/dynamic_library.h"
#include "support/paths.h"
#include "update_gui.h"

namespace korvane {

std::vector<std::string> window_module_candidates() {
    const std::string name = platform::module_file_name("updater_gui");
    // Beside the program, then in the updater directory (the temporary copy's _temp holds only
    // the executable and updater.json).
    return {
        path_to_utf8(path_from_utf8(directory_part(absolute_path(about::argument_zero()))) / name),
        path_to_utf8(path_from_utf8(about::work_directory()) / name),
    };
}

void run_upgrade_gui(UpgradeWorker worker, UpgradeCloseCallback close_callback) {
    using Entry = void (*)(UpgradeWorker*, UpgradeCloseCallback*);
    std::string failures;
    for (const std::string& candidate : window_module_candidates()) {
        std::error_code ec;
        if (!fs::is_regular_file(path_from_utf8(candidate), ec)) continue;
        try {
            auto entry = reinterpret_cast<Entry>(
                platform::load_module_symbol(candidate, "korvane_run_upgrade_gui_window"));
            entry(&worker, &close_callback);
            return;
        } catch (const GuiUnavailable&) {
            throw;
        } catch (const std::exception& failure) {
            failures += std::string("; ") + failure.what();
        }
    }
    throw GuiUnavailable(
        "the window module cannot be loaded" +
        (failures.empty() ? std::string(": no updater_gui module found") : failures));
}

}  // namespace korvane
