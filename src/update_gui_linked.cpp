// The progress window linked into the program itself (the Windows build): the window layer is
// part of the executable, so there is no module to find.
#include "update_gui.h"

namespace korvane {

std::vector<std::string> window_module_candidates() { return {}; }

void run_upgrade_gui(UpgradeWorker worker, UpgradeCloseCallback close_callback) {
    run_upgrade_gui_window(std::move(worker), std::move(close_callback));
}

}  // namespace korvane
