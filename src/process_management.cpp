// Placeholder: actions and the process watch arrive with their work.
#include "sys_manager.h"

namespace korvane {
ProcessManagement::ProcessManagement() {}
void ProcessManagement::action_run(const Json&, const std::string&, bool) { throw KorvaneError("not built yet"); }
ProcessState ProcessManagement::check_process(const std::string&) { return ProcessState::undetermined; }
bool ProcessManagement::check_process_cycle(const std::string&, const CancelEvent*) { return false; }
}  // namespace korvane
